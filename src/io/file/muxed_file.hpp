// The libavformat side of the FLAC and Ogg Opus files: a demuxer that feeds
// the packets of a file's first audio stream to one of our decoders, and a
// muxer that writes the packets of one of our encoders into a file. Both
// open the file themselves and give libavformat our own I/O, never the
// path: no protocol is ever chosen by a name ("pipe:0", "file:x"), and the
// container is the one the format names, never guessed from the extension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codec/decoder/decoder_interface.hpp"
#include "codec/encoder/ffmpeg_encoder.hpp"
#include "codec/packet.hpp"
#include "base/ffmpeg_util.hpp"
#include "io/file/encoded_stream.hpp"
#include "io/file/file_stream.hpp"
#include "io/io.hpp"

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
  // Opens the file, checks by its content that it is the container
  // `container` ("flac", "ogg": else the format error `not_container`), and
  // picks its first audio stream. `interrupted` as for every reader.
  static IoResult<DemuxedInput> open(const AudioInput& input, const char* container, const char* not_container,
                                     InterruptCheck interrupted = {});

  DemuxedInput(DemuxedInput&&) noexcept;
  DemuxedInput& operator=(DemuxedInput&&) noexcept;
  ~DemuxedInput();

  // The stream's configuration bytes, empty when it has none.
  Bytes extradata() const;
  // The decoder's next frame, reading and sending packets as needed; the
  // decoder is told about the end of input once the file runs out. Samples
  // the container marks as padding at the end of a packet (the end trim of
  // Ogg Opus' last page) are cut from the frame decoded from it.
  IoResult<std::optional<AudioFrame>> next_frame(AudioDecoder& decoder);
  // Moves to sample `target` (0: the first sample next_frame() gives):
  // seeks the demuxer to `preroll` samples before it, restarts `decoder`,
  // and cuts the frames decoded before the target, placing them by their
  // timestamps. Returns `target`, or the stream's end when it ends before.
  // A demuxer that lands after the target is asked again further back,
  // in the end from the start.
  IoResult<std::uint64_t> seek(AudioDecoder& decoder, std::uint64_t target, std::uint64_t preroll);
  // Whether the demuxer has read the file to its end.
  bool input_exhausted() const;

 private:
  DemuxedInput();
  IoResult<std::optional<AudioFrame>> decode_next(AudioDecoder& decoder);
  // Seeks the demuxer to sample `at` or before (0: the start), restarts
  // `decoder` and arms the cut at `target`.
  IoStatus restart_at(AudioDecoder& decoder, std::uint64_t at, std::uint64_t target);
  IoResult<bool> send_next_packet(AudioDecoder& decoder);
  // The error for a failed FFmpeg call: our own I/O failure or limit when
  // one caused it, else FFmpeg's code behind `what`.
  AudioIOError failure(int code, const char* what) const;

  // Destroyed in reverse: the demuxer first, then the I/O context it read
  // through, then the file.
  std::unique_ptr<FileSource> source_;
  AvioContextPtr avio_;
  InputFormatPtr input_;
  PacketPtr packet_;  // reused for every packet read
  int stream_index_ = -1;
  TimeBase time_base_{1, 1};
  std::size_t end_trim_ = 0;  // for the frame of the packet sent last
  bool flushed_ = false;
  std::uint32_t sample_rate_ = 0;  // of the stream, as its timestamps count
  // After a seek: the sample the next read starts at, where the frames
  // decoded are (known from the first with a timestamp), and whether that
  // one began after the target.
  std::optional<std::uint64_t> seek_target_;
  std::optional<std::uint64_t> decoded_at_;
  bool landed_late_ = false;
  std::optional<AudioFrame> ahead_;  // decoded by a seek
};

class MuxedOutput {
 public:
  // Creates the output context of the FFmpeg muxer `container` ("flac",
  // "ogg") for `output`. Nothing is created yet.
  static IoResult<MuxedOutput> create(const AudioOutput& output, const char* container);

  MuxedOutput(MuxedOutput&&) noexcept;
  MuxedOutput& operator=(MuxedOutput&&) noexcept;
  // Without finish(), what the muxer handed over is still written out.
  ~MuxedOutput();

