/*
 * Opens FLAC files for reading by pairing a demuxed input with a FLAC decoder. Creates FLAC
 * writers that check only the path up front and build their encoder from the first frame. That
 * frame's format must equal the configured input format, and its sample type picks the packed
 * integer width handed to the encoder.
 */
#include "common/io/file/flac_file.hpp"

#include "codec/decoder/flac_decoder.hpp"
#include "codec/encoder/flac_encoder.hpp"
#include "common/audio/format_report.hpp"

namespace kestrune {

namespace {

// FLAC stores packed integers: 16 bits, or (in FFmpeg's encoder) 24 bits
// held in 32-bit samples.
SampleFormat flac_samples(SampleType t) {
  // U8 and I16 become 16-bit samples, and every other type becomes 32-bit samples: F32 input, for
  // example, yields I32, and I32 stays I32.
  return (t == SampleType::U8 || t == SampleType::I16) ? SampleFormat::I16(false) : SampleFormat::I32(false);
}

}  // namespace

IoResult<FlacReader> FlacReader::open(const std::string& path) {
  auto in = ffmpeg_backend::DemuxedInput::open(path);
  if (!in) return std::unexpected(in.error());
  auto dec = ffmpeg_backend::FlacDecoder::create();
  if (!dec) return io_codec_failure(std::move(dec.error()));
  return FlacReader(std::move(*in), std::move(*dec));
}

IoResult<FlacWriter> FlacWriter::create(const std::string& path, const FlacWriterConfig& config) {
  if (auto s = ffmpeg_backend::check_path(path); !s) return std::unexpected(s.error());
  return FlacWriter(path, config);
}

IoStatus FlacWriter::initialize(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  if (config_.input_format != f) {
    report_input_format_mismatch("FlacWriter", config_.input_format, f);
    return io_format_failure("FLAC writer input AudioFormat mismatch");
  }
  return open_stream(f, flac_samples(f.sample_format.type), kDefaultFrameSamples, [&] {
    return ffmpeg_backend::FlacEncoder::create({std::nullopt, config_.compression_level});
  });
}

}  // namespace kestrune
