// The libavformat side of the FLAC and Ogg Opus files: a demuxer that feeds
// the packets of a file's first audio stream to one of our decoders, and an
// encoder+muxer pair that turns PCM frames into a finished file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/decoder/decoder_interface.hpp"
#include "common/ffmpeg_util.hpp"
#include "common/io/file/file_stream.hpp"
#include "common/io/io.hpp"

extern "C" {
struct AVStream;
}

namespace kestrune::ffmpeg_backend {

// Reading stops with a format error when this much input passes without a
// packet of the audio stream: what never holds audio (an endless device, a
// mutilated file the demuxer keeps scanning) does not keep the reader busy
// forever.
inline constexpr std::int64_t kMaxInputWithoutAudio = std::int64_t{64} << 20;

struct FileSource;  // our open file behind libavformat's I/O, reading
struct FileSink;    // and writing

class DemuxedInput {
 public:
  // Opens the file ourselves (libavformat gets our I/O, never the path, so
  // no protocol is chosen by the name), checks by its content that it is
  // the container `container` ("flac", "ogg": else the format error
  // `not_container`), and picks its first audio stream. `interrupted` as for
  // every reader.
  static IoResult<DemuxedInput> open(const std::string& path, const char* container, const char* not_container,
                                     InterruptCheck interrupted = {});

  DemuxedInput(DemuxedInput&&) noexcept;
  DemuxedInput& operator=(DemuxedInput&&) noexcept;
  ~DemuxedInput();

  // The stream's configuration bytes, empty when it has none.
  Bytes extradata() const;
  // The decoder's next frame, reading and sending packets as needed; the
  // decoder is told about the end of input once the file runs out.
  IoResult<std::optional<AudioFrame>> next_frame(AudioDecoder& decoder);

 private:
  DemuxedInput();
  // The error for a failed FFmpeg call: our own I/O failure or limit when
  // one caused it, else FFmpeg's code behind `what`.
  AudioIOError failure(int code, const char* what) const;

  // Destroyed in reverse: the demuxer first, then the I/O context it read
  // through, then the file.
  std::unique_ptr<FileSource> source_;
  AvioContextPtr avio_;
  InputFormatPtr input_;
  int stream_index_ = -1;
  TimeBase time_base_{1, 1};
  bool flushed_ = false;
};

struct EncodingMuxerSettings {
  const char* container;         // the FFmpeg muxer: "flac", "ogg"
  const char* encoder_name;      // "flac", "libopus"
  const char* not_found;         // Unsupported text when FFmpeg lacks it
  AudioFormat format;            // of the frames given to encode_and_mux
  std::uint32_t sample_rate;     // of the encoder context
  std::optional<std::int32_t> compression_level;
  std::optional<std::int64_t> bit_rate;
};

class EncodingMuxer {
 public:
  // Creates the output context of the container named in the settings
  // (never guessed from the file name), opens the encoder, adds the stream,
  // creates the file ourselves (libavformat writes through our I/O, so no
  // protocol is chosen by the name) and writes the container header. On
  // failure everything made so far is released.
  static IoResult<EncodingMuxer> open(const std::string& path, const EncodingMuxerSettings& s);

  EncodingMuxer(EncodingMuxer&&) noexcept;
  EncodingMuxer& operator=(EncodingMuxer&&) noexcept;
  ~EncodingMuxer();

  // The encoder's own frame size, 0 when it reports none.
  int encoder_frame_size() const;
  int sample_rate() const;
  // Encodes exactly this frame (format already checked by the caller) with
  // the next pts and writes the packets it yields.
  IoStatus encode_and_mux(const AudioFrameView& frame);
  // Flushes the encoder, writes the trailer and closes the file.
  IoStatus finish();

 private:
  EncodingMuxer();
  IoStatus write_ready_packets(bool until_eof);
  // The error for a failed FFmpeg call: the OS error of our own writing
  // when that caused it, else FFmpeg's code behind `what`.
  AudioIOError failure(int code, const char* what) const;

  CodecContextPtr codec_;
  // Destroyed in reverse: the muxer, then the I/O context it wrote through,
  // then the file.
  std::unique_ptr<FileSink> sink_;
  AvioContextPtr avio_;
  OutputFormatPtr output_;
  AVStream* stream_ = nullptr;
  std::int64_t next_pts_ = 0;
};

}  // namespace kestrune::ffmpeg_backend
