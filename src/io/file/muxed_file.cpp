/*
 * Connects our file I/O, decoders and encoders to libavformat, for reading and for writing.
 * Reading starts in DemuxedInput::open, which wraps the opened file in a FileSource, builds an I/O
 * context on its callbacks, probes the content and picks the first audio stream. next_frame then
 * pulls frames through decode_next and send_next_packet, and seek rewinds the demuxer through
 * restart_at before next_frame cuts away the samples ahead of the target. Writing runs from
 * MuxedFileWriter: the first non-empty frame or finalize opens the encoder, then
 * MuxedOutput::create and start run in that order, every packet goes through MuxedOutput::write,
 * and finish closes the file through a FileSink.
 */
#include "io/file/muxed_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

namespace kestrune::ffmpeg_backend {

namespace {

// Samples the container marks as padding at the end of this packet.
std::size_t end_padding_of(const AVPacket& p) {
  size_t size = 0;
  const std::uint8_t* side = av_packet_get_side_data(&p, AV_PKT_DATA_SKIP_SAMPLES, &size);
  // The side data holds the samples to skip at the start as a little-endian 32-bit value, followed
  // by the samples to discard at the end as another; data shorter than 10 bytes counts as no end
  // padding.
  if (!side || size < 10) return 0;
  return AV_RL32(side + 4);
}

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
  if (!buffer) return io_codec_failure(CodecError::other("av_malloc for the I/O buffer failed"));
  // The write flag is set only when a write callback is given. The context takes over the buffer,
  // so the buffer is freed by hand only when no context could be made.
  AvioContextPtr io(avio_alloc_context(buffer, kIoBufferBytes, write ? 1 : 0, opaque, read, write, seek));
  if (!io) {
    av_free(buffer);
    return io_codec_failure(CodecError::other("avio_alloc_context failed"));
  }
  return io;
}

// Our own I/O's failure when that made the FFmpeg call fail, else FFmpeg's
// code behind `what`.
AudioIOError own_or_ffmpeg_failure(const std::optional<AudioIOError>& own, int code, const char* what) {
  // Our own recorded failure comes first, because all FFmpeg sees of it is AVERROR_EXIT, which
  // explains nothing to the caller.
  if (own) return *own;
  return AudioIOError::from_codec(ff_failure(code, what));
}

}  // namespace

// The reading side of our own I/O under libavformat: the open file, the
// count of bytes read since the last audio packet, and why reading stopped
// when it was our decision (an OS error, a limit, an interruption).
struct FileSource {
  // Lives on the heap behind a unique_ptr, so the opaque pointer handed to libavformat stays valid
  // when the DemuxedInput that owns it is moved.
  explicit FileSource(InputFile f) : file(std::move(f)) {}

  InputFile file;
  std::int64_t since_audio = 0;
  std::optional<AudioIOError> failure;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<FileSource*>(opaque);
    // Once a failure is recorded, every later call returns AVERROR_EXIT again, so the first cause
    // is the one reported.
    if (self->failure) return AVERROR_EXIT;
    // since_audio is reset only when an audio packet arrives. The check runs before reading, so at
    // most one more buffer passes the limit.
    if (self->since_audio > kMaxInputWithoutAudio) {
      self->failure = AudioIOError::format("no audio packet within 64 MiB of input");
      return AVERROR_EXIT;
    }
    auto got = self->file.read_some(buf, static_cast<std::size_t>(size));
    if (!got) {
      self->failure = std::move(got.error());
      return AVERROR_EXIT;
    }
    // A read of zero bytes means end of file to libavformat, not an error.
    if (*got == 0) return AVERROR_EOF;
    self->since_audio += static_cast<std::int64_t>(*got);
    return static_cast<int>(*got);
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileSource*>(opaque);
    const auto size = self->file.regular_size();
    // AVSEEK_SIZE asks for the total size, which only a regular file can give.
    if (whence & AVSEEK_SIZE) return size ? *size : AVERROR(ENOSYS);
    if (!size) return AVERROR(ESPIPE);
    // AVSEEK_FORCE is a hint and is stripped, which leaves a plain SEEK_SET, SEEK_CUR or SEEK_END
    // for the file.
    if (!self->file.seek(offset, whence & ~AVSEEK_FORCE)) return AVERROR(EINVAL);
    auto pos = self->file.tell();
    return pos ? *pos : AVERROR(EIO);
  }

  // libavformat's own long loops ask this too.
  static int interrupt(void* opaque) {
    auto* self = static_cast<FileSource*>(opaque);
    // An interruption is recorded as EINTR only once, and a nonzero return makes libavformat give
    // up the call in progress.
    if (!self->failure && self->file.interrupted()) self->failure = AudioIOError::from_errno(EINTR);
    return self->failure ? 1 : 0;
  }
};