  // Whether encoders should put their configuration bytes out of band.
  bool wants_global_header() const;
  // Adds the one stream, described by the opened encoder's context, creates
  // the file and writes the container header.
  IoStatus start(const AVCodecContext& encoder);
  // Writes one packet whose timestamps count in the encoder's time base.
  // `extradata` are configuration bytes the encoder announced: when they
  // differ from those in the header (FLAC's STREAMINFO gains the length and
  // checksum at the end), they go along so the muxer rewrites its header.
  IoStatus write(const CodecPacket& packet, ByteSpan extradata);
  // Writes the trailer and closes the file. Over an output that cannot
  // seek, headers the muxer would complete at the end stay as first
  // written (a FLAC STREAMINFO without length and checksum).
  IoStatus finish();

 private:
  MuxedOutput();
  // The error for a failed FFmpeg call: the OS error of our own writing
  // when that caused it, else FFmpeg's code behind `what`.
  AudioIOError failure(int code, const char* what) const;

  std::optional<AudioOutput> output_spec_;
  // Destroyed in reverse: the muxer, then the I/O context it wrote through,
  // then the file.
  std::unique_ptr<FileSink> sink_;
  AvioContextPtr avio_;
  OutputFormatPtr output_;
  PacketPtr packet_;  // reused for every packet written
  AVStream* stream_ = nullptr;
  TimeBase codec_time_base_{1, 1};
  Bytes header_extradata_;
};

// The shared body of the FLAC and Ogg Opus writers. Nothing is created on
// disk before the first non-empty frame, whose format the member checks and
// then opens the encoder and muxer with (open_stream); a finalize() before
// any sample does the same with the configured format, so the file holds a
// valid stream of no samples. write_frame after finalize fails with
// "already finalized"; a second finalize does nothing.
class MuxedFileWriter : public AudioWriter {
 public:
  IoStatus write_frame(const AudioFrameView& frame) final;
  IoStatus finalize() final;
  // Encoder frame size once initialised (0 before).
  std::size_t frame_size() const { return stream_ ? stream_->frame_samples() : 0; }

 protected:
  // `container`: the FFmpeg muxer, whatever the file's name.
  MuxedFileWriter(AudioOutput output, const char* container, const AudioFormat& configured)
      : output_(std::move(output)), container_(container), configured_(configured) {}
  // Checks the first frame's format and calls open_stream.
  virtual IoStatus initialize(const AudioFormat& format) = 0;
  // Whether a stream of no samples still needs an audio packet to be
  // complete (an Ogg stream ends with a page that carries one).
  virtual bool empty_stream_needs_a_packet() const { return false; }
  // Locks `input`, opens the encoder `make_encoder()` returns (a member's
  // create() without an input format) for `encoder_samples`, and starts
  // the muxer with its stream.
  template <class Make>
  IoStatus open_stream(const AudioFormat& input, SampleFormat encoder_samples, std::size_t default_frame_samples,
                       Make&& make_encoder) {
    auto stream = EncodedStream::open(input, encoder_samples, default_frame_samples, [&](const AudioFormat& f) {
      return open_muxed_encoder(opened_encoder(make_encoder()), f);
    });
    if (!stream) {
      muxer_.reset();
      return std::unexpected(std::move(stream.error()));
    }
    stream_.emplace(std::move(*stream));
    return {};
  }

 private:
  IoResult<std::unique_ptr<FfmpegEncoder>> open_muxed_encoder(IoResult<std::unique_ptr<FfmpegEncoder>> encoder,
                                                              const AudioFormat& format);
  IoStatus write_packet(const CodecPacket& packet);
  // One encoded frame of silence whose duration is only the encoder's
  // priming: a complete stream of no samples, as opusenc writes it.
  IoStatus write_silent_packet();

  AudioOutput output_;
  const char* container_;
  AudioFormat configured_;
  bool finalized_ = false;
  std::optional<MuxedOutput> muxer_;
  std::optional<EncodedStream> stream_;
};

}  // namespace kestrune::ffmpeg_backend
