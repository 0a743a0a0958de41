/*
 * Wraps a DynamicsCompressor as a processor that is built either at once for a known format or
 * later through prepare_format. In both cases build() first requires the params' sample rate to
 * match the format's, then sizes the compressor by channel count. check_ready refuses zero
 * channels and a compressor not yet built. process_pieces runs the compressor in place over planar
 * planes or over one interleaved buffer. A reset either drops the compressor along with the format
 * or only restarts its envelopes.
 */
#include "codec/processor/compressor_processor.hpp"

#include <cmath>

namespace kestrune {

namespace {

CodecResult<DynamicsCompressor> build(const AudioFormat& format, const DynamicsParams& params) {
  // The tolerance absorbs float rounding: 48000 converts to 48000.0f exactly, while a params rate
  // of 44100.5 against 44100 is refused.
  if (std::fabs(params.sample_rate - static_cast<float>(format.sample_rate)) > 0.001f)
    return std::unexpected(CodecError::invalid_data("DynamicsParams.sample_rate must match AudioFormat.sample_rate"));
  return DynamicsCompressor::create(params, format.channels);
}

}  // namespace

CodecResult<CompressorProcessor> CompressorProcessor::create_with_format(const AudioFormat& format,
                                                                         const DynamicsParams& params) {
  auto comp = build(format, params);
  if (!comp) return std::unexpected(comp.error());
  return CompressorProcessor(format, params, std::move(*comp));
}

CompressorProcessor CompressorProcessor::create_deferred(const DynamicsParams& params) {
  return CompressorProcessor(std::nullopt, params, std::nullopt);
}

CodecStatus CompressorProcessor::prepare_format(const AudioFormat& format) {
  auto comp = build(format, params_);
  if (!comp) return std::unexpected(comp.error());
  compressor_ = std::move(*comp);
  return {};
}

CodecStatus CompressorProcessor::check_ready(const AudioFormat& format) {
  if (format.channels == 0) return std::unexpected(CodecError::invalid_data("channels=0"));
  if (!compressor_) return std::unexpected(CodecError::invalid_state("compressor not initialized"));
  return {};
}

CodecStatus CompressorProcessor::process_pieces(std::span<const std::span<std::uint8_t>> pieces,
                                                const AudioFormat& format) {
  const SampleType type = format.sample_format.type;
  const std::size_t b = format.bytes_per_sample();
  // Planar input gives each channel its own piece, so the count is the first piece's bytes over
  // the sample size; for example, 1920 bytes of f32 give 480 samples.
  if (format.is_planar()) return compressor_->process_planes_inplace(pieces, type, pieces[0].size() / b);
  // Interleaved input is one piece holding every channel, so 1920 bytes of stereo f32 give 240
  // frames.
  return compressor_->process_samples_inplace(pieces[0], type, pieces[0].size() / (format.channels * b),
                                              format.channels, 0, false);
}

void CompressorProcessor::on_reset(bool forget_format) {
  if (forget_format) compressor_.reset();
  else if (compressor_) compressor_->reset_envelopes();
}

}  // namespace kestrune