// Defaulted here, where FileSource is a complete type, so the unique_ptr member can destroy it.
DemuxedInput::DemuxedInput() = default;
DemuxedInput::DemuxedInput(DemuxedInput&&) noexcept = default;
DemuxedInput& DemuxedInput::operator=(DemuxedInput&&) noexcept = default;
DemuxedInput::~DemuxedInput() = default;

AudioIOError DemuxedInput::failure(int code, const char* what) const {
  return own_or_ffmpeg_failure(source_ ? source_->failure : std::nullopt, code, what);
}

IoResult<DemuxedInput> DemuxedInput::open(const AudioInput& input, const char* container,
                                          const char* not_container, InterruptCheck interrupted) {
  silence_ffmpeg_log();
  auto file = InputFile::open(input, std::move(interrupted));
  if (!file) return std::unexpected(file.error());
  DemuxedInput in;
  auto packet = alloc_packet();
  if (!packet) return io_codec_failure(std::move(packet.error()));
  in.packet_ = std::move(*packet);
  // The source is created before the I/O context, because the context gets its address as the
  // opaque pointer.
  in.source_ = std::make_unique<FileSource>(std::move(*file));

  auto io = custom_io(in.source_.get(), &FileSource::read, nullptr, &FileSource::seek);
  if (!io) return std::unexpected(io.error());
  in.avio_ = std::move(*io);
  // Only a file with a regular size is marked seekable; seek() refuses everything else.
  in.avio_->seekable = in.source_->file.regular_size() ? AVIO_SEEKABLE_NORMAL : 0;

  // The content decides whether this is the container, never the name: a
  // probe that finds another container (or none) is a format error.
  const AVInputFormat* demuxer = nullptr;
  // The probe reads through FileSource::read, so a read failure or interruption during the probe
  // is reported as itself rather than as a format error.
  if (const int r = av_probe_input_buffer2(in.avio_.get(), &demuxer, nullptr, nullptr, 0, 0); r < 0 || !demuxer) {
    if (in.source_->failure) return std::unexpected(*in.source_->failure);
    return io_format_failure(not_container);
  }
  // An exact name match: content probed as MP3 while "ogg" was asked for fails with
  // `not_container`.
  if (std::strcmp(demuxer->name, container) != 0) return io_format_failure(not_container);
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return io_codec_failure(CodecError::other("avformat_alloc_context failed"));
  raw->pb = in.avio_.get();
  // Marks the I/O context as ours, so closing the demuxer does not free it; avio_ still owns it.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->interrupt_callback = AVIOInterruptCB{&FileSource::interrupt, in.source_.get()};
  const std::string what = std::string("could not read the file as ") + demuxer->long_name;
  // Frees the context on failure (our I/O context stays ours).
  if (const int r = avformat_open_input(&raw, nullptr, demuxer, nullptr); r < 0)
    return std::unexpected(in.failure(r, what.c_str()));
  // input_ takes the context only after a successful open, because avformat_open_input frees it on
  // failure.
  in.input_.reset(raw);
  if (const int r = avformat_find_stream_info(raw, nullptr); r < 0)
    return std::unexpected(in.failure(r, what.c_str()));
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* st = raw->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      in.stream_index_ = static_cast<int>(i);
      in.time_base_ = {st->time_base.num, st->time_base.den};
      // A negative rate becomes 0, which turns off the timestamp arithmetic in next_frame and
      // restart_at.
      in.sample_rate_ = static_cast<std::uint32_t>(std::max(st->codecpar->sample_rate, 0));
      return in;
    }
  }
  return io_format_failure("no audio stream found");
}

