// FFmpeg glue shared by every FFmpeg-backed component: error texts, the
// return-code rule, single-owner handles for FFmpeg objects, log muting, and
// the bridge between our frames and FFmpeg's (sample formats, channel
// layouts, sample copies in both directions).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec_error.hpp"
#include "base/audio.hpp"
#include "base/io_error.hpp"

extern "C" {
struct AVChannelLayout;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVFormatContext;
struct AVCodecParserContext;
struct AVIOContext;
struct SwrContext;
}

namespace kestrune::ffmpeg_backend {

// The text av_strerror writes for `code`.
std::string ff_err_to_string(int code);

// AVERROR_EOF -> Eof, AVERROR(EAGAIN) -> Again, other negatives -> Other.
CodecError ff_error(int code);
// Ok for non-negative codes, the mapped error otherwise.
CodecStatus ff_check(int code);

// The same rule for a failure that users see: Other carries `what` (the
// operation and the component, "mp3(ffmpeg) could not decode the packet")
// followed by the FFmpeg description, so the message names its cause.
CodecError ff_error(int code, std::string_view what);
CodecStatus ff_check(int code, std::string_view what);
// For calls where FFmpeg's end-of-file and try-again codes are plain
// failures too (opening, headers, trailers): always Other, with `what`.
CodecError ff_failure(int code, std::string_view what);
// The FFmpeg description of `code` for such messages. Bare -1 (what many
// FFmpeg codecs return for any failure, which av_strerror would call
// "Operation not permitted") and codes FFmpeg has no text for are given as
// their number.
std::string ff_describe(int code);

// FFmpeg logs to stderr by default; this library reports through its own
// error values only. Idempotent and thread-safe.
void silence_ffmpeg_log();

// The first of the codec names (null entries skipped) FFmpeg has as an
// encoder (or a decoder), with the name it was found under; null when none.
struct FoundCodec {
  const AVCodec* codec = nullptr;
  const char* name = nullptr;
};
enum class CodecDirection { Decoder, Encoder };
FoundCodec find_codec(const char* const (&names)[2], CodecDirection direction);

struct CodecContextDeleter { void operator()(AVCodecContext* p) const; };
struct FrameDeleter { void operator()(AVFrame* p) const; };
struct PacketDeleter { void operator()(AVPacket* p) const; };
struct ParserDeleter { void operator()(AVCodecParserContext* p) const; };
struct SwrDeleter { void operator()(SwrContext* p) const; };
// Input contexts (opened with avformat_open_input).
struct InputFormatDeleter { void operator()(AVFormatContext* p) const; };
// Output contexts: closes the AVIO handle (if any, unless it is our own
// custom one) and frees the context.
struct OutputFormatDeleter { void operator()(AVFormatContext* p) const; };
// Custom I/O contexts (avio_alloc_context), with their buffer.
struct AvioContextDeleter { void operator()(AVIOContext* p) const; };

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, ParserDeleter>;
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatDeleter>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatDeleter>;
using AvioContextPtr = std::unique_ptr<AVIOContext, AvioContextDeleter>;

// Allocation helpers returning the fixed "... failed" errors.
CodecResult<FramePtr> alloc_frame();
CodecResult<PacketPtr> alloc_packet();

// An FFmpeg failure as a file error: `what` and FFmpeg's text (ff_failure).
std::unexpected<AudioIOError> ff_io_failure(int code, std::string_view what);

// ---- bridge between our PCM and FFmpeg's ----

// FFmpeg's sample format (an AVSampleFormat value) for ours.
int to_av_sample_format(SampleFormat f);
// Ours for an FFmpeg sample format; nullopt for formats we do not carry.
std::optional<SampleFormat> from_av_sample_format(int av_format);

// Sets `layout` from the format's channel mask, or FFmpeg's default layout
// for its channel count when the mask is 0. FFmpeg sizes frame buffers by
// the layout's channel count, so a mask naming another number of channels
// than the frames carry is refused ("channel_layout_mask does not match
// channels") before any sample copy could overrun a plane.
CodecStatus set_channel_layout(AVChannelLayout* layout, const AudioFormat& format);

// The error for an encoder that refused to open (avcodec_open2 returned
// `code`) with these settings. FFmpeg only says "Invalid argument"; when the
// codec lists what it takes and a setting is not among it, the error names
// it (Unsupported: "libmp3lame takes sample rates 44100, ...; not 96000"),
// otherwise it names the settings tried along with FFmpeg's text.
CodecError encoder_refusal(int code, const AVCodec& codec, int sample_rate, int sample_format,
                           const AVChannelLayout& layout);

// The texts for null FFmpeg planes differ per codec.
struct AvFrameTexts {
  const char* null_plane = "ffmpeg frame plane is null";
  const char* null_data = "ffmpeg frame data[0] is null";
};

// Makes `dst` a writable FFmpeg frame of the context's sample format, rate
// and layout holding a copy of `src`'s samples (whose format matches the
// context). The frame's buffers are reused when it already has the right
// size and nobody else references them.
CodecStatus fill_av_frame(AVFrame* dst, const AVCodecContext& ctx, const AudioFrameView& src,
                          const AvFrameTexts& texts = {});

// An owned copy of a decoded FFmpeg frame, in time base `tb`.
CodecResult<AudioFrame> frame_from_av(const AVFrame& src, TimeBase tb);

}  // namespace kestrune::ffmpeg_backend
