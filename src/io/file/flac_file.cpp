#include "io/file/flac_file.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "codec/ffmpeg_codecs.hpp"
#include "base/format_report.hpp"
#include "io/file/libflac_reader.hpp"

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

// Where the 34-byte STREAMINFO block starts in `info` (bare, or behind
// "fLaC" and its block header); nullopt when it is too short.
std::optional<std::size_t> streaminfo_at(const Bytes& info) {
  std::size_t at = 0;
  if (info.size() >= 8 && std::memcmp(info.data(), "fLaC", 4) == 0) at = 8;
  if (info.size() < at + 34) return std::nullopt;
  return at;
}

// Bits per sample; 0 when there is no STREAMINFO.
int streaminfo_bits(const Bytes& info) {
  const auto at = streaminfo_at(info);
  if (!at) return 0;
  return (((info[*at + 12] & 1) << 4) | (info[*at + 13] >> 4)) + 1;
}

// Samples per channel STREAMINFO declares (36 bits); 0 when unknown.
std::uint64_t streaminfo_samples(const Bytes& info) {
  const auto at = streaminfo_at(info);
  if (!at) return 0;
  std::uint64_t n = info[*at + 13] & 0x0F;
  for (std::size_t i = 14; i < 18; ++i) n = (n << 8) | info[*at + i];
  return n;
}

// FLAC stores packed integers: 16 bits, or (in FFmpeg's encoder) 24 bits
// held in 32-bit samples.
SampleFormat flac_samples(SampleType t, std::optional<std::uint8_t> bits) {
  if (bits) return *bits == 16 ? SampleFormat::I16(false) : SampleFormat::I32(false);
  return (t == SampleType::U8 || t == SampleType::I16) ? SampleFormat::I16(false) : SampleFormat::I32(false);
}


// FLAC through FFmpeg's demuxer and decoder. A stream the linked FFmpeg
// cannot decode (32 bits per sample before FFmpeg 6) is refused at open
// with the reason, never read as empty.
class FfmpegFlacReader final : public AudioReader {
 public:
  static IoResult<FfmpegFlacReader> open(const AudioInput& input, InterruptCheck interrupted) {
    auto in = ffmpeg_backend::DemuxedInput::open(input, "flac", "not a FLAC file", std::move(interrupted));
    if (!in) return std::unexpected(in.error());
    const Bytes info = in->extradata();
    if (streaminfo_bits(info) > kMaxDecodableBits)
      return io_codec_failure(CodecError::unsupported(
          "FLAC with more than 24 bits per sample needs FFmpeg 6 or newer (the linked libavcodec cannot decode it)"));
    auto dec = ffmpeg_backend::FlacDecoder::create();
    if (!dec) return io_codec_failure(std::move(dec.error()));
    return FfmpegFlacReader(std::move(*in), std::move(*dec), streaminfo_samples(info));
  }

  IoResult<std::optional<AudioFrame>> next_frame() override {
    if (ended_) return std::optional<AudioFrame>{};
    auto frame = input_.next_frame(*decoder_);
    if (!frame) {
      if (frame.error().kind != AudioIOError::Kind::Codec) return frame;  // our own reading failed
      // A frame that does not decode once the file has run out is one the
      // cut went through; elsewhere it is damage, reported as it is.
      if (!input_.input_exhausted() || (declared_ > 0 && returned_ >= declared_)) return frame;
      ended_ = true;
      return std::unexpected(flac_truncated(returned_, declared_));
    }
    if (*frame) {
      returned_ += (*frame)->nb_samples();
      return frame;
    }
    ended_ = true;
    if (declared_ > 0 && returned_ < declared_) return std::unexpected(flac_truncated(returned_, declared_));
    return frame;
  }

  // The container's seek and a cut of the frame holding the target.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override {
    auto at = input_.seek(*decoder_, declared_ > 0 ? std::min(frame, declared_) : frame, 0);
    if (!at) return at;
    returned_ = *at;
    ended_ = false;
    return at;
  }

 private:
  FfmpegFlacReader(ffmpeg_backend::DemuxedInput in, BoxedDecoder dec, std::uint64_t declared)
      : input_(std::move(in)), decoder_(std::move(dec)), declared_(declared) {}

  ffmpeg_backend::DemuxedInput input_;
  BoxedDecoder decoder_;
  std::uint64_t declared_ = 0;  // samples per channel in STREAMINFO; 0: unknown
  std::uint64_t returned_ = 0;
  bool ended_ = false;
};

}  // namespace

AudioIOError flac_truncated(std::uint64_t returned, std::uint64_t declared) {
  std::string m = "truncated FLAC file: the stream ends after " + std::to_string(returned);
  m += declared > 0 ? " of " + std::to_string(declared) + " samples" : " samples, inside a frame";
  return AudioIOError::format(m.c_str());
}

bool FlacReader::libflac_built() {
#if KESTRUNE_HAVE_LIBFLAC
  return true;
#else
  return false;
#endif
}

IoResult<FlacReader> FlacReader::open(const AudioInput& input, InterruptCheck interrupted) {
  return open_with(libflac_built() ? Decoding::Libflac : Decoding::Ffmpeg, input, std::move(interrupted));
}

IoResult<FlacReader> FlacReader::open_with(Decoding decoding, const AudioInput& input, InterruptCheck interrupted) {
  auto boxed = [](auto r) -> IoResult<FlacReader> {
    if (!r) return std::unexpected(std::move(r.error()));
    return FlacReader(std::make_unique<std::remove_cvref_t<decltype(*r)>>(std::move(*r)));
  };
  if (decoding == Decoding::Ffmpeg) return boxed(FfmpegFlacReader::open(input, std::move(interrupted)));
#if KESTRUNE_HAVE_LIBFLAC
  return boxed(LibflacReader::open(input, std::move(interrupted)));
#else
  return io_codec_failure(CodecError::unsupported("this build has no libFLAC"));
#endif
}

IoResult<FlacWriter> FlacWriter::create(const AudioOutput& output, const FlacWriterConfig& config) {
  if (auto s = check_path(output.path()); !s) return std::unexpected(s.error());
  if (auto s = check_sample_rate(config.input_format.sample_rate, kMaxSampleRate, "FLAC"); !s)
    return std::unexpected(s.error());
  if (config.bits && *config.bits != 16 && *config.bits != 24)
    return io_format_failure("FLAC writer stores 16 or 24 bits per sample");
  return FlacWriter(output, config);
}

IoStatus FlacWriter::initialize(const AudioFormat& f) {
  if (config_.input_format != f) {
    report_input_format_mismatch("FlacWriter", config_.input_format, f);
    return io_format_failure("FLAC writer input AudioFormat mismatch");
  }
  return open_stream(f, flac_samples(f.sample_format.type, config_.bits), kDefaultFrameSamples, [&] {
    return ffmpeg_backend::FlacEncoder::create({std::nullopt, config_.compression_level, std::nullopt});
  });
}

}  // namespace kestrune
