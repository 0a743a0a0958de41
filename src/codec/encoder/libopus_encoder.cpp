#include "codec/encoder/libopus_encoder.hpp"

#include <opus.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/format_report.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kestrune {

namespace {

// What one Opus packet can hold (libopus caps a frame's at 1275 bytes).
constexpr std::size_t kMaxPacketBytes = 4000;

CodecError libopus_failure(const char* what, int code) {
  return CodecError::other(std::string("opus(libopus) ") + what + ": " + opus_strerror(code));
}

}  // namespace

void LibopusEncoder::Free::operator()(::OpusEncoder* e) const { opus_encoder_destroy(e); }

CodecResult<std::unique_ptr<LibopusEncoder>> LibopusEncoder::create(const ffmpeg_backend::OpusEncoderConfig& config) {
  auto options = ffmpeg_backend::encoder_options(config);
  if (!options) return std::unexpected(options.error());
  std::unique_ptr<LibopusEncoder> enc(new LibopusEncoder(*options));
  if (auto st = enc->open_if_fixed(); !st) return std::unexpected(st.error());
  return enc;
}

LibopusEncoder::LibopusEncoder(const ffmpeg_backend::EncoderOptions& options)
    : FfmpegEncoder(ffmpeg_backend::kOpusEncoderSpec, options.tuning, options.input_format) {}

LibopusEncoder::~LibopusEncoder() = default;

const char* LibopusEncoder::name() const { return single_.value_or(false) ? "opus(libopus)" : FfmpegEncoder::name(); }

CodecResult<bool> LibopusEncoder::single_stream() {
  if (single_) return *single_;
  const AVCodecContext* ctx = context();
  const AudioFormat f = *input_format();
  const SampleType t = f.sample_format.type;
  // FFmpeg's libopus encoder writes mono and stereo as one stream
  // (mapping family 0); its own Opus encoder has another delay and header.
  single_ = std::strcmp(ctx->codec->name, "libopus") == 0 && f.channels >= 1 && f.channels <= 2 &&
            !f.is_planar() && (t == SampleType::I16 || t == SampleType::F32) && ctx->frame_size > 0;
  if (!*single_) return false;

  int r = OPUS_OK;
  // FFmpeg's libopus encoder's settings, as it opens by default: the bit
  // rate it settled on, general audio, complexity 10, unconstrained VBR,
  // no FEC, no DTX, no expected packet loss.
  std::unique_ptr<::OpusEncoder, Free> enc(
      opus_encoder_create(48000, static_cast<int>(f.channels), OPUS_APPLICATION_AUDIO, &r));
  if (!enc || r != OPUS_OK) return std::unexpected(libopus_failure("could not open the encoder", r));
  const int settings[] = {
      opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(static_cast<opus_int32>(ctx->bit_rate))),
      opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(10)),
      opus_encoder_ctl(enc.get(), OPUS_SET_VBR(1)),
      opus_encoder_ctl(enc.get(), OPUS_SET_VBR_CONSTRAINT(0)),
      opus_encoder_ctl(enc.get(), OPUS_SET_PACKET_LOSS_PERC(0)),
      opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(0)),
      opus_encoder_ctl(enc.get(), OPUS_SET_DTX(0)),
  };
  for (const int s : settings)
    if (s != OPUS_OK) return std::unexpected(libopus_failure("refused a setting", s));
  opus_int32 lookahead = 0;
  if (r = opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead)); r != OPUS_OK)
    return std::unexpected(libopus_failure("could not tell its delay", r));
  // The header already written says FFmpeg's pre-skip: they must agree.
  if (lookahead != ctx->initial_padding) {
    single_ = false;
    return false;
  }
  enc_ = std::move(enc);
  frame_samples_ = static_cast<std::size_t>(ctx->frame_size);
  channels_ = f.channels;
  float_input_ = t == SampleType::F32;
  sample_bytes_ = float_input_ ? sizeof(float) : sizeof(opus_int16);
  lookahead_ = lookahead;
  pcm_.assign(frame_samples_ * channels_ * sample_bytes_, 0);
  out_.resize(kMaxPacketBytes);
  return true;
}

