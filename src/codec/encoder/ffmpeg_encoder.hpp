// Shared body of the FFmpeg-backed encoders (AAC, MP3, FLAC, Opus). The
// FFmpeg encoder opens from the first non-empty frame's format, or at once
// when the format is given up front; every later frame must match it.
// The members' rows are in codec/ffmpeg_codecs.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "codec/encoder/encoder_interface.hpp"
#include "base/ffmpeg_util.hpp"

namespace kestrune::ffmpeg_backend {

struct FfmpegEncoderSpec {
  enum class Tuning { BitRate, CompressionLevel };

  const char* label;            // name(): "aac(ffmpeg)", ...
  const char* component;        // leads the mismatch report: "AacEncoder"
  const char* ffmpeg_names[2];  // tried in order; the second may be null
  const char* not_found;        // Unsupported text when none is found
  const char* missing_format;   // InvalidState text
  const char* null_plane;       // InvalidData text for a null FFmpeg plane
  const char* null_data;        // InvalidData text for a null data[0]
  Tuning tuning;
  bool requires_48k;            // Opus: FFmpeg runs it at 48 kHz only
  // The frame size every frame but the last must have: this before opening,
  // the opened encoder's own afterwards (MP3 below 32 kHz: 576). None for
  // codecs that take any size.
  std::optional<std::size_t> frame_samples;
  // MP3, AAC: a NaN or infinity aborts the MP3 encoder's psychoacoustic
  // model and stays in the AAC encoder's filters, failing later frames too;
  // such samples are encoded as 0 instead.
  bool zero_non_finite = false;
};

// Construction input of the encoders tuned by bit rate (AAC, MP3, Opus).
struct BitRateEncoderConfig {
  // Given: the FFmpeg encoder opens at construction and keeps this format
  // across reset. Absent: locked from the first non-empty frame.
  std::optional<AudioFormat> input_format;
  std::optional<std::uint32_t> bitrate;  // absent: FFmpeg's default
};

// Construction input of the FLAC encoder.
struct FlacEncoderConfig {
  // The block sizes the FLAC format allows.
  static constexpr std::size_t kMinBlockSamples = 16;
  static constexpr std::size_t kMaxBlockSamples = 65535;

  // As for BitRateEncoderConfig.
  std::optional<AudioFormat> input_format;
  std::optional<std::int32_t> compression_level;  // absent: FFmpeg's default
  // The size of the frames the caller sends (16..65535), made the encoder's
  // block size; smaller frames are fine, larger ones are refused. Absent:
  // FFmpeg's choice for the rate (about 100 ms, so 576 samples at 8 kHz).
  std::optional<std::size_t> block_samples;
};

// What the constructor takes from either config.
struct EncoderOptions {
  std::optional<AudioFormat> input_format;
  std::optional<std::int64_t> tuning;  // the bitrate or the compression level
  std::optional<std::size_t> block_samples;
};
CodecResult<EncoderOptions> encoder_options(const BitRateEncoderConfig& config);
// Refuses a block size outside what FLAC allows.
CodecResult<EncoderOptions> encoder_options(const FlacEncoderConfig& config);

class FfmpegEncoder : public AudioEncoder {
 public:
  const char* name() const override { return spec_.label; }
  std::optional<AudioFormat> input_format() const override { return format_; }
  std::optional<std::size_t> preferred_frame_samples() const override;
  CodecStatus prepare(const AudioFormat& format) override { return ensure_initialized(format); }
  CodecStatus send_frame(const AudioFrameView* frame) override;
  CodecResult<CodecPacket> receive_packet() override;
  CodecStatus reset() override;

  // Locks `format` (or checks it against the locked one) and opens the
  // FFmpeg encoder if it is not open yet. The file writers call this before
  // their first frame to read the configuration bytes.
  CodecStatus ensure_initialized(const AudioFormat& format);
  bool is_initialized() const { return initialized_; }
  // The opened encoder's configuration bytes (AAC: the AudioSpecificConfig;
  // FLAC: STREAMINFO; Opus: OpusHead); empty before opening. Valid until
  // the next reset.
  ByteSpan extradata() const;
  // Configuration bytes the encoder announced along with a packet since it
  // was opened (FLAC's final STREAMINFO, with the length and checksum),
  // empty when none. Taken from the packet: FFmpeg's FLAC encoder changes
  // its context's copy again after that packet, wrongly.
  ByteSpan extradata_update() const { return extradata_update_; }
  // The frame size the opened encoder reports, if any.
  std::optional<std::size_t> codec_frame_size() const;
  // Samples of delay the opened encoder puts before the signal, as FFmpeg
  // reports them (for MP3: LAME's delay plus the decoder's 529); 0 before.
  std::size_t initial_padding() const;
  // Containers that keep configuration bytes in their header ask for them
  // out of band; takes effect when the encoder is next opened.
  void set_global_header(bool on) { global_header_ = on; }
  // The opened FFmpeg context (null before opening), for muxers that
  // describe their stream from it.
  const AVCodecContext* context() const { return ctx_.get(); }

 protected:
  // `tuning` is the bitrate or the compression level, per codec.
  FfmpegEncoder(const FfmpegEncoderSpec& codec_info, std::optional<std::int64_t> tuning,
                std::optional<AudioFormat> input_format);
  // Construction step shared by the members' create(): opens at once when
  // the format was given.
  CodecStatus open_if_fixed();
  // For codecs whose frame size is free (FLAC): the encoder is opened for
  // frames of up to `samples`, instead of the size FFmpeg would choose.
  // Called before open_if_fixed().
  void request_frame_samples(std::size_t samples) { requested_frame_samples_ = static_cast<int>(samples); }

 private:
  CodecStatus open_context();

  const FfmpegEncoderSpec& spec_;
  std::optional<std::int64_t> tuning_;
  std::optional<AudioFormat> format_;
  CodecContextPtr ctx_;
  FramePtr frame_;    // reused for every frame sent
  PacketPtr packet_;  // reused for every packet received
  Bytes extradata_update_;
  std::optional<int> requested_frame_samples_;
  bool flushed_ = false;
  bool initialized_ = false;
  bool format_fixed_ = false;
  bool used_ = false;  // FFmpeg has seen a frame or the end of input since opening
  bool global_header_ = false;
};

// The encoder of one row of the codec table; fails when the configured
// input format cannot be opened.
template <const FfmpegEncoderSpec& Row, class Config>
class FfmpegEncoderOf final : public FfmpegEncoder {
 public:
  static CodecResult<std::unique_ptr<FfmpegEncoderOf>> create(Config config) {
    auto options = encoder_options(config);
    if (!options) return std::unexpected(options.error());
    std::unique_ptr<FfmpegEncoderOf> enc(new FfmpegEncoderOf(*options));
    if (auto st = enc->open_if_fixed(); !st) return std::unexpected(st.error());
    return enc;
  }

 private:
  explicit FfmpegEncoderOf(const EncoderOptions& options) : FfmpegEncoder(Row, options.tuning, options.input_format) {
    if (options.block_samples) request_frame_samples(*options.block_samples);
  }
};

}  // namespace kestrune::ffmpeg_backend
