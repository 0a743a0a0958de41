#include "common/io/file/muxed_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/io/file/file_stream.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace kestrune::ffmpeg_backend {

namespace {

std::unexpected<AudioIOError> codec_err(CodecError e) {
  return std::unexpected(AudioIOError::from_codec(std::move(e)));
}
std::unexpected<AudioIOError> format_err(const char* m) { return std::unexpected(AudioIOError::format(m)); }

AVSampleFormat to_ffmpeg(SampleFormat f) {
  switch (f.type) {
    case SampleType::U8: return f.planar ? AV_SAMPLE_FMT_U8P : AV_SAMPLE_FMT_U8;
    case SampleType::I16: return f.planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    case SampleType::I32: return f.planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    case SampleType::I64: return f.planar ? AV_SAMPLE_FMT_S64P : AV_SAMPLE_FMT_S64;
    case SampleType::F32: return f.planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
    case SampleType::F64: return f.planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
  }
  return AV_SAMPLE_FMT_NONE;
}

constexpr int kMaxDrainRetries = 1000;

// The write callback's buffer became const in libavformat 61.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const std::uint8_t*;
#else
using WriteBuffer = std::uint8_t*;
#endif
using ReadFn = int (*)(void*, std::uint8_t*, int);
using WriteFn = int (*)(void*, WriteBuffer, int);
using SeekFn = std::int64_t (*)(void*, std::int64_t, int);

// An I/O context running on our callbacks (one of read and write given),
// with a buffer of its own.
IoResult<AvioContextPtr> custom_io(void* opaque, ReadFn read, WriteFn write, SeekFn seek) {
  constexpr int kIoBufferBytes = 32 * 1024;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (!buffer) return codec_err(CodecError::other("av_malloc for the I/O buffer failed"));
  AvioContextPtr io(avio_alloc_context(buffer, kIoBufferBytes, write ? 1 : 0, opaque, read, write, seek));
  if (!io) {
    av_free(buffer);
    return codec_err(CodecError::other("avio_alloc_context failed"));
  }
  return io;
}

}  // namespace

// The reading side of our own I/O under libavformat: the open file, the
// count of bytes read since the last audio packet, and why reading stopped
// when it was our decision (an OS error, a limit, an interruption).
struct FileSource {
  explicit FileSource(InputFile f) : file(std::move(f)) {}

  InputFile file;
  std::int64_t since_audio = 0;
  std::optional<AudioIOError> failure;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<FileSource*>(opaque);
    if (self->failure) return AVERROR_EXIT;
    if (self->since_audio > kMaxInputWithoutAudio) {
      self->failure = AudioIOError::format("no audio packet within 64 MiB of input");
      return AVERROR_EXIT;
    }
    auto got = self->file.read_some(buf, static_cast<std::size_t>(size));
    if (!got) {
      self->failure = std::move(got.error());
      return AVERROR_EXIT;
    }
    if (*got == 0) return AVERROR_EOF;
    self->since_audio += static_cast<std::int64_t>(*got);
    return static_cast<int>(*got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    const auto size = self->file.regular_size();
    if (whence & AVSEEK_SIZE) return size ? *size : AVERROR(ENOSYS);
    if (!size) return AVERROR(ESPIPE);
    if (!self->file.seek(offset, whence & ~AVSEEK_FORCE)) return AVERROR(EINVAL);
    auto pos = self->file.tell();
    return pos ? *pos : AVERROR(EIO);
  }

  // libavformat's own long loops ask this too.
  static int interrupt(void* opaque) {
    auto* self = static_cast<FileSource*>(opaque);
    if (!self->failure && self->file.interrupted()) self->failure = AudioIOError::from_errno(EINTR);
    return self->failure ? 1 : 0;
  }
};

DemuxedInput::DemuxedInput() = default;
DemuxedInput::DemuxedInput(DemuxedInput&&) noexcept = default;
DemuxedInput& DemuxedInput::operator=(DemuxedInput&&) noexcept = default;
DemuxedInput::~DemuxedInput() = default;

namespace {
// Our own I/O's failure when that made the FFmpeg call fail, else FFmpeg's
// code behind `what`.
AudioIOError own_or_ffmpeg_failure(const std::optional<AudioIOError>& own, int code, const char* what) {
  if (own) return *own;
  return AudioIOError::from_codec(ff_failure(code, what));
}
}  // namespace

