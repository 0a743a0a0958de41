#include "codec/decoder/ffmpeg_decoder.hpp"

#include <cstring>
#include <limits>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace kestrune::ffmpeg_backend {

CodecResult<CodecContextPtr> FfmpegDecoder::open_context(const FfmpegDecoderSpec& codec_info, ByteSpan extradata) {
  silence_ffmpeg_log();
  const AVCodec* codec = find_codec(codec_info.ffmpeg_names, CodecDirection::Decoder).codec;
  if (!codec) return std::unexpected(CodecError::unsupported(codec_info.not_found));
  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return std::unexpected(CodecError::other("avcodec_alloc_context3 failed"));
  // libopus gives 16-bit samples unless asked for floats (FFmpeg's own gives floats).
  if (std::strcmp(codec->name, "libopus") == 0) ctx->request_sample_fmt = AV_SAMPLE_FMT_FLT;
  if (!extradata.empty()) {
    if (extradata.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE))
      return std::unexpected(CodecError::invalid_data("extradata too large"));
    // FFmpeg reads up to AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes past the
    // end of configuration data.
    auto* block = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!block) return std::unexpected(CodecError::other("av_malloc for extradata failed"));
    std::memcpy(block, extradata.data(), extradata.size());
    ctx->extradata = block;  // owned (and freed) by the context from here on
    ctx->extradata_size = static_cast<int>(extradata.size());
  }
  if (const int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return std::unexpected(ff_failure(r, std::string("could not open the ") + codec_info.label + " decoder" +
                                             (extradata.empty() ? "" : " with its configuration bytes")));
  return ctx;
}

CodecResult<OpenedDecoder> FfmpegDecoder::open(const FfmpegDecoderSpec& codec_info, ByteSpan extradata) {
  auto ctx = open_context(codec_info, extradata);
  if (!ctx) return std::unexpected(ctx.error());
  auto frame = alloc_frame();
  if (!frame) return std::unexpected(frame.error());
  auto packet = alloc_packet();
  if (!packet) return std::unexpected(packet.error());
  return OpenedDecoder{std::move(*ctx), std::move(*frame), std::move(*packet)};
}

FfmpegDecoder::FfmpegDecoder(const FfmpegDecoderSpec& codec_info, OpenedDecoder opened, Bytes extradata)
    : spec_(codec_info),
      ctx_(std::move(opened.ctx)),
      frame_(std::move(opened.frame)),
      packet_(std::move(opened.packet)),
      extradata_(std::move(extradata)),
      packet_time_base_{ctx_->time_base.num, ctx_->time_base.den} {}

CodecStatus FfmpegDecoder::send_packet(std::optional<CodecPacket> packet) {
  if (flushed_) return std::unexpected(CodecError::invalid_state("already flushed"));
  used_ = true;
  if (!packet) {
    if (const int r = avcodec_send_packet(ctx_.get(), nullptr); r < 0)
      return std::unexpected(ff_error(r, std::string(spec_.label) + " could not finish decoding"));
    flushed_ = true;
    return {};
  }
  packet_time_base_ = packet->time_base;
  ctx_->pkt_timebase = AVRational{packet->time_base.num, packet->time_base.den};
  // An empty payload carries no audio (FFmpeg's FLAC encoder ends its
  // stream with one that only holds side data). FFmpeg would refuse it as an
  // invalid argument, or take a data-less one for the end of input.
  if (packet->data.empty()) return {};
  if (packet->data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - AV_INPUT_BUFFER_PADDING_SIZE))
    return std::unexpected(CodecError::invalid_data("packet too large"));
  AVPacket* p = packet_.get();
  av_packet_unref(p);  // FFmpeg took its own reference at the last send
  if (auto st = ff_check(av_new_packet(p, static_cast<int>(packet->data.size())), "av_new_packet failed"); !st)
    return st;
  std::memcpy(p->data, packet->data.data(), packet->data.size());
  p->pts = packet->pts.value_or(AV_NOPTS_VALUE);
  p->dts = packet->dts.value_or(AV_NOPTS_VALUE);
  p->duration = packet->duration.value_or(0);
  // Packet flags are this library's own and mean nothing to FFmpeg.
  if (const int r = avcodec_send_packet(ctx_.get(), p); r < 0)
    return std::unexpected(ff_error(r, std::string(spec_.label) + " could not decode the packet"));
  return {};
}

CodecResult<AudioFrame> FfmpegDecoder::receive_frame() {
  AVFrame* f = frame_.get();
  if (const int r = avcodec_receive_frame(ctx_.get(), f); r < 0)
    return std::unexpected(ff_error(r, std::string(spec_.label) + " could not decode"));
  // Audio decoders hand out each frame right after decoding it, so the
  // context holds that frame's rate. The frame's own field can be stale:
  // FFmpeg's MP3 decoder labels the first frame after a rate change with
  // the previous rate.
  if (ctx_->sample_rate > 0) f->sample_rate = ctx_->sample_rate;
  auto frame = frame_from_av(*f, packet_time_base_);
  av_frame_unref(f);  // give FFmpeg its buffers back before the caller works on ours
  if (!frame) return std::unexpected(frame.error());
  output_format_ = frame->format();
  return std::move(*frame);
}

CodecStatus FfmpegDecoder::reset() {
  flushed_ = false;
  output_format_.reset();
  if (!used_) return {};
  auto fresh = open_context(spec_, extradata_);
  if (!fresh) {
    // Keep a usable decoder: FFmpeg's flush is the next best start.
    avcodec_flush_buffers(ctx_.get());
    return std::unexpected(fresh.error());
  }
  ctx_ = std::move(*fresh);
  used_ = false;
  return {};
}

}  // namespace kestrune::ffmpeg_backend
