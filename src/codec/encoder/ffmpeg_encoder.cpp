/*
 * Wraps an FFmpeg encoder context behind AudioEncoder. The context opens once the input format is
 * known: at creation when the configuration fixes it, else at the first non-empty frame, whose
 * format every later frame must then match. send_frame() copies each borrowed frame into one
 * reused AVFrame, and receive_packet() copies each AVPacket out and keeps any new extradata it
 * carries. reset() flushes, reopens or forgets the format, and encoder_options() turns the two
 * configuration kinds into the bit rate or compression level the context is tuned with.
 */
#include "codec/encoder/ffmpeg_encoder.hpp"

#include <cstring>
#include <string>

#include "base/format_report.hpp"
#include "base/sample_io.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace kestrune::ffmpeg_backend {

namespace {

const char* const kMismatch = "input AudioFormat mismatch (no resample/convert layer yet)";

// Sets the non-finite samples of a filled FFmpeg frame of `format` to 0.
void zero_non_finite_samples(AVFrame& f, const AudioFormat& format) {
  const SampleType t = format.sample_format.type;
  if (t != SampleType::F32 && t != SampleType::F64) return;
  const std::size_t n = static_cast<std::size_t>(f.nb_samples);
  // Interleaved samples share one plane: 1024 stereo samples are 2048 values there, and 1024 per
  // plane when planar.
  const std::size_t per_plane = format.is_planar() ? n : n * format.channels;
  for (std::size_t c = 0; c < format.plane_count(); ++c) {
    if (t == SampleType::F32) zero_non_finite<float>(f.data[c], per_plane);
    if (t == SampleType::F64) zero_non_finite<double>(f.data[c], per_plane);
  }
}

}  // namespace

CodecResult<EncoderOptions> encoder_options(const BitRateEncoderConfig& config) {
  // The bit rate becomes the tuning value; no block size is requested.
  return EncoderOptions{config.input_format, config.bitrate, std::nullopt};
}

CodecResult<EncoderOptions> encoder_options(const FlacEncoderConfig& config) {
  // An unset block size is left to FFmpeg; a set one outside the FLAC limits is refused before any
  // context exists.
  if (config.block_samples && (*config.block_samples < FlacEncoderConfig::kMinBlockSamples ||
                               *config.block_samples > FlacEncoderConfig::kMaxBlockSamples))
    return std::unexpected(CodecError::invalid_data("FLAC block size must be between 16 and 65535 samples"));
  return EncoderOptions{config.input_format, config.compression_level, config.block_samples};
}

// format_fixed_ records whether the format came from the configuration, which decides what reset()
// does.
FfmpegEncoder::FfmpegEncoder(const FfmpegEncoderSpec& codec_info, std::optional<std::int64_t> tuning,
                             std::optional<AudioFormat> input_format)
    : spec_(codec_info), tuning_(tuning), format_(input_format), format_fixed_(input_format.has_value()) {}

CodecStatus FfmpegEncoder::open_if_fixed() {
  if (!format_) return {};
  return ensure_initialized(*format_);
}

std::optional<std::size_t> FfmpegEncoder::preferred_frame_samples() const {
  // A spec without a frame size lets callers send any size. Otherwise the opened context's size
  // wins over the spec's, which applies only before opening.
  if (!spec_.frame_samples) return std::nullopt;
  return codec_frame_size().value_or(*spec_.frame_samples);
}

std::optional<std::size_t> FfmpegEncoder::codec_frame_size() const {
  // An unopened context or a non-positive size reads as unknown.
  if (!ctx_ || ctx_->frame_size <= 0) return std::nullopt;
  return static_cast<std::size_t>(ctx_->frame_size);
}

std::size_t FfmpegEncoder::initial_padding() const {
  // The priming samples the encoder adds at the start; 0 until the context is opened.
  if (!ctx_ || ctx_->initial_padding <= 0) return 0;
  return static_cast<std::size_t>(ctx_->initial_padding);
}

