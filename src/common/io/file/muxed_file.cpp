/*
 * Wraps FFmpeg demuxing and muxing for file-backed codecs. DemuxedInput opens a file, picks its
 * first audio stream, and feeds that stream's packets to a decoder on demand, trimming the end
 * padding the container marks. MuxedOutput picks the container from the path and builds one stream
 * from an initialised encoder context. It writes the header, then interleaves packets, and finally
 * writes the trailer and closes the file. MuxedFileWriter ties an encoder to such an output,
 * routing each encoded packet together with any updated extradata into the container.
 */
#include "common/io/file/muxed_file.hpp"

#include <algorithm>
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
  // The skip-samples side data holds two little-endian 32-bit counts: samples to skip at the
  // start, then at the end, followed by two more bytes. Only the end count at offset 4 is used,
  // and shorter data counts as no padding.
  size_t size = 0;
  const std::uint8_t* side = av_packet_get_side_data(&p, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (!side || size < 10) return 0;
  return AV_RL32(side + 4);
}

}  // namespace

IoStatus check_path(const std::string& path) {
  // An embedded NUL would cut the path short once it is passed to FFmpeg as a C string, so such a
  // path is refused.
  if (path.find('\0') != std::string::npos) return io_format_failure("path contains NUL");
  return {};
}

IoResult<DemuxedInput> DemuxedInput::open(const std::string& path) {
  silence_ffmpeg_log();
  if (auto s = check_path(path); !s) return std::unexpected(s.error());
  DemuxedInput in;
  auto packet = alloc_packet();
  if (!packet) return io_codec_failure(std::move(packet.error()));
  in.packet_ = std::move(*packet);
  AVFormatContext* raw = nullptr;
  if (const int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr); r < 0) return ff_io_failure(r);
  in.input_.reset(raw);
  if (const int r = avformat_find_stream_info(raw, nullptr); r < 0) return ff_io_failure(r);
  // The first audio stream is used. Its time base is stamped on every packet passed on.
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    const AVStream* st = raw->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      in.stream_index_ = static_cast<int>(i);
      in.time_base_ = {st->time_base.num, st->time_base.den};
      return in;
    }
  }
  return io_format_failure("no audio stream found");
}

Bytes DemuxedInput::extradata() const {
  const AVCodecParameters* par = input_->streams[stream_index_]->codecpar;
  if (!par->extradata || par->extradata_size <= 0) return {};
  return Bytes(par->extradata, par->extradata + par->extradata_size);
}

IoResult<bool> DemuxedInput::send_next_packet(AudioDecoder& decoder) {
  AVPacket* p = packet_.get();
  for (;;) {
    if (av_read_frame(input_.get(), p) < 0) return false;  // end of file and read errors alike end the input
    // Packets of other streams are released and reading goes on.
    if (p->stream_index == stream_index_) break;
    av_packet_unref(p);
  }
  CodecPacket cp;
  // The payload is copied because the AVPacket is reused and unreferenced below.
  if (p->size > 0) cp.data.assign(p->data, p->data + p->size);
  if (p->pts != AV_NOPTS_VALUE) cp.pts = p->pts;
  if (p->duration > 0) cp.duration = p->duration;
  cp.time_base = time_base_;
  // This value is replaced on every packet, so it always describes the packet sent last. A packet
  // without the side data resets it to 0.
  end_trim_ = end_padding_of(*p);
  av_packet_unref(p);
  if (auto s = decoder.send_packet(std::move(cp)); !s) return io_codec_failure(std::move(s.error()));
  return true;
}