AudioIOError DemuxedInput::failure(int code, const char* what) const {
  return own_or_ffmpeg_failure(source_ ? source_->failure : std::nullopt, code, what);
}

IoResult<DemuxedInput> DemuxedInput::open(const std::string& path, const char* container,
                                          const char* not_container, InterruptCheck interrupted) {
  silence_ffmpeg_log();
  auto file = InputFile::open(path, std::move(interrupted));
  if (!file) return std::unexpected(file.error());
  DemuxedInput in;
  in.source_ = std::make_unique<FileSource>(std::move(*file));

  auto io = custom_io(in.source_.get(), &FileSource::read, nullptr, &FileSource::seek);
  if (!io) return std::unexpected(io.error());
  in.avio_ = std::move(*io);
  in.avio_->seekable = in.source_->file.regular_size() ? AVIO_SEEKABLE_NORMAL : 0;

  // The content decides whether this is the container, never the name: a
  // probe that finds another container (or none) is a format error.
  const AVInputFormat* demuxer = nullptr;
  if (const int r = av_probe_input_buffer2(in.avio_.get(), &demuxer, nullptr, nullptr, 0, 0); r < 0 || !demuxer) {
    if (in.source_->failure) return std::unexpected(*in.source_->failure);
    return format_err(not_container);
  }
  if (std::strcmp(demuxer->name, container) != 0) return format_err(not_container);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return codec_err(CodecError::other("avformat_alloc_context failed"));
  raw->pb = in.avio_.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = AVIOInterruptCB{&FileSource::interrupt, in.source_.get()};
  const std::string what = std::string("could not read the file as ") + demuxer->long_name;
  // Frees the context on failure (our I/O context stays ours).
  if (const int r = avformat_open_input(&raw, nullptr, demuxer, nullptr); r < 0)
    return std::unexpected(in.failure(r, what.c_str()));
  in.input_.reset(raw);
  if (const int r = avformat_find_stream_info(raw, nullptr); r < 0)
    return std::unexpected(in.failure(r, what.c_str()));
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* st = raw->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      in.stream_index_ = static_cast<int>(i);
      in.time_base_ = {st->time_base.num, st->time_base.den};
      return in;
    }
  }
  return format_err("no audio stream found");
}

Bytes DemuxedInput::extradata() const {
  const AVCodecParameters* par = input_->streams[stream_index_]->codecpar;
  if (!par->extradata || par->extradata_size <= 0) return {};
  return Bytes(par->extradata, par->extradata + par->extradata_size);
}

IoResult<std::optional<AudioFrame>> DemuxedInput::next_frame(AudioDecoder& decoder) {
  for (;;) {
    auto frame = decoder.receive_frame();
    if (frame) return std::optional<AudioFrame>(std::move(*frame));
    if (frame.error().is_eof()) return std::optional<AudioFrame>{};
    if (!frame.error().is_again()) return codec_err(std::move(frame.error()));
    if (flushed_) return std::optional<AudioFrame>{};  // a decoder that keeps asking after its end

    auto pkt = alloc_packet();
    if (!pkt) return codec_err(std::move(pkt.error()));
    AVPacket* p = pkt->get();
    bool sent = false;
    for (;;) {
      // End of file and a damaged rest of the file alike end the input; a
      // failure of our own reading (an OS error, the limit, an
      // interruption) is reported.
      if (av_read_frame(input_.get(), p) < 0) {
        if (source_->failure) return std::unexpected(*source_->failure);
        break;
      }
      if (p->stream_index != stream_index_) {
        av_packet_unref(p);
        continue;
      }
      source_->since_audio = 0;
      CodecPacket cp;
      if (p->size > 0) cp.data.assign(p->data, p->data + p->size);
      if (p->pts != AV_NOPTS_VALUE) cp.pts = p->pts;
      if (p->duration > 0) cp.duration = p->duration;
      cp.time_base = time_base_;
      av_packet_unref(p);
      if (auto s = decoder.send_packet(std::move(cp)); !s) return codec_err(std::move(s.error()));
      sent = true;
      break;
    }
    if (sent) continue;
    flushed_ = true;
    if (auto s = decoder.send_packet(std::nullopt); !s) return codec_err(std::move(s.error()));
  }
}