// flushed_ is set once send_next_packet found no more packets; avio_feof reports that the I/O
// context reached the end.
bool DemuxedInput::input_exhausted() const { return flushed_ || avio_feof(avio_.get()); }

Bytes DemuxedInput::extradata() const {
  const AVCodecParameters* par = input_->streams[stream_index_]->codecpar;
  if (!par->extradata || par->extradata_size <= 0) return {};
  return Bytes(par->extradata, par->extradata + par->extradata_size);
}

IoResult<bool> DemuxedInput::send_next_packet(AudioDecoder& decoder) {
  AVPacket* p = packet_.get();
  for (;;) {
    // End of file and a damaged rest of the file alike end the input; a
    // failure of our own reading (an OS error, the limit, an interruption)
    // is reported.
    if (av_read_frame(input_.get(), p) < 0) {
      // Otherwise a read error and a plain end look the same here, and both end the stream with
      // false.
      if (source_->failure) return std::unexpected(*source_->failure);
      return false;
    }
    // Packets of every other stream are dropped and do not reset the no-audio byte count.
    if (p->stream_index == stream_index_) break;
    av_packet_unref(p);
  }
  source_->since_audio = 0;
  CodecPacket cp;
  // The packet's bytes are copied, so the reused AVPacket can be unreferenced before the decoder
  // gets its copy.
  if (p->size > 0) cp.data.assign(p->data, p->data + p->size);
  if (p->pts != AV_NOPTS_VALUE) cp.pts = p->pts;
  if (p->duration > 0) cp.duration = p->duration;
  cp.time_base = time_base_;
  // Kept for decode_next, which cuts it from the frame this packet decodes to.
  end_trim_ = end_padding_of(*p);
  av_packet_unref(p);
  if (auto s = decoder.send_packet(std::move(cp)); !s) return io_codec_failure(std::move(s.error()));
  return true;
}

IoResult<std::optional<AudioFrame>> DemuxedInput::next_frame(AudioDecoder& decoder) {
  // A frame that seek() already decoded is handed out first, exactly once.
  if (ahead_) return std::exchange(ahead_, std::nullopt);
  for (;;) {
    auto frame = decode_next(decoder);
    // Errors, the end of the stream, and every frame when no seek is pending pass through
    // unchanged.
    if (!frame || !*frame || !seek_target_) return frame;
    AudioFrame& f = **frame;
    if (!decoded_at_) {
      // Frames before the first with a timestamp lie in the pre-roll.
      const auto pts = f.pts();
      if (!pts || sample_rate_ == 0) continue;
      const TimeBase tb = f.time_base();
      // Timestamp to samples, computed in 128 bits so the product cannot overflow: pts 1500 in
      // time base 1/1000 at 44100 Hz gives 1500 * 44100 / 1000 = 66150.
      const __int128 at = static_cast<__int128>(*pts) * sample_rate_ * tb.num / tb.den;
      // Negative timestamps, such as those of a pre-skip, count as sample 0.
      decoded_at_ = static_cast<std::uint64_t>(std::max<__int128>(at, 0));
      landed_late_ = *decoded_at_ > *seek_target_;
    }
    const std::uint64_t n = f.nb_samples();
    // Whole frames before the target only move the position. With decoded_at_ 1000, 960 samples
    // and target 2500, 1960 <= 2500, so the frame is skipped.
    if (*decoded_at_ + n <= *seek_target_) {
      *decoded_at_ += n;
      continue;
    }
    // Continuing that example: at 1960, 1960 + 960 > 2500, so 540 samples are dropped and 420
    // kept. A frame that landed late drops nothing.
    const std::uint64_t drop = *seek_target_ > *decoded_at_ ? *seek_target_ - *decoded_at_ : 0;
    if (drop > 0) f.keep_samples(static_cast<std::size_t>(drop), static_cast<std::size_t>(n - drop));
    // The cut is done, and later frames pass straight through.
    seek_target_.reset();
    return frame;
  }
}