ByteSpan FfmpegEncoder::extradata() const {
  if (!ctx_ || !ctx_->extradata || ctx_->extradata_size <= 0) return {};
  return ByteSpan(ctx_->extradata, static_cast<std::size_t>(ctx_->extradata_size));
}

CodecStatus FfmpegEncoder::ensure_initialized(const AudioFormat& format) {
  if (initialized_) return {};
  // The first format seen is adopted; a later, different one is refused, since nothing converts
  // it.
  if (!format_) {
    format_ = format;
  } else if (*format_ != format) {
    return std::unexpected(CodecError::invalid_data(kMismatch));
  }
  if (spec_.requires_48k && format_->sample_rate != 48000)
    return std::unexpected(CodecError::invalid_data("Opus encoder requires 48kHz input (no resample layer yet)"));
  return open_context();
}

CodecStatus FfmpegEncoder::open_context() {
  silence_ffmpeg_log();
  const AudioFormat& fmt = *format_;
  const auto [codec, found_name] = find_codec(spec_.ffmpeg_names, CodecDirection::Encoder);
  if (!codec) return std::unexpected(CodecError::unsupported(spec_.not_found));

  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected(CodecError::other("avcodec_alloc_context3 failed"));
  // ensure_initialized() has already required 48000 for such specs, so both branches give the
  // input rate.
  const int rate = spec_.requires_48k ? 48000 : static_cast<int>(fmt.sample_rate);
  ctx->sample_rate = rate;
  if (auto st = set_channel_layout(&ctx->ch_layout, fmt); !st) return st;
  ctx->sample_fmt = static_cast<AVSampleFormat>(to_av_sample_format(fmt.sample_format));
  if (tuning_) {
    if (spec_.tuning == FfmpegEncoderSpec::Tuning::BitRate)
      ctx->bit_rate = *tuning_;
    else
      ctx->compression_level = static_cast<int>(*tuning_);
  }
  // A time base of 1/rate makes pts and durations count samples.
  ctx->time_base = AVRational{1, rate};
  if (requested_frame_samples_) ctx->frame_size = *requested_frame_samples_;
  if (global_header_) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // FFmpeg's own Opus encoder (the fallback when libopus is absent) is
  // marked experimental and refuses to open without this.
  if (std::strcmp(found_name, "opus") == 0) ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // A failed open may leave the context's layout cleared: keep ours.
  AVChannelLayout layout{};
  // The copy is taken before opening so encoder_refusal() can name the layout that was asked for.
  if (auto st = ff_check(av_channel_layout_copy(&layout, &ctx->ch_layout), "av_channel_layout_copy failed"); !st)
    return st;
  const int opened = avcodec_open2(ctx.get(), codec, nullptr);
  if (opened < 0) {
    const CodecError e = encoder_refusal(opened, *codec, rate, ctx->sample_fmt, layout);
    av_channel_layout_uninit(&layout);
    return std::unexpected(e);
  }
  av_channel_layout_uninit(&layout);
  // The frame and packet survive reopenings; only the first open allocates them.
  if (!frame_) {
    auto frame = alloc_frame();
    if (!frame) return std::unexpected(frame.error());
    frame_ = std::move(*frame);
  }
  if (!packet_) {
    auto packet = alloc_packet();
    if (!packet) return std::unexpected(packet.error());
    packet_ = std::move(*packet);
  }

  // ctx_ is replaced only after a successful open, and used_ restarts so reset() knows the new
  // context has seen nothing.
  ctx_ = std::move(ctx);
  initialized_ = true;
  used_ = false;
  extradata_update_.clear();
  return {};
}

