/*
 * FLAC decoding through the shared FFmpeg decoder body. create() opens FFmpeg's decoder with the
 * optional STREAMINFO bytes and passes the opened state to the constructor, which keeps those
 * bytes for reset().
 */
#include "codec/decoder/flac_decoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegDecoderSpec kSpec{"flac(ffmpeg)", "flac", "FFmpeg FLAC decoder not found"};
}  // namespace

FlacDecoder::FlacDecoder(OpenedDecoder opened, Bytes extradata)
    : FfmpegDecoder(kSpec, std::move(opened), std::move(extradata)) {}

// An absent STREAMINFO becomes empty bytes, so FFmpeg opens without configuration and reset()
// reopens the same way.
CodecResult<std::unique_ptr<FlacDecoder>> FlacDecoder::create(std::optional<Bytes> streaminfo) {
  Bytes extradata = streaminfo.value_or(Bytes{});
  auto opened = open(kSpec, extradata);
  if (!opened) return std::unexpected(opened.error());
  return std::unique_ptr<FlacDecoder>(new FlacDecoder(std::move(*opened), std::move(extradata)));
}

}  // namespace kestrune::ffmpeg_backend