IoStatus DemuxedInput::restart_at(AudioDecoder& decoder, std::uint64_t at, std::uint64_t target) {
  AVFormatContext* ctx = input_.get();
  const AVStream* st = ctx->streams[stream_index_];
  // Samples to the stream's time base; the start is where its first
  // timestamp is.
  std::int64_t ts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
  if (at > 0 && sample_rate_ > 0)
    ts += static_cast<std::int64_t>(static_cast<__int128>(at) * time_base_.den / (std::int64_t{sample_rate_} * time_base_.num));
  // The lowest allowed timestamp is the minimum and the highest is `ts`, so the demuxer lands at
  // or before `ts`, never after it.
  if (const int r = avformat_seek_file(ctx, stream_index_, std::numeric_limits<std::int64_t>::min(), ts, ts, 0); r < 0)
    return std::unexpected(failure(r, "could not seek in the file"));
  if (auto s = decoder.reset(); !s) return io_codec_failure(std::move(s.error()));
  // The decoder was reset, so the end-of-input flag, the pending trim, the no-audio count and the
  // seek bookkeeping all start afresh for the new position.
  flushed_ = false;
  end_trim_ = 0;
  source_->since_audio = 0;
  seek_target_ = target;
  decoded_at_.reset();
  landed_late_ = false;
  return {};
}

IoResult<std::uint64_t> DemuxedInput::seek(AudioDecoder& decoder, std::uint64_t target, std::uint64_t preroll) {
  // A frame kept from an earlier seek belongs to the old position.
  ahead_.reset();
  if (!avio_->seekable) return io_format_failure("cannot seek in a pipe or device");
  std::uint64_t back = preroll;
  for (;;) {
    // The restart point is clamped at 0: a preroll larger than the target starts from the
    // beginning.
    const std::uint64_t at = target > back ? target - back : 0;
    if (auto s = restart_at(decoder, at, target); !s) return std::unexpected(s.error());
    auto first = next_frame(decoder);
    if (!first) return std::unexpected(std::move(first.error()));
    // The demuxer's seek point lies after the target, or nothing after it
    // told where it was (a last page whose packets carry no timestamp):
    // further back.
    if (at > 0 && (landed_late_ || (!*first && !decoded_at_))) {
      // The step grows by doubling plus one second of samples: a preroll of 3840 at 48000 Hz goes
      // to 55680, then to 159360.
      back = 2 * back + sample_rate_;
      continue;
    }
    ahead_ = std::move(*first);
    if (ahead_) return target;
    // The stream ended before the target: it is where its samples ran out.
    return decoded_at_ ? std::min(*decoded_at_, target) : 0;
  }
}

IoResult<std::optional<AudioFrame>> DemuxedInput::decode_next(AudioDecoder& decoder) {
  for (;;) {
    auto frame = decoder.receive_frame();
    if (frame) {
      // Our decoders answer each packet at once, so this frame is the one
      // of the packet sent last.
      const std::size_t trim = std::exchange(end_trim_, 0);
      if (trim == 0) return std::optional<AudioFrame>(std::move(*frame));
      const std::size_t n = frame->nb_samples();
      // A frame made up only of padding is dropped, and decoding moves on.
      if (trim >= n) continue;
      // Keeps the first n - trim samples: 960 samples with a trim of 312 leave 648.
      frame->keep_samples(0, n - trim);
      return std::optional<AudioFrame>(std::move(*frame));
    }
    // The decoder's end after the flush means the stream has ended.
    if (frame.error().is_eof()) return std::optional<AudioFrame>{};
    if (!frame.error().is_again()) return io_codec_failure(std::move(frame.error()));
    if (flushed_) return std::optional<AudioFrame>{};  // a decoder that keeps asking after its end

    auto sent = send_next_packet(decoder);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent) continue;
    // With the input spent, the decoder gets its end-of-input packet once, and flushed_ stops any
    // further reading.
    flushed_ = true;
    if (auto s = decoder.send_packet(std::nullopt); !s) return io_codec_failure(std::move(s.error()));
  }
}

