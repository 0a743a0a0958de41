/*
 * Reads and writes Opus audio in Ogg. A reader demuxes the input as Ogg and builds its decoder
 * from the stream's extradata. A writer validates the output path and the configured input format
 * in create(). Later, initialize() checks each stream's real format against that configuration
 * before opening the encoded stream.
 */
#include "io/file/opus_file.hpp"

#include "codec/decoder/libopus_decoder.hpp"
#include "codec/encoder/libopus_encoder.hpp"
#include "codec/ffmpeg_codecs.hpp"
#include "base/format_report.hpp"

namespace kestrune {

namespace {

constexpr std::uint32_t kOpusRate = 48000;

// libopus takes 16-bit integers and floats.
SampleFormat opus_samples(SampleType t) {
  // U8 and I16 reach the encoder as I16; I32, F32 and any other type reach it as F32.
  return (t == SampleType::U8 || t == SampleType::I16) ? SampleFormat::I16(false) : SampleFormat::F32(false);
}

// Why the writer cannot take `f`, checked before anything is created.
IoStatus check_opus_input(const AudioFormat& f) {
  // Nothing is resampled here, so a 44100 Hz format is refused before any writer exists.
  if (f.sample_rate != kOpusRate) return io_format_failure("Ogg Opus writer expects 48kHz input (resample before writing)");
  if (f.is_planar()) return io_format_failure("Ogg Opus writer expects packed/interleaved samples");
  const SampleType t = f.sample_format.type;
  if (t != SampleType::U8 && t != SampleType::I16 && t != SampleType::I32 && t != SampleType::F32)
    return io_format_failure("Opus Ogg writer supports only packed (interleaved) U8/I16/I32/F32");
  return {};
}

}  // namespace

IoResult<OpusOggReader> OpusOggReader::open(const AudioInput& input, InterruptCheck interrupted) {
  auto in = ffmpeg_backend::DemuxedInput::open(input, "ogg", "not an Ogg file", std::move(interrupted));
  if (!in) return std::unexpected(in.error());
  auto dec = open_opus_stream_decoder(in->extradata());
  // A decoder failure is reported as a codec failure, while a demux failure passes through
  // unchanged.
  if (!dec) return io_codec_failure(std::move(dec.error()));
  return OpusOggReader(std::move(*in), std::move(*dec));
}

IoResult<OpusOggWriter> OpusOggWriter::create(const AudioOutput& output, const OpusOggWriterConfig& config) {
  if (auto s = check_path(output.path()); !s) return std::unexpected(s.error());
  if (auto s = check_opus_input(config.input_format); !s) return std::unexpected(s.error());
  return OpusOggWriter(output, config);
}

IoStatus OpusOggWriter::initialize(const AudioFormat& f) {
  // The format is fixed at create(), so a different one arriving here is refused after the
  // mismatch is reported.
  if (config_.input_format != f) {
    report_input_format_mismatch("Ogg Opus writer", config_.input_format, f);
    return io_format_failure("Ogg Opus writer input AudioFormat mismatch");
  }
  const SampleType t = f.sample_format.type;
  return open_stream(f, opus_samples(t), kDefaultFrameSamples, [&] {
    // When the config sets no bitrate, 96000 bit/s is used.
    return LibopusEncoder::create({std::nullopt, config_.bitrate.value_or(kDefaultBitRate)});
  });
}

}  // namespace kestrune
