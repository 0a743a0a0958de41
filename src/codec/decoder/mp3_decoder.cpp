/*
 * MP3 decoding through the shared FFmpeg decoder body. It opens without configuration bytes, so
 * reset() also reopens without any, and create() constructs only after the open succeeds.
 */
#include "codec/decoder/mp3_decoder.hpp"

namespace kestrune::ffmpeg_backend {

namespace {
const FfmpegDecoderSpec kSpec{"mp3(ffmpeg)", "mp3", "FFmpeg MP3 decoder not found"};
}  // namespace

Mp3Decoder::Mp3Decoder(OpenedDecoder opened) : FfmpegDecoder(kSpec, std::move(opened)) {}

CodecResult<std::unique_ptr<Mp3Decoder>> Mp3Decoder::create() {
  auto ctx = open(kSpec, {});
  if (!ctx) return std::unexpected(ctx.error());
  return std::unique_ptr<Mp3Decoder>(new Mp3Decoder(std::move(*ctx)));
}

}  // namespace kestrune::ffmpeg_backend