CodecStatus LibopusEncoder::send_frame(const AudioFrameView* view) {
  if (view && view->nb_samples() > 0 && !is_initialized())
    if (auto st = ensure_initialized(view->format()); !st) return st;
  if (!is_initialized()) return FfmpegEncoder::send_frame(view);
  auto single = single_stream();
  if (!single) return std::unexpected(single.error());
  if (!*single) return FfmpegEncoder::send_frame(view);

  if (flushed_) return std::unexpected(CodecError::invalid_state("already flushed"));
  if (!view) {
    flushed_ = true;
    return {};
  }
  const std::size_t n = view->nb_samples();
  if (n == 0) return {};
  if (pending_) return std::unexpected(CodecError::again());
  const AudioFormat fmt = view->format();
  if (fmt != *input_format()) {
    report_input_format_mismatch("OpusEncoder", *input_format(), fmt);
    return std::unexpected(CodecError::invalid_data("input AudioFormat mismatch (no resample/convert layer yet)"));
  }
  if (n > frame_samples_)
    return std::unexpected(CodecError::invalid_data("opus(libopus) refused the frame: more samples than its frame size"));
  // As FFmpeg's: only the last frame may be short.
  if (short_sent_)
    return std::unexpected(CodecError::invalid_data("opus(libopus) refused the frame: a short frame came before it"));
  short_sent_ = n < frame_samples_;
  const auto data = view->plane(0);
  if (!data || data->size() < n * channels_ * sample_bytes_)
    return std::unexpected(CodecError::invalid_data("opus(libopus) refused the frame: too few bytes"));
  // FFmpeg's encoder takes the first frame's timestamp as the stream's start.
  if (packets_out_ == 0 && samples_in_ == 0) first_pts_ = view->pts().value_or(0);
  return encode(data->data(), n);
}

CodecStatus LibopusEncoder::encode(const std::uint8_t* samples, std::size_t n) {
  const std::size_t bytes = n * channels_ * sample_bytes_;
  if (n > 0) std::memcpy(pcm_.data(), samples, bytes);
  std::fill(pcm_.begin() + static_cast<std::ptrdiff_t>(bytes), pcm_.end(), std::uint8_t{0});
  const auto fs = static_cast<int>(frame_samples_);
  const auto cap = static_cast<opus_int32>(out_.size());
  const opus_int32 len =
      float_input_ ? opus_encode_float(enc_.get(), reinterpret_cast<const float*>(pcm_.data()), fs, out_.data(), cap)
                   : opus_encode(enc_.get(), reinterpret_cast<const opus_int16*>(pcm_.data()), fs, out_.data(), cap);
  if (len < 0) return std::unexpected(libopus_failure("could not encode", len));
  samples_in_ += n;
  // The packet covers the encoder's output from k frames on, which is the
  // input from k frames minus the delay on; its duration ends with the
  // input, so the container can mark the padding of the last one.
  const auto start = static_cast<std::int64_t>(packets_out_ * frame_samples_);
  const std::int64_t left = lookahead_ + static_cast<std::int64_t>(samples_in_) - start;
  CodecPacket p;
  p.pts = first_pts_ + start - lookahead_;
  p.dts = p.pts;
  p.duration = std::min<std::int64_t>(left, fs);
  p.time_base = TimeBase{1, 48000};
  p.flags = 0;
  p.data.assign(out_.data(), out_.data() + len);
  pending_ = std::move(p);
  ++packets_out_;
  return {};
}

CodecResult<CodecPacket> LibopusEncoder::receive_packet() {
  if (!single_.value_or(false)) return FfmpegEncoder::receive_packet();
  if (!pending_ && flushed_) {
    // The delay's worth of input is still inside the encoder: silence
    // pushes it out (after no input at all there is nothing to push).
    const auto covered = static_cast<std::int64_t>(packets_out_ * frame_samples_);
    if (samples_in_ == 0 || covered >= lookahead_ + static_cast<std::int64_t>(samples_in_)) return std::unexpected(CodecError::eof());
    if (auto st = encode(nullptr, 0); !st) return std::unexpected(st.error());
  }
  if (!pending_) return std::unexpected(CodecError::again());
  return std::exchange(pending_, std::nullopt).value();
}

CodecStatus LibopusEncoder::reset() {
  enc_.reset();
  single_.reset();
  pending_.reset();
  samples_in_ = 0;
  packets_out_ = 0;
  first_pts_ = 0;
  short_sent_ = false;
  flushed_ = false;
  return FfmpegEncoder::reset();
}

}  // namespace kestrune
