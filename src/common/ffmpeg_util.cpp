/*
 * Turns FFmpeg integer error codes into CodecError values and provides the deleters and allocators
 * behind the smart pointers to FFmpeg objects. av_strerror text is cut at its first NUL and
 * repaired to valid UTF-8 before use. AVERROR_EOF and EAGAIN map to the eof and again kinds, so
 * callers can tell end of stream and try-again apart from failures; every other code becomes Other
 * with a message. silence_ffmpeg_log sets FFmpeg's process-wide log level once.
 */
#include "common/ffmpeg_util.hpp"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace kestrune::ffmpeg_backend {

namespace {
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string sanitize_utf8(const char* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4,
    // and anything else (a stray continuation byte or 0xF8 and above) gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Lead bytes 0xC0 and 0xC1 are refused because they only begin overlong two-byte forms.
    // Example: "\xC3\xA9" is kept, while "\xC0\x80" becomes two U+FFFD.
    bool ok = len > 0 && (len == 1 || c >= 0xC2);
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok) {
      out.append(s + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the byte after a bad lead is examined afresh.
      ++i;
    }
  }
  return out;
}
}  // namespace

std::string ff_err_to_string(int code) {
  char buf[256];
  // Zeroing first guarantees a NUL even if av_strerror writes nothing.
  std::memset(buf, 0, sizeof buf);
  av_strerror(code, buf, sizeof buf);
  const void* nul = std::memchr(buf, 0, sizeof buf);
  // Without a NUL in the buffer the text is not used and the numeric code is reported instead.
  if (!nul) return "ffmpeg error " + std::to_string(code);
  return sanitize_utf8(buf, static_cast<const char*>(nul) - buf);
}

CodecError ff_error(int code) {
  if (code == AVERROR_EOF) return CodecError::eof();
  if (code == AVERROR(EAGAIN)) return CodecError::again();
  return CodecError::other(ff_err_to_string(code));
}

CodecStatus ff_check(int code) {
  if (code >= 0) return {};
  return std::unexpected(ff_error(code));
}

std::string ff_describe(int code) {
  const std::string text = ff_err_to_string(code);
  // The text for EPERM, and any text starting "Error number ", are replaced by a message carrying
  // the numeric code.
  if (code == AVERROR(EPERM) || text.starts_with("Error number ")) return "FFmpeg error code " + std::to_string(code);
  return text;
}

CodecError ff_failure(int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += ff_describe(code);
  return CodecError::other(std::move(message));
}

// Same EOF and EAGAIN mapping as the one-argument form, but other failures become "<what>:
// <description>" through ff_failure.
CodecError ff_error(int code, std::string_view what) {
  if (code == AVERROR_EOF) return CodecError::eof();
  if (code == AVERROR(EAGAIN)) return CodecError::again();
  return ff_failure(code, what);
}

CodecStatus ff_check(int code, std::string_view what) {
  if (code >= 0) return {};
  return std::unexpected(ff_error(code, what));
}

void silence_ffmpeg_log() {
  static std::once_flag once;
  // call_once makes concurrent first calls set the level just once.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

void CodecContextDeleter::operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
void FrameDeleter::operator()(AVFrame* p) const { av_frame_free(&p); }
void PacketDeleter::operator()(AVPacket* p) const { av_packet_free(&p); }
void ParserDeleter::operator()(AVCodecParserContext* p) const { av_parser_close(p); }
void SwrDeleter::operator()(SwrContext* p) const { swr_free(&p); }
void InputFormatDeleter::operator()(AVFormatContext* p) const { avformat_close_input(&p); }
void OutputFormatDeleter::operator()(AVFormatContext* p) const {
  // pb is closed only when the muxer opened its own I/O: not for AVFMT_NOFILE formats, and not
  // with AVFMT_FLAG_CUSTOM_IO, whose context is left to whoever supplied it.
  if (p->pb && !(p->oformat->flags & AVFMT_NOFILE) && !(p->flags & AVFMT_FLAG_CUSTOM_IO)) avio_closep(&p->pb);
  avformat_free_context(p);
}
void AvioContextDeleter::operator()(AVIOContext* p) const {
  av_freep(&p->buffer);  // FFmpeg may have replaced the buffer it was given
  avio_context_free(&p);
}

CodecResult<FramePtr> alloc_frame() {
  // A null result from the allocator becomes an Other error, so a returned FramePtr is never null.
  FramePtr f(av_frame_alloc());
  if (!f) return std::unexpected(CodecError::other("av_frame_alloc failed"));
  return f;
}

CodecResult<PacketPtr> alloc_packet() {
  PacketPtr p(av_packet_alloc());
  if (!p) return std::unexpected(CodecError::other("av_packet_alloc failed"));
  return p;
}

}  // namespace kestrune::ffmpeg_backend