IoResult<std::optional<AudioFrame>> DemuxedInput::next_frame(AudioDecoder& decoder) {
  for (;;) {
    auto frame = decoder.receive_frame();
    if (frame) {
      // Our decoders answer each packet at once, so this frame is the one
      // of the packet sent last.
      const std::size_t trim = std::exchange(end_trim_, 0);
      if (trim == 0) return std::optional<AudioFrame>(std::move(*frame));
      const std::size_t n = frame->nb_samples();
      // If the padding covers the whole frame, the frame is dropped and the loop fetches the next
      // one. Otherwise, for example, a trim of 300 on a 1152-sample frame keeps the first 852
      // samples.
      if (trim >= n) continue;
      frame->keep_samples(0, n - trim);
      return std::optional<AudioFrame>(std::move(*frame));
    }
    if (frame.error().is_eof()) return std::optional<AudioFrame>{};
    if (!frame.error().is_again()) return io_codec_failure(std::move(frame.error()));
    if (flushed_) return std::optional<AudioFrame>{};  // a decoder that keeps asking after its end

    auto sent = send_next_packet(decoder);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent) continue;
    // The flag is set before the flush is sent. A decoder that asks again after it then ends the
    // input at the check above.
    flushed_ = true;
    if (auto s = decoder.send_packet(std::nullopt); !s) return io_codec_failure(std::move(s.error()));
  }
}

IoResult<MuxedOutput> MuxedOutput::create(const std::string& path) {
  silence_ffmpeg_log();
  if (auto st = check_path(path); !st) return std::unexpected(st.error());
  MuxedOutput m;
  auto packet = alloc_packet();
  if (!packet) return io_codec_failure(std::move(packet.error()));
  m.packet_ = std::move(*packet);
  AVFormatContext* raw = nullptr;
  // Both format arguments are null, so FFmpeg chooses the container from the path's extension.
  const int r = avformat_alloc_output_context2(&raw, nullptr, nullptr, path.c_str());
  if (r < 0) return ff_io_failure(r);
  // A success code that leaves no context is still reported as a failure.
  if (!raw) return ff_io_failure(-1);
  m.output_.reset(raw);
  return m;
}

bool MuxedOutput::wants_global_header() const { return (output_->oformat->flags & AVFMT_GLOBALHEADER) != 0; }

IoStatus MuxedOutput::start(const AVCodecContext& encoder) {
  AVFormatContext* out = output_.get();
  // The stream starts with the encoder's time base. avformat_write_header may change it, which is
  // why codec_time_base_ is kept separately for rescaling in write.
  stream_ = avformat_new_stream(out, nullptr);
  if (!stream_) return io_codec_failure(CodecError::other("avformat_new_stream failed"));
  stream_->time_base = encoder.time_base;
  codec_time_base_ = {encoder.time_base.num, encoder.time_base.den};
  if (const int e = avcodec_parameters_from_context(stream_->codecpar, &encoder); e < 0) return ff_io_failure(e);
  // The header's extradata is remembered so that write can tell when the encoder later brings a
  // different one.
  if (encoder.extradata && encoder.extradata_size > 0)
    header_extradata_.assign(encoder.extradata, encoder.extradata + encoder.extradata_size);
  // Formats flagged AVFMT_NOFILE handle their own I/O. All other formats need the file at the
  // stored URL opened for writing before the header goes out.
  if (!(out->oformat->flags & AVFMT_NOFILE))
    if (const int e = avio_open(&out->pb, out->url, AVIO_FLAG_WRITE); e < 0) return ff_io_failure(e);
  if (const int e = avformat_write_header(out, nullptr); e < 0) return ff_io_failure(e);
  return {};
}