// The writing side of our own I/O under libavformat: the created output,
// libavformat's position in it (it seeks back to complete headers), and the
// failure that stopped writing, if any.
struct FileSink {
  // Lives on the heap, as FileSource does, so its address can serve as libavformat's opaque
  // pointer for the life of the I/O context.
  explicit FileSink(OutputFile f) : file(std::move(f)) {}

  OutputFile file;
  std::int64_t pos = 0;  // where the next write goes
  std::int64_t end = 0;  // bytes written
  std::optional<AudioIOError> failure;

  static int write(void* opaque, WriteBuffer buf, int size) {
    auto* self = static_cast<FileSink*>(opaque);
    if (self->failure) return AVERROR_EXIT;
    const auto n = static_cast<std::size_t>(size);
    // Appending goes through the buffer; rewriting a header goes in place.
    auto s = self->pos == self->end ? self->file.write_all(buf, n) : self->file.write_at(self->pos, buf, n);
    if (!s) {
      self->failure = std::move(s.error());
      return AVERROR_EXIT;
    }
    // end keeps the highest position written, so rewriting a header in place does not shorten the
    // file as seek() sees it.
    self->pos += size;
    self->end = std::max(self->end, self->pos);
    return size;
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FileSink*>(opaque);
    // The size is the count of bytes written so far, whatever the output can do.
    if (whence & AVSEEK_SIZE) return self->end;
    if (!self->file.seekable()) return AVERROR(ESPIPE);
    const int from = whence & ~AVSEEK_FORCE;
    // With end 1000, SEEK_SET 42 moves to 42, and a 34-byte write then goes to 42 and leaves pos
    // at 76. A later SEEK_END 0 returns to 1000 and to the append path.
    const std::int64_t base = from == SEEK_SET ? 0 : from == SEEK_CUR ? self->pos : self->end;
    // Past the end would leave a hole the append path cannot fill.
    if (base + offset < 0 || base + offset > self->end) return AVERROR(EINVAL);
    self->pos = base + offset;
    return self->pos;
  }
};

MuxedOutput::MuxedOutput() = default;
MuxedOutput::MuxedOutput(MuxedOutput&&) noexcept = default;
MuxedOutput& MuxedOutput::operator=(MuxedOutput&&) noexcept = default;
MuxedOutput::~MuxedOutput() {
  // Flushes the bytes libavformat still buffers into the FileSink. After finish() avio_ is null,
  // so nothing is flushed twice.
  if (avio_) avio_flush(avio_.get());
}

AudioIOError MuxedOutput::failure(int code, const char* what) const {
  return own_or_ffmpeg_failure(sink_ ? sink_->failure : std::nullopt, code, what);
}

IoResult<MuxedOutput> MuxedOutput::create(const AudioOutput& output, const char* container) {
  silence_ffmpeg_log();
  if (auto st = check_path(output.path()); !st) return std::unexpected(st.error());
  // Only the output's description is kept; the file is made later, in start().
  MuxedOutput m;
  m.output_spec_ = output;
  auto packet = alloc_packet();
  if (!packet) return io_codec_failure(std::move(packet.error()));
  m.packet_ = std::move(*packet);
  AVFormatContext* raw = nullptr;
  const int r = avformat_alloc_output_context2(&raw, nullptr, container, nullptr);
  // A null context without an error code is reported as a muxer that was not found.
  if (r < 0 || !raw) return ff_io_failure(r < 0 ? r : AVERROR_MUXER_NOT_FOUND, "could not set up the muxer");
  m.output_.reset(raw);
  return m;
}

