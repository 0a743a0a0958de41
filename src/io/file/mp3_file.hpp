// Raw MPEG audio Layer III streams: read with FFmpeg's MP3 parser and
// floating-point decoder (float32 planar frames), written with the MP3 encoder re-chunked to its frame size (1152
// samples, 576 below 32 kHz). Both sides honour the Xing/Info frame: the
// writer puts one with a LAME tag first, the reader trims what its tag says
// is encoder delay and padding, so both return exactly the samples written.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/ffmpeg_util.hpp"
#include "io/file/encoded_stream.hpp"
#include "io/file/file_stream.hpp"
#include "io/file/mp3_info_frame.hpp"
#include "io/file/sample_window.hpp"
#include "io/io.hpp"

namespace kestrune {

namespace ffmpeg_backend {
class FfmpegDecoder;
}

// Holds the whole file in memory and cuts it into frames with the parser.
// A leading ID3v2 tag is skipped; anything the parser hands back that does
// not start with an MPEG audio sync (ID3v1 tags, junk) is dropped. A
// Xing/Info frame is not audio; when its LAME tag gives the encoder delay
// and padding, the output starts after the delay (and the decoder's own
// 529 samples) and ends before the padding, as gapless decoders do.
class Mp3Reader final : public AudioReader {
 public:
  static IoResult<Mp3Reader> open(const AudioInput& input, InterruptCheck interrupted = {});

  Mp3Reader(Mp3Reader&&) noexcept;
  Mp3Reader& operator=(Mp3Reader&&) noexcept;
  ~Mp3Reader() override;

  IoResult<std::optional<AudioFrame>> next_frame() override;
  // Restarts the parser and decoder kSeekPreroll frames before the frame
  // holding the target (their bit reservoir and overlap fill the decoder's
  // state as a decode from the start would) and cuts up to the target.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override;

  static constexpr std::size_t kSeekPreroll = 10;

  // The decoder's synthesis delay, which gapless decoders add to the
  // encoder delay a LAME tag records.
  static constexpr std::size_t kDecoderDelay = 529;

 private:
  Mp3Reader();
  IoResult<bool> send_next_packet();
  void apply_info_frame(const Mp3InfoFrame& info);
  IoResult<std::optional<AudioFrame>> decode_next();
  void index_frames();

  FileImage file_;
  std::size_t pos_ = 0;
  std::unique_ptr<ffmpeg_backend::FfmpegDecoder> decoder_;
  ffmpeg_backend::CodecContextPtr parser_codec_;
  ffmpeg_backend::ParserPtr parser_;
  TimeBase packet_time_base_{1, 48000};
  bool flushed_ = false;
  std::size_t audio_start_ = 0;  // the first audio frame, after any Info frame
  // The decoded samples that are the signal: from the start, `lead_` are
  // skipped, then `length_` (when known) are returned.
  std::uint64_t lead_ = 0;
  std::optional<std::uint64_t> length_;
  SampleWindow window_;
  FrameIndex index_;  // built at the first seek
  std::optional<AudioFrame> ahead_;  // decoded by a seek
};

// Accepts planar I16/I32/F32 PCM; the format is fixed by the first
// non-empty frame (which must match the configured one).
class Mp3Writer final : public AudioWriter {
 public:
  static IoResult<Mp3Writer> create(const AudioOutput& output, const Mp3WriterConfig& config);

  IoStatus write_frame(const AudioFrameView& frame) override;
  IoStatus finalize() override;

  // Encoder frame size before the encoder reports its own.
  static constexpr std::size_t kFrameSamples = 1152;
  // Samples per channel waiting in the re-chunking FIFO for a full frame.
  std::size_t buffered_samples() const { return stream_ ? stream_->buffered_samples() : 0; }
  // The encoder's frame size once initialised (0 before).
  std::size_t frame_size() const { return stream_ ? stream_->frame_samples() : 0; }

 private:
  Mp3Writer(OutputFile out, const Mp3WriterConfig& config) : output_(std::move(out)), config_(config) {}
  IoStatus initialize(const AudioFrameView& frame);
  IoStatus write_packet(const CodecPacket& packet);
  IoStatus write_info_frame();

  OutputFile output_;
  Mp3WriterConfig config_;
  std::optional<EncodedStream> stream_;
  // The first audio frame's header: the Info frame is made in its format.
  std::optional<Mp3FrameHeader> first_header_;
  Mp3StreamSummary summary_;
  std::uint64_t samples_in_ = 0;
};

}  // namespace kestrune
