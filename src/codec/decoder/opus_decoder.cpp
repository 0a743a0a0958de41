/*
 * FFmpeg's Opus decoder, used for the headers LibopusDecoder does not take. create() opens it with
 * the optional OpusHead, and the constructor keeps those bytes so reset() can reopen with them.
 */
#include "codec/decoder/opus_decoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegDecoderSpec kSpec{"opus(ffmpeg)", "opus", "FFmpeg Opus decoder not found",
                               "libopus"};
}  // namespace

OpusDecoder::OpusDecoder(OpenedDecoder opened, Bytes extradata)
    : FfmpegDecoder(kSpec, std::move(opened), std::move(extradata)) {}

CodecResult<std::unique_ptr<OpusDecoder>> OpusDecoder::create(std::optional<Bytes> opus_head) {
  Bytes extradata = opus_head.value_or(Bytes{});
  auto opened = open(kSpec, extradata);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(*opened), std::move(extradata)));
}

}  // namespace kestrune::ffmpeg_backend