// The writing side of our own I/O under libavformat: the created file and
// the OS error that stopped writing, if any.
struct FileSink {
  explicit FileSink(int descriptor) : fd(descriptor) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    if (fd >= 0) ::close(fd);
  }

  int fd = -1;
  std::optional<AudioIOError> failure;

  // Closes the file, reporting what close() reports (a full disk may only
  // show here).
  IoStatus close() {
    const int d = fd;
    fd = -1;
    if (d >= 0 && ::close(d) != 0 && errno != EINTR) return std::unexpected(AudioIOError::from_errno(errno));
    return {};
  }

  static int write(void* opaque, WriteBuffer buf, int size) {
    auto* self = static_cast<FileSink*>(opaque);
    if (self->failure) return AVERROR_EXIT;
    for (int done = 0; done < size;) {
      const ssize_t w = ::write(self->fd, buf + done, static_cast<std::size_t>(size - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        self->failure = w < 0 ? AudioIOError::from_errno(errno) : AudioIOError::short_write();
        return AVERROR_EXIT;
      }
      done += static_cast<int>(w);
    }
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileSink*>(opaque);
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(self->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t pos = ::lseek(self->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(errno) : static_cast<std::int64_t>(pos);
  }
};

EncodingMuxer::EncodingMuxer() = default;
EncodingMuxer::EncodingMuxer(EncodingMuxer&&) noexcept = default;
EncodingMuxer& EncodingMuxer::operator=(EncodingMuxer&&) noexcept = default;
EncodingMuxer::~EncodingMuxer() = default;

AudioIOError EncodingMuxer::failure(int code, const char* what) const {
  return own_or_ffmpeg_failure(sink_ ? sink_->failure : std::nullopt, code, what);
}

IoResult<EncodingMuxer> EncodingMuxer::open(const std::string& path, const EncodingMuxerSettings& s) {
  silence_ffmpeg_log();
  if (auto st = check_path(path); !st) return std::unexpected(st.error());
  EncodingMuxer m;
  AVFormatContext* raw = nullptr;
  const int r = avformat_alloc_output_context2(&raw, nullptr, s.container, nullptr);
  if (r < 0 || !raw)
    return std::unexpected(m.failure(r < 0 ? r : AVERROR_MUXER_NOT_FOUND, "could not set up the muxer"));
  m.output_.reset(raw);
  const std::string muxer_name = raw->oformat->long_name ? raw->oformat->long_name : s.container;

  const AVCodec* codec = avcodec_find_encoder_by_name(s.encoder_name);
  if (!codec) return codec_err(CodecError::unsupported(s.not_found));
  m.codec_.reset(avcodec_alloc_context3(codec));
  if (!m.codec_) return codec_err(CodecError::other("avcodec_alloc_context3 failed"));
  AVCodecContext* c = m.codec_.get();
  c->sample_rate = static_cast<int>(s.sample_rate);
  c->sample_fmt = to_ffmpeg(s.format.sample_format);
  c->time_base = AVRational{1, static_cast<int>(s.sample_rate)};
  if (s.compression_level) c->compression_level = *s.compression_level;
  if (s.bit_rate) c->bit_rate = *s.bit_rate;
  if (s.format.channel_layout_mask != 0) {
    if (const int e = av_channel_layout_from_mask(&c->ch_layout, s.format.channel_layout_mask); e < 0)
      return codec_err(ff_failure(e, "invalid channel_layout_mask"));
  } else {
    av_channel_layout_default(&c->ch_layout, s.format.channels);
  }
  // FFmpeg sizes frame buffers by the layout's channel count; a mask naming
  // another count than the frames carry would make the sample copy overrun.
  if (c->ch_layout.nb_channels != static_cast<int>(s.format.channels))
    return codec_err(CodecError::invalid_data("channel_layout_mask does not match channels"));
  if (raw->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int e = avcodec_open2(c, codec, nullptr); e < 0)
    return codec_err(ff_failure(e, (std::string("could not open the ") + s.encoder_name + " encoder").c_str()));

  m.stream_ = avformat_new_stream(raw, nullptr);
  if (!m.stream_) return codec_err(CodecError::other("avformat_new_stream failed"));
  m.stream_->time_base = c->time_base;
  if (const int e = avcodec_parameters_from_context(m.stream_->codecpar, c); e < 0)
    return codec_err(ff_failure(e, "avcodec_parameters_from_context failed"));

  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(AudioIOError::from_errno(errno));
  m.sink_ = std::make_unique<FileSink>(fd);
  auto io = custom_io(m.sink_.get(), nullptr, &FileSink::write, &FileSink::seek);
  if (!io) return std::unexpected(io.error());
  m.avio_ = std::move(*io);
  raw->pb = m.avio_.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  const std::string what = "could not write the " + muxer_name + " header";
  if (const int e = avformat_write_header(raw, nullptr); e < 0) return std::unexpected(m.failure(e, what.c_str()));
  return m;
}

int EncodingMuxer::encoder_frame_size() const { return codec_->frame_size > 0 ? codec_->frame_size : 0; }
int EncodingMuxer::sample_rate() const { return codec_->sample_rate; }

IoStatus EncodingMuxer::encode_and_mux(const AudioFrameView& frame) {
  const std::size_t n = frame.nb_samples();
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return format_err("frame has too many samples");
  auto owned = alloc_frame();
  if (!owned) return codec_err(std::move(owned.error()));
  AVFrame* f = owned->get();
  f->nb_samples = static_cast<int>(n);
  f->format = codec_->sample_fmt;
  f->sample_rate = codec_->sample_rate;
  if (const int e = av_channel_layout_copy(&f->ch_layout, &codec_->ch_layout); e < 0)
    return codec_err(ff_failure(e, "av_channel_layout_copy failed"));
  if (const int e = av_frame_get_buffer(f, 0); e < 0) return codec_err(ff_failure(e, "av_frame_get_buffer failed"));

  const AudioFormat fmt = frame.format();
  const std::size_t bps = fmt.bytes_per_sample();
  if (fmt.is_planar()) {
    for (std::size_t ch = 0; ch < fmt.channels; ++ch) {
      auto plane = frame.plane(ch);
      if (!plane) return format_err("missing plane");
      // extended_data covers every channel, also past the eight data[] slots.
      std::uint8_t* dst = f->extended_data ? f->extended_data[ch] : nullptr;
      if (!dst) return format_err("ffmpeg frame plane is null");
      if (plane->size() != n * bps) return format_err("unexpected plane size");
      std::memcpy(dst, plane->data(), plane->size());
    }
  } else {
    auto plane = frame.plane(0);
    if (!plane) return format_err("missing plane 0");
    if (!f->data[0]) return format_err("ffmpeg frame data[0] is null");
    if (plane->size() != n * bps * fmt.channels) return format_err("unexpected interleaved plane size");
    std::memcpy(f->data[0], plane->data(), plane->size());
  }
  f->pts = next_pts_;
  next_pts_ += static_cast<std::int64_t>(n);
  if (const int e = avcodec_send_frame(codec_.get(), f); e < 0)
    return codec_err(ff_failure(e, std::string(codec_->codec->name) + " refused the frame"));
  return write_ready_packets(false);
}

IoStatus EncodingMuxer::write_ready_packets(bool until_eof) {
  auto pkt = alloc_packet();
  if (!pkt) return codec_err(std::move(pkt.error()));
  AVPacket* p = pkt->get();
  int retries = 0;
  for (;;) {
    const int r = avcodec_receive_packet(codec_.get(), p);
    if (r == AVERROR(EAGAIN)) {
      if (!until_eof) return {};
      // After the end of input FFmpeg never asks for more; bound it anyway.
      if (++retries > kMaxDrainRetries) return codec_err(CodecError::other("encoder stalled after end of input"));
      continue;
    }
    if (r == AVERROR_EOF) return {};
    if (r < 0) return codec_err(ff_failure(r, std::string(codec_->codec->name) + " could not encode"));
    retries = 0;
    p->stream_index = stream_->index;
    av_packet_rescale_ts(p, codec_->time_base, stream_->time_base);
    // Takes the packet's contents (leaves it blank) on success and failure.
    if (const int e = av_interleaved_write_frame(output_.get(), p); e < 0)
      return std::unexpected(failure(e, "could not write a packet"));
  }
}

IoStatus EncodingMuxer::finish() {
  if (const int e = avcodec_send_frame(codec_.get(), nullptr); e < 0)
    return codec_err(ff_failure(e, std::string(codec_->codec->name) + " could not finish encoding"));
  if (auto s = write_ready_packets(true); !s) return s;
  if (const int e = av_write_trailer(output_.get()); e < 0)
    return std::unexpected(failure(e, "could not write the trailer"));
  avio_flush(avio_.get());
  if (sink_->failure) return std::unexpected(*sink_->failure);
  if (auto s = sink_->close(); !s) return s;
  codec_.reset();
  output_.reset();
  avio_.reset();
  sink_.reset();
  stream_ = nullptr;
  return {};
}

}  // namespace kestrune::ffmpeg_backend
