#include "io/file/flac_file.hpp"

#include <cstring>

#include "codec/ffmpeg_codecs.hpp"
#include "base/format_report.hpp"

extern "C" {
#include <libavcodec/version.h>
#include <libavutil/version.h>
}

namespace kestrune {

namespace {

// FFmpeg's FLAC decoder takes more than 24 bits per sample from FFmpeg 6
// (libavcodec 60) on; older ones find no frames in such a stream at all.
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 0, 0)
constexpr int kMaxDecodableBits = 32;
#else
constexpr int kMaxDecodableBits = 24;
#endif

// Bits per sample from a STREAMINFO block (bare, or behind "fLaC" and its
// block header); 0 when the block is too short.
int streaminfo_bits(const Bytes& info) {
  std::size_t at = 0;
  if (info.size() >= 8 && std::memcmp(info.data(), "fLaC", 4) == 0) at = 8;
  if (info.size() < at + 34) return 0;
  return (((info[at + 12] & 1) << 4) | (info[at + 13] >> 4)) + 1;
}

// FLAC stores packed integers: 16 bits, or (in FFmpeg's encoder) 24 bits
// held in 32-bit samples.
SampleFormat flac_samples(SampleType t) {
  return (t == SampleType::U8 || t == SampleType::I16) ? SampleFormat::I16(false) : SampleFormat::I32(false);
}

}  // namespace

IoResult<FlacReader> FlacReader::open(const std::string& path, InterruptCheck interrupted) {
  auto in = ffmpeg_backend::DemuxedInput::open(path, "flac", "not a FLAC file", std::move(interrupted));
  if (!in) return std::unexpected(in.error());
  if (streaminfo_bits(in->extradata()) > kMaxDecodableBits)
    return io_codec_failure(CodecError::unsupported(
        "FLAC with more than 24 bits per sample needs FFmpeg 6 or newer (the linked libavcodec cannot decode it)"));
  auto dec = ffmpeg_backend::FlacDecoder::create();
  if (!dec) return io_codec_failure(std::move(dec.error()));
  return FlacReader(std::move(*in), std::move(*dec));
}

IoResult<FlacWriter> FlacWriter::create(const std::string& path, const FlacWriterConfig& config) {
  if (auto s = check_path(path); !s) return std::unexpected(s.error());
  return FlacWriter(path, config);
}

IoStatus FlacWriter::initialize(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  if (config_.input_format != f) {
    report_input_format_mismatch("FlacWriter", config_.input_format, f);
    return io_format_failure("FLAC writer input AudioFormat mismatch");
  }
  return open_stream(f, flac_samples(f.sample_format.type), kDefaultFrameSamples, [&] {
    return ffmpeg_backend::FlacEncoder::create({std::nullopt, config_.compression_level, std::nullopt});
  });
}

}  // namespace kestrune
