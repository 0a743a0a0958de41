/*
 * Glue between the library's audio types and FFmpeg. Error codes become CodecError values with
 * readable text, FFmpeg objects get deleters for smart pointers, and sample formats and channel
 * layouts are mapped in both directions. fill_av_frame copies an AudioFrameView into an AVFrame
 * for an encoder, reusing the frame's buffers when their shape still fits. frame_from_av copies a
 * decoded AVFrame into a new AudioFrame. encoder_refusal explains a rejected encoder configuration
 * by checking the lists the codec publishes.
 */
#include "base/ffmpeg_util.hpp"

#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace kestrune::ffmpeg_backend {

namespace {
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(const char* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. Any other byte, a stray continuation byte included, gets length 0 and is
    // invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Leads 0xC0 and 0xC1 are refused because they can only begin an overlong two-byte form.
    bool ok = len > 0 && (len == 1 || c >= 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok) {
      out.append(s + i, len);
      i += len;
    } else {
      // A bad sequence costs one replacement and one byte, so the next byte is tried as a lead.
      // For example, 0xC3 followed by '(' gives the replacement, then '('.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// FFmpeg frames carry only eight plane pointers in data[]; further planes
// live in extended_data alone, which the copies below do not walk.
constexpr std::size_t kMaxPlanarChannels = AV_NUM_DATA_POINTERS;
const char* const kTooManyPlanes = "planar frames with more than 8 channels are not supported";

// Our mask for an FFmpeg layout: a native-order mask is kept; otherwise
// mono and stereo get their usual masks and other counts none.
std::uint64_t channel_mask_of(const AVChannelLayout& l, std::uint16_t channels) {
  if (channels == 0) return 0;
  // A native-order layout with a zero mask falls through to the choice by channel count.
  if (l.order == AV_CHANNEL_ORDER_NATIVE && l.u.mask != 0) return l.u.mask;
  if (channels == 1) return 0x4;
  if (channels == 2) return 0x3;
  return 0;
}

bool frame_matches(const AVFrame& f, const AVCodecContext& ctx, int n) {
  // buf[0] shows that the frame already holds buffers. The matching count, format, rate and layout
  // show those buffers have the shape the encoder expects.
  return f.buf[0] && f.nb_samples == n && f.format == ctx.sample_fmt && f.sample_rate == ctx.sample_rate &&
         av_channel_layout_compare(&f.ch_layout, &ctx.ch_layout) == 0;
}

}  // namespace

std::string ff_err_to_string(int code) {
  char buf[256];
  std::memset(buf, 0, sizeof buf);
  av_strerror(code, buf, sizeof buf);
  // av_strerror writes into a zeroed buffer. If no NUL lies within it, the code number is reported
  // instead; otherwise only the bytes before the NUL are kept, with invalid UTF-8 replaced.
  const void* nul = std::memchr(buf, 0, sizeof buf);
  if (!nul) return "ffmpeg error " + std::to_string(code);
  return sanitize_utf8(buf, static_cast<const char*>(nul) - buf);
}

CodecError ff_error(int code) {
  // End of stream and EAGAIN become the text-free state errors eof and again, so push/pull loops
  // can test for them; every other code becomes Other with FFmpeg's text.
  if (code == AVERROR_EOF) return CodecError::eof();
  if (code == AVERROR(EAGAIN)) return CodecError::again();
  return CodecError::other(ff_err_to_string(code));
}

CodecStatus ff_check(int code) {
  if (code >= 0) return {};
  return std::unexpected(ff_error(code));
}

std::string ff_describe(int code) {
  const std::string text = ff_err_to_string(code);
  // For EPERM, or for a text starting "Error number ", the description is replaced by the bare
  // code number.
  if (code == AVERROR(EPERM) || text.starts_with("Error number ")) return "FFmpeg error code " + std::to_string(code);
  return text;
}

CodecError ff_failure(int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  // The message reads as what, then ": ", then the description; for example, "open" gives "open: "
  // followed by ff_describe's text.
  message += ff_describe(code);
  return CodecError::other(std::move(message));
}

CodecError ff_error(int code, std::string_view what) {
  if (code == AVERROR_EOF) return CodecError::eof();
  if (code == AVERROR(EAGAIN)) return CodecError::again();
  return ff_failure(code, what);
}

CodecStatus ff_check(int code, std::string_view what) {
  if (code >= 0) return {};
  return std::unexpected(ff_error(code, what));
}

void silence_ffmpeg_log() {
  static std::once_flag once;
  // call_once sets the level a single time, even when several threads call this together.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

FoundCodec find_codec(const char* const (&names)[2], CodecDirection direction) {
  // Names are tried in order and a null entry is skipped. The first codec found is returned with
  // the name that found it; if none is found, the result is an empty FoundCodec.
  for (const char* name : names) {
    if (!name) continue;
    const AVCodec* codec = direction == CodecDirection::Encoder ? avcodec_find_encoder_by_name(name)
                                                                : avcodec_find_decoder_by_name(name);
    if (codec) return {codec, name};
  }
  return {};
}

void CodecContextDeleter::operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
void FrameDeleter::operator()(AVFrame* p) const { av_frame_free(&p); }
void PacketDeleter::operator()(AVPacket* p) const { av_packet_free(&p); }
void ParserDeleter::operator()(AVCodecParserContext* p) const { av_parser_close(p); }
void SwrDeleter::operator()(SwrContext* p) const { swr_free(&p); }
void InputFormatDeleter::operator()(AVFormatContext* p) const { avformat_close_input(&p); }
void OutputFormatDeleter::operator()(AVFormatContext* p) const {
  // The IO context is closed here only when the muxer opened it itself. AVFMT_NOFILE means there
  // is none, and with custom IO it belongs to whoever created it.
  if (p->pb && !(p->oformat->flags & AVFMT_NOFILE) && !(p->flags & AVFMT_FLAG_CUSTOM_IO)) avio_closep(&p->pb);
  avformat_free_context(p);
}
void AvioContextDeleter::operator()(AVIOContext* p) const {
  // The buffer is freed first, while p can still be read.
  av_freep(&p->buffer);  // FFmpeg may have replaced the buffer it was given
  avio_context_free(&p);
}

CodecResult<FramePtr> alloc_frame() {
  FramePtr f(av_frame_alloc());
  if (!f) return std::unexpected(CodecError::other("av_frame_alloc failed"));
  return f;
}

CodecResult<PacketPtr> alloc_packet() {
  PacketPtr p(av_packet_alloc());
  if (!p) return std::unexpected(CodecError::other("av_packet_alloc failed"));
  return p;
}

std::unexpected<AudioIOError> ff_io_failure(int code, std::string_view what) {
  return io_codec_failure(ff_failure(code, what));
}

int to_av_sample_format(SampleFormat f) {
  switch (f.type) {
    case SampleType::U8: return f.planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
    case SampleType::I16: return f.planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case SampleType::I32: return f.planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case SampleType::I64: return f.planar ? AV_SAMPLE_FMT_S64P : AV_SAMPLE_FMT_S64;
    case SampleType::F32: return f.planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case SampleType::F64: return f.planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
  }
  // This line is reached only for a SampleType outside the enum.
  return AV_SAMPLE_FMT_NONE;
}

std::optional<SampleFormat> from_av_sample_format(int av_format) {
  switch (av_format) {
    case AV_SAMPLE_FMT_U8: return SampleFormat::U8(false);
    case AV_SAMPLE_FMT_S16: return SampleFormat::I16(false);
    case AV_SAMPLE_FMT_S32: return SampleFormat::I32(false);
    case AV_SAMPLE_FMT_FLT: return SampleFormat::F32(false);
    case AV_SAMPLE_FMT_DBL: return SampleFormat::F64(false);
    case AV_SAMPLE_FMT_U8P: return SampleFormat::U8(true);
    case AV_SAMPLE_FMT_S16P: return SampleFormat::I16(true);
    case AV_SAMPLE_FMT_S32P: return SampleFormat::I32(true);
    case AV_SAMPLE_FMT_FLTP: return SampleFormat::F32(true);
    case AV_SAMPLE_FMT_DBLP: return SampleFormat::F64(true);
    case AV_SAMPLE_FMT_S64: return SampleFormat::I64(false);
    case AV_SAMPLE_FMT_S64P: return SampleFormat::I64(true);
    default: return std::nullopt;
  }
}

CodecStatus set_channel_layout(AVChannelLayout* layout, const AudioFormat& format) {
  // The old layout is released first, because both the from-mask and default calls overwrite it.
  av_channel_layout_uninit(layout);
  if (format.channel_layout_mask != 0) {
    if (auto st = ff_check(av_channel_layout_from_mask(layout, format.channel_layout_mask), "invalid channel_layout_mask");
        !st)
      return st;
  } else {
    av_channel_layout_default(layout, format.channels);
  }
  // The layout's channel count must equal format.channels, so a mask with two bits set fails for a
  // six-channel format.
  if (layout->nb_channels != static_cast<int>(format.channels))
    return std::unexpected(CodecError::invalid_data("channel_layout_mask does not match channels"));
  return {};
}

CodecStatus fill_av_frame(AVFrame* f, const AVCodecContext& ctx, const AudioFrameView& src, const AvFrameTexts& texts) {
  const std::size_t n = src.nb_samples();
  // The count is checked before it is cast to int for nb_samples.
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(CodecError::invalid_data("frame has too many samples"));
  const AudioFormat fmt = src.format();
  // Only data[0] to data[7] are written below, so planar input with more channels is refused
  // before any buffer work.
  if (fmt.is_planar() && fmt.channels > kMaxPlanarChannels)
    return std::unexpected(CodecError::unsupported(kTooManyPlanes));
  // The last buffers are reused unless the encoder still holds a reference
  // to them (or their shape changed); then the frame gets fresh ones.
  if (!frame_matches(*f, ctx, static_cast<int>(n)) || !av_frame_is_writable(f)) {
    // The old buffers are dropped, and the frame is reshaped to the context's format, rate and
    // layout before it gets new buffers at default alignment.
    av_frame_unref(f);
    f->nb_samples = static_cast<int>(n);
    f->format = ctx.sample_fmt;
    f->sample_rate = ctx.sample_rate;
    if (auto st = ff_check(av_channel_layout_copy(&f->ch_layout, &ctx.ch_layout), "av_channel_layout_copy failed"); !st)
      return st;
    if (auto st = ff_check(av_frame_get_buffer(f, 0), "av_frame_get_buffer failed"); !st) return st;
  }

  // Source planes must be exactly n samples long. Planar means n × bytes per sample per channel,
  // interleaved means n × channels × bytes per sample, so 1024 stereo F32 samples need two
  // 4096-byte planes or one 8192-byte plane.
  const std::size_t bps = fmt.bytes_per_sample();
  if (fmt.is_planar()) {
    const std::size_t bytes = n * bps;
    for (std::size_t c = 0; c < fmt.channels; ++c) {
      auto plane = src.plane(c);
      if (!plane) return std::unexpected(CodecError::invalid_data("missing plane"));
      if (plane->size() != bytes) return std::unexpected(CodecError::invalid_data("unexpected plane size"));
      // texts supplies the caller's own wording for a null destination plane.
      if (!f->data[c]) return std::unexpected(CodecError::invalid_data(texts.null_plane));
      std::memcpy(f->data[c], plane->data(), bytes);
    }
  } else {
    auto plane = src.plane(0);
    if (!plane) return std::unexpected(CodecError::invalid_data("missing plane 0"));
    const std::size_t bytes = n * fmt.channels * bps;
    if (plane->size() != bytes) return std::unexpected(CodecError::invalid_data("unexpected interleaved plane size"));
    if (!f->data[0]) return std::unexpected(CodecError::invalid_data(texts.null_data));
    std::memcpy(f->data[0], plane->data(), bytes);
  }
  return {};
}

namespace {

std::string layout_text(const AVChannelLayout& l) {
  char buf[128] = {};
  // When FFmpeg cannot describe the layout, the text falls back to the channel count, such as "6
  // channels".
  if (av_channel_layout_describe(&l, buf, sizeof buf) < 0) return std::to_string(l.nb_channels) + " channels";
  return buf;
}

// The lists a codec publishes. FFmpeg 7.1 deprecates these fields in favour
// of avcodec_get_supported_config(); they stay until FFmpeg 8.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const int* supported_rates(const AVCodec& c) { return c.supported_samplerates; }
const AVSampleFormat* supported_formats(const AVCodec& c) { return c.sample_fmts; }
const AVChannelLayout* supported_layouts(const AVCodec& c) { return c.ch_layouts; }
#pragma GCC diagnostic pop

}  // namespace

CodecError encoder_refusal(int code, const AVCodec& codec, int sample_rate, int sample_format,
                           const AVChannelLayout& layout) {
  // EAGAIN and EOF are state codes rather than refusals, so they pass through as again and eof.
  if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return ff_error(code);
  const std::string who = codec.name;
  const char* fmt_name = av_get_sample_fmt_name(static_cast<AVSampleFormat>(sample_format));
  const std::string fmt_text = fmt_name ? fmt_name : "?";
  auto unsupported = [&](const std::string& what, const std::string& list, const std::string& ours) {
    return CodecError{CodecError::Kind::Unsupported, who + " takes " + what + " " + list + "; not " + ours};
  };
  // The lists are checked in order: rates, then formats, then layouts. The first mismatch is
  // reported with the codec's whole list, so a codec taking 44100 and 48000 rejects 22050 as "name
  // takes sample rates 44100, 48000; not 22050". A property with no published list is not checked.
  if (const int* rates = supported_rates(codec)) {
    std::string list;
    bool found = false;
    // The lists end with a zero rate, AV_SAMPLE_FMT_NONE, or a layout of zero channels,
    // respectively.
    for (const int* r = rates; *r != 0; ++r) {
      found = found || *r == sample_rate;
      list += (list.empty() ? "" : ", ") + std::to_string(*r);
    }
    if (!found) return unsupported("sample rates", list, std::to_string(sample_rate));
  }
  if (const AVSampleFormat* formats = supported_formats(codec)) {
    std::string list;
    bool found = false;
    for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
      found = found || *f == sample_format;
      list += (list.empty() ? "" : ", ") + std::string(av_get_sample_fmt_name(*f));
    }
    if (!found) return unsupported("sample formats", list, fmt_text);
  }
  if (const AVChannelLayout* layouts = supported_layouts(codec)) {
    std::string list;
    bool found = false;
    for (const AVChannelLayout* l = layouts; l->nb_channels != 0; ++l) {
      found = found || av_channel_layout_compare(l, &layout) == 0;
      list += (list.empty() ? "" : ", ") + layout_text(*l);
    }
    if (!found) return unsupported("channel layouts", list, layout_text(layout));
  }
  // Every published list accepted the request, so the refusal is reported as Other, with the
  // configuration and FFmpeg's description.
  return CodecError::other(who + " refused " + std::to_string(sample_rate) + " Hz, " + layout_text(layout) + ", " +
                           fmt_text + ": " + ff_describe(code));
}

CodecResult<AudioFrame> frame_from_av(const AVFrame& f, TimeBase tb) {
  const auto mapped = from_av_sample_format(f.format);
  if (!mapped) return std::unexpected(CodecError::unsupported("unsupported FFmpeg sample format"));
  // Negative channel counts, sample counts and rates read as 0. A channel count above 65535 does
  // not fit the uint16_t channel field.
  const int raw_channels = f.ch_layout.nb_channels < 0 ? 0 : f.ch_layout.nb_channels;
  if (raw_channels > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(CodecError::unsupported("too many channels in decoded frame"));
  const auto channels = static_cast<std::uint16_t>(raw_channels);
  const std::size_t bps = mapped->bytes_per_sample();
  const std::size_t n = f.nb_samples < 0 ? 0 : static_cast<std::size_t>(f.nb_samples);

  std::vector<Bytes> planes;
  if (mapped->planar) {
    if (channels > kMaxPlanarChannels) return std::unexpected(CodecError::unsupported(kTooManyPlanes));
    // Each planar plane is copied as n × bytes per sample from data[c]; an interleaved frame is
    // copied as one block of n × channels × bytes per sample from data[0].
    const std::size_t bytes = n * bps;
    planes.reserve(channels);
    for (std::size_t c = 0; c < channels; ++c) {
      const std::uint8_t* src = f.data[c];
      if (!src) return std::unexpected(CodecError::invalid_data("ffmpeg frame plane is null"));
      planes.emplace_back(src, src + bytes);
    }
  } else {
    const std::uint8_t* src = f.data[0];
    if (!src) return std::unexpected(CodecError::invalid_data("ffmpeg frame data[0] is null"));
    planes.emplace_back(src, src + n * channels * bps);
  }
  const std::optional<std::int64_t> pts =
      f.pts == AV_NOPTS_VALUE ? std::nullopt : std::optional<std::int64_t>(f.pts);
  const AudioFormat fmt{f.sample_rate < 0 ? 0u : static_cast<std::uint32_t>(f.sample_rate), *mapped, channels,
                        channel_mask_of(f.ch_layout, channels)};
  auto frame = AudioFrame::from_planes(fmt, n, tb.num, tb.den, pts, std::move(planes));
  // The frame builder's own error is replaced here by a fixed invalid-data text.
  if (!frame) return std::unexpected(CodecError::invalid_data("failed to build AudioFrame"));
  return std::move(*frame);
}

}  // namespace kestrune::ffmpeg_backend