bool MuxedOutput::wants_global_header() const { return (output_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

IoStatus MuxedOutput::start(const AVCodecContext& encoder) {
  AVFormatContext* out = output_.get();
  stream_ = avformat_new_stream(out, nullptr);
  if (!stream_) return io_codec_failure(CodecError::other("avformat_new_stream failed"));
  // avformat_write_header may change the stream's time base, so the encoder's base is kept apart
  // for write() to rescale from.
  stream_->time_base = encoder.time_base;
  codec_time_base_ = {encoder.time_base.num, encoder.time_base.den};
  if (const int e = avcodec_parameters_from_context(stream_->codecpar, &encoder); e < 0)
    return ff_io_failure(e, "avcodec_parameters_from_context failed");
  if (encoder.extradata && encoder.extradata_size > 0)
    header_extradata_.assign(encoder.extradata, encoder.extradata + encoder.extradata_size);

  auto file = OutputFile::create(*output_spec_);
  if (!file) return std::unexpected(std::move(file.error()));
  sink_ = std::make_unique<FileSink>(std::move(*file));
  auto io = custom_io(sink_.get(), nullptr, &FileSink::write, &FileSink::seek);
  if (!io) return std::unexpected(io.error());
  avio_ = std::move(*io);
  // A non-seekable output tells the muxer not to seek back to complete headers; FileSink::seek
  // would refuse it anyway.
  avio_->seekable = sink_->file.seekable() ? AVIO_SEEKABLE_NORMAL : 0;
  out->pb = avio_.get();
  out->flags |= AVFMT_FLAG_CUSTOM_IO;
  const std::string what =
      std::string("could not write the ") + (out->oformat->long_name ? out->oformat->long_name : "container") +
      " header";
  // The header goes through FileSink::write, so a write error of ours wins over FFmpeg's code.
  if (const int e = avformat_write_header(out, nullptr); e < 0) return std::unexpected(failure(e, what.c_str()));
  return {};
}

IoStatus MuxedOutput::write(const CodecPacket& packet, ByteSpan extradata) {
  const bool new_extradata =
      !extradata.empty() && !std::equal(extradata.begin(), extradata.end(), header_extradata_.begin(),
                                        header_extradata_.end());
  // A packet with no data carries nothing unless it also brings new configuration bytes.
  if (packet.data.empty() && !new_extradata) return {};  // nothing for the container
  // av_new_packet takes an int size.
  if (packet.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return io_format_failure("packet too large");
  AVPacket* p = packet_.get();
  // Clears anything the reused packet may still hold.
  av_packet_unref(p);
  if (const int e = av_new_packet(p, static_cast<int>(packet.data.size())); e < 0)
    return ff_io_failure(e, "av_new_packet failed");
  if (!packet.data.empty()) std::memcpy(p->data, packet.data.data(), packet.data.size());
  p->pts = packet.pts.value_or(AV_NOPTS_VALUE);
  p->dts = packet.dts.value_or(AV_NOPTS_VALUE);
  p->duration = packet.duration.value_or(0);
  if (new_extradata) {
    std::uint8_t* side = av_packet_new_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, extradata.size());
    if (!side) return ff_io_failure(AVERROR(ENOMEM), "av_packet_new_side_data failed");
    std::memcpy(side, extradata.data(), extradata.size());
    // Recorded, so the same bytes are not sent again with the next packet.
    header_extradata_.assign(extradata.begin(), extradata.end());
  }
  p->stream_index = stream_->index;
  // The packet's timestamps count in the encoder's time base, and the stream's base may differ
  // after the header was written.
  av_packet_rescale_ts(p, AVRational{codec_time_base_.num, codec_time_base_.den}, stream_->time_base);
  // Takes the packet's contents (leaves it blank) on success and failure.
  if (const int e = av_interleaved_write_frame(output_.get(), p); e < 0)
    return std::unexpected(failure(e, "could not write a packet"));
  return {};
}

IoStatus MuxedOutput::finish() {
  if (const int e = av_write_trailer(output_.get()); e < 0)
    return std::unexpected(failure(e, "could not write the trailer"));
  // The flush pushes the last buffered bytes into the FileSink before its failure flag is checked.
  avio_flush(avio_.get());
  // A write failure is reported even when av_write_trailer itself succeeded.
  if (sink_->failure) return std::unexpected(*sink_->failure);
  if (auto s = sink_->file.close(); !s) return s;
  // Released in the order the members' destruction would use; stream_ is nulled because it
  // belonged to the context.
  output_.reset();
  avio_.reset();
  sink_.reset();
  stream_ = nullptr;
  return {};
}

IoResult<std::unique_ptr<FfmpegEncoder>> MuxedFileWriter::open_muxed_encoder(
    IoResult<std::unique_ptr<FfmpegEncoder>> encoder, const AudioFormat& format) {
  // A failure to create the encoder passes through unchanged.
  if (!encoder) return encoder;
  auto muxer = MuxedOutput::create(output_, container_);
  if (!muxer) return std::unexpected(std::move(muxer.error()));
  (*encoder)->set_global_header(muxer->wants_global_header());
  if (auto st = (*encoder)->ensure_initialized(format); !st) return io_codec_failure(std::move(st.error()));
  // start() reads the initialised encoder's context, including its configuration bytes.
  if (auto st = muxer->start(*(*encoder)->context()); !st) return std::unexpected(std::move(st.error()));
  // muxer_ is set only once the encoder and the header are both in place.
  muxer_.emplace(std::move(*muxer));
  return encoder;
}

IoStatus MuxedFileWriter::write_packet(const CodecPacket& packet) {
  // FLAC's last packet brings the final STREAMINFO (length, MD5) along.
  return muxer_->write(packet, stream_->encoder().extradata_update());
}

IoStatus MuxedFileWriter::write_silent_packet() {
  FfmpegEncoder& encoder = stream_->encoder();
  auto frame = AudioFrame::new_alloc(*encoder.input_format(), stream_->frame_samples());
  if (!frame) return io_format_failure("failed to alloc padded frame");
  frame->set_pts(0);
  if (auto s = encoder.send_frame(&*frame); !s) return io_codec_failure(std::move(s.error()));
  auto packet = encoder.receive_packet();
  if (!packet) return io_codec_failure(std::move(packet.error()));
  // Only the encoder's priming: the stream ends before its first sample.
  const auto priming = static_cast<std::int64_t>(encoder.initial_padding());
  // Priming of 312 gives pts and dts of -312 and a duration of 312, so the packet ends at 0 and
  // the stream holds no sample.
  packet->pts = -priming;
  packet->dts = -priming;
  packet->duration = priming;
  return write_packet(*packet);
}

IoStatus MuxedFileWriter::write_frame(const AudioFrameView& frame) {
  if (finalized_) return io_codec_failure(CodecError::invalid_state("already finalized"));
  // Empty frames are ignored, so on their own they never create the file.
  if (frame.nb_samples() == 0) return {};
  if (!stream_)
    if (auto s = initialize(frame.format()); !s) return s;
  return stream_->write(frame, [this](const CodecPacket& p) { return write_packet(p); });
}

IoStatus MuxedFileWriter::finalize() {
  if (finalized_) return {};
  if (!stream_)
    if (auto s = initialize(configured_); !s) return s;
  // The silent packet is written only when no sample was encoded or buffered and the subclass asks
  // for one; every other stream is finished normally.
  if (stream_->samples_encoded() == 0 && stream_->buffered_samples() == 0 && empty_stream_needs_a_packet()) {
    if (auto s = write_silent_packet(); !s) return s;
  } else if (auto s = stream_->finish([this](const CodecPacket& p) { return write_packet(p); }); !s) {
    return s;
  }
  if (auto s = muxer_->finish(); !s) return s;
  stream_.reset();
  muxer_.reset();
  // finalized_ is set only after the encoder and the muxer both finished without error.
  finalized_ = true;
  return {};
}

}  // namespace kestrune::ffmpeg_backend