CodecStatus FfmpegEncoder::send_frame(const AudioFrameView* view) {
  if (flushed_) return std::unexpected(CodecError::invalid_state("already flushed"));
  if (!view) {
    // An encoder that was never opened has nothing to drain: it is only marked flushed, and
    // receive_packet() then answers eof.
    if (initialized_) {
      if (const int r = avcodec_send_frame(ctx_.get(), nullptr); r < 0)
        return std::unexpected(ff_error(r, std::string(spec_.label) + " could not finish encoding"));
      used_ = true;
    }
    flushed_ = true;
    return {};
  }
  const std::size_t n = view->nb_samples();
  // An empty frame neither opens the encoder nor fixes its format.
  if (n == 0) return {};
  const AudioFormat fmt = view->format();
  if (!initialized_)
    if (auto st = ensure_initialized(fmt); !st) return st;
  if (!format_) return std::unexpected(CodecError::invalid_state(spec_.missing_format));
  if (fmt != *format_) {
    report_input_format_mismatch(spec_.component, *format_, fmt);
    return std::unexpected(CodecError::invalid_data(kMismatch));
  }
  AVFrame* f = frame_.get();
  if (auto st = fill_av_frame(f, *ctx_, *view, {spec_.null_plane, spec_.null_data}); !st) return st;
  if (spec_.zero_non_finite) zero_non_finite_samples(*f, fmt);
  // Passed through in the frame's own time base; the frames this library
  // makes count samples at 1/sample rate, which is the context's.
  const auto pts = view->pts();
  f->pts = pts ? *pts : AV_NOPTS_VALUE;
  // used_ is set before sending, so even a refused frame makes reset() flush or reopen.
  used_ = true;
  if (const int r = avcodec_send_frame(ctx_.get(), f); r < 0)
    return std::unexpected(ff_error(r, std::string(spec_.label) + " refused the frame"));
  return {};
}

CodecResult<CodecPacket> FfmpegEncoder::receive_packet() {
  if (!initialized_) {
    // Before opening, the answer is again until the end of input and eof after it.
    if (flushed_) return std::unexpected(CodecError::eof());
    return std::unexpected(CodecError::again());
  }
  AVPacket* p = packet_.get();
  if (const int r = avcodec_receive_packet(ctx_.get(), p); r < 0)
    return std::unexpected(ff_error(r, std::string(spec_.label) + " could not encode"));
  CodecPacket out;
  if (p->pts != AV_NOPTS_VALUE) out.pts = p->pts;
  if (p->dts != AV_NOPTS_VALUE) out.dts = p->dts;
  if (p->duration > 0) out.duration = p->duration;
  if (p->size > 0) out.data.assign(p->data, p->data + p->size);
  out.time_base = TimeBase{ctx_->time_base.num, ctx_->time_base.den};
  out.flags = 0;  // FFmpeg's key flags are not this library's packet flags
  size_t update_size = 0;
  // New extradata carried as side data is kept in extradata_update_.
  if (const std::uint8_t* update = av_packet_get_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, &update_size); update)
    extradata_update_.assign(update, update + update_size);
  // Unreferencing lets the next call fill the same AVPacket.
  av_packet_unref(p);
  return out;
}

CodecStatus FfmpegEncoder::reset() {
  flushed_ = false;
  if (format_fixed_) {
    // An encoder that was never opened, or has seen nothing since opening, is already clean.
    if (!ctx_ || !used_) return {};
    if (ctx_->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH) {
      avcodec_flush_buffers(ctx_.get());
      used_ = false;
      extradata_update_.clear();
      return {};
    }
    // Most FFmpeg encoders cannot be flushed: they would keep their queued
    // samples (and stay drained after an end of input). Reopen with the
    // same format so the next stream starts clean.
    ctx_.reset();
    initialized_ = false;
    return open_context();
  }
  // Without a fixed format, the context and format are dropped, so the next frame may open the
  // encoder with another format; the frame and packet buffers stay.
  ctx_.reset();
  initialized_ = false;
  format_.reset();
  return {};
}

}  // namespace kestrune::ffmpeg_backend
