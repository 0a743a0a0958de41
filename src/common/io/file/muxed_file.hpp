// The libavformat side of the FLAC and Ogg Opus files: a demuxer that feeds
// the packets of a file's first audio stream to one of our decoders, and a
// muxer that writes the packets of one of our encoders into a file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "codec/decoder/decoder_interface.hpp"
#include "codec/encoder/ffmpeg_encoder.hpp"
#include "codec/packet.hpp"
#include "common/ffmpeg_util.hpp"
#include "common/io/file/encoded_stream.hpp"
#include "common/io/io.hpp"

extern "C" {
struct AVStream;
}

namespace kestrune::ffmpeg_backend {

// Paths reach FFmpeg as C strings, so an embedded NUL cannot be passed on.
IoStatus check_path(const std::string& path);

class DemuxedInput {
 public:
  // Opens the file (container detected by FFmpeg) and picks its first audio
  // stream.
  static IoResult<DemuxedInput> open(const std::string& path);

  // The stream's configuration bytes, empty when it has none.
  Bytes extradata() const;
  // The decoder's next frame, reading and sending packets as needed; the
  // decoder is told about the end of input once the file runs out. Samples
  // the container marks as padding at the end of a packet (the end trim of
  // Ogg Opus' last page) are cut from the frame decoded from it.
  IoResult<std::optional<AudioFrame>> next_frame(AudioDecoder& decoder);

 private:
  DemuxedInput() = default;
  IoResult<bool> send_next_packet(AudioDecoder& decoder);

  InputFormatPtr input_;
  PacketPtr packet_;  // reused for every packet read
  int stream_index_ = -1;
  TimeBase time_base_{1, 1};
  std::size_t end_trim_ = 0;  // for the frame of the packet sent last
  bool flushed_ = false;
};

class MuxedOutput {
 public:
  // Creates the output context for `path` (container chosen by FFmpeg from
  // the file name). Nothing is created on disk yet.
  static IoResult<MuxedOutput> create(const std::string& path);

  MuxedOutput(MuxedOutput&&) noexcept = default;
  MuxedOutput& operator=(MuxedOutput&&) noexcept = default;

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
  // Writes the trailer and closes the file.
  IoStatus finish();

 private:
  MuxedOutput() = default;

  OutputFormatPtr output_;  // owns the AVIO handle of the file
  PacketPtr packet_;        // reused for every packet written
  AVStream* stream_ = nullptr;
  TimeBase codec_time_base_{1, 1};
  Bytes header_extradata_;
};

// The shared body of the FLAC and Ogg Opus writers. Nothing is created on
// disk before the first non-empty frame, which the member checks and then
// opens the encoder and muxer with (open_stream). write_frame after finalize
// fails with "already finalized"; a second finalize does nothing.
class MuxedFileWriter : public AudioWriter {
 public:
  IoStatus write_frame(const AudioFrameView& frame) final;
  IoStatus finalize() final;
  // Encoder frame size once initialised (0 before).
  std::size_t frame_size() const { return stream_ ? stream_->frame_samples() : 0; }

 protected:
  explicit MuxedFileWriter(std::string path) : path_(std::move(path)) {}
  // Checks the first frame's format and calls open_stream.
  virtual IoStatus initialize(const AudioFrameView& frame) = 0;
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

  std::string path_;
  bool finalized_ = false;
  std::optional<MuxedOutput> muxer_;
  std::optional<EncodedStream> stream_;
};

}  // namespace kestrune::ffmpeg_backend