IoStatus MuxedOutput::write(const CodecPacket& packet, ByteSpan extradata) {
  // Extradata counts as new only when it is non-empty and differs from what the container last
  // received, so an unchanged value is not attached to every packet.
  const bool new_extradata =
      !extradata.empty() && !std::equal(extradata.begin(), extradata.end(), header_extradata_.begin(),
                                        header_extradata_.end());
  // An empty packet is still written when it carries new extradata, because the side data needs a
  // packet to travel in.
  if (packet.data.empty() && !new_extradata) return {};  // nothing for the container
  if (packet.data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return io_format_failure("packet too large");
  AVPacket* p = packet_.get();
  // Clears whatever a previous write left in the reused packet.
  av_packet_unref(p);
  if (const int e = av_new_packet(p, static_cast<int>(packet.data.size())); e < 0) return ff_io_failure(e);
  if (!packet.data.empty()) std::memcpy(p->data, packet.data.data(), packet.data.size());
  p->pts = packet.pts.value_or(AV_NOPTS_VALUE);
  p->dts = packet.dts.value_or(AV_NOPTS_VALUE);
  p->duration = packet.duration.value_or(0);
  if (new_extradata) {
    std::uint8_t* side = av_packet_new_side_data(p, AV_PKT_DATA_NEW_EXTRADATA, extradata.size());
    if (!side) return ff_io_failure(AVERROR(ENOMEM));
    std::memcpy(side, extradata.data(), extradata.size());
    header_extradata_.assign(extradata.begin(), extradata.end());
  }
  p->stream_index = stream_->index;
  // Packet times arrive in the encoder's time base and are converted to the stream's, which may
  // differ after the header was written.
  av_packet_rescale_ts(p, AVRational{codec_time_base_.num, codec_time_base_.den}, stream_->time_base);
  // Takes the packet's contents (leaves it blank) on success and failure.
  if (const int e = av_interleaved_write_frame(output_.get(), p); e < 0) return ff_io_failure(e);
  return {};
}

IoStatus MuxedOutput::finish() {
  AVFormatContext* out = output_.get();
  // The trailer is written while the file is still open. The file is then closed only when this
  // code opened it, that is, for formats without AVFMT_NOFILE.
  if (const int e = av_write_trailer(out); e < 0) return ff_io_failure(e);
  if (out->pb && !(out->oformat->flags & AVFMT_NOFILE))
    if (const int e = avio_closep(&out->pb); e < 0) return ff_io_failure(e);
  // Both handles are cleared after closing, so neither refers to the freed context.
  output_.reset();
  stream_ = nullptr;
  return {};
}

IoResult<std::unique_ptr<FfmpegEncoder>> MuxedFileWriter::open_muxed_encoder(
    IoResult<std::unique_ptr<FfmpegEncoder>> encoder, const AudioFormat& format) {
  // An error from creating the encoder is passed through unchanged.
  if (!encoder) return encoder;
  auto muxer = MuxedOutput::create(path_);
  if (!muxer) return std::unexpected(std::move(muxer.error()));
  (*encoder)->set_global_header(muxer->wants_global_header());
  if (auto st = (*encoder)->ensure_initialized(format); !st) return io_codec_failure(std::move(st.error()));
  // The muxer reads the initialised encoder context, so it starts only after initialisation. It is
  // stored only once it has fully started.
  if (auto st = muxer->start(*(*encoder)->context()); !st) return std::unexpected(std::move(st.error()));
  muxer_.emplace(std::move(*muxer));
  return encoder;
}

IoStatus MuxedFileWriter::write_packet(const CodecPacket& packet) {
  // FLAC's last packet brings the final STREAMINFO (length, MD5) along.
  return muxer_->write(packet, stream_->encoder().extradata_update());
}

IoStatus MuxedFileWriter::write_frame(const AudioFrameView& frame) {
  // Writing after finalize is an invalid-state error, whereas a second finalize simply succeeds.
  if (finalized_) return io_codec_failure(CodecError::invalid_state("already finalized"));
  if (frame.nb_samples() == 0) return {};
  if (!stream_)
    if (auto s = initialize(frame); !s) return s;
  return stream_->write(frame, [this](const CodecPacket& p) { return write_packet(p); });
}

IoStatus MuxedFileWriter::finalize() {
  if (finalized_) return {};
  if (stream_) {
    // The encoder's remaining packets go into the container before its trailer is written.
    if (auto s = stream_->finish([this](const CodecPacket& p) { return write_packet(p); }); !s) return s;
    if (auto s = muxer_->finish(); !s) return s;
    stream_.reset();
    muxer_.reset();
  }
  // The writer is marked finalized even when no frame ever arrived. In that case no muxer was
  // created, so no file was opened.
  finalized_ = true;
  return {};
}

}  // namespace kestrune::ffmpeg_backend
