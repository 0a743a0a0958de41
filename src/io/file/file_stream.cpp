/*
 * Wraps byte sources and sinks in InputFile and OutputFile handles whose errors name the input or
 * output, and reads a whole input into memory. InputFile keeps a size only for seekable inputs.
 * That size decides whether skip() seeks or reads, and whether reads poll the interrupt check.
 * read_whole_file() grows one buffer until the input ends, bounded by a limit, and leaves zero
 * padding after the contents.
 */
#include "io/file/file_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

IoStatus check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return io_format_failure("path contains NUL");
  return {};
}

template <class T>
IoResult<T> InputFile::named(IoResult<T> r) const {
  // naming() attaches the input's name, so a failure reports which input it came from.
  if (!r) return std::unexpected(naming(std::move(r.error()), name_));
  return r;
}

IoResult<InputFile> InputFile::open(const AudioInput& input, InterruptCheck interrupted) {
  InputFile in;
  in.name_ = input.name();
  auto source = input.open(interrupted);
  if (!source) return std::unexpected(naming(std::move(source.error()), in.name_));
  in.source_ = std::move(*source);
  // A non-seekable source has no size, which later switches skip() to reading and read_some() to
  // polling.
  in.regular_size_ = in.source_->size();
  in.interrupted_ = std::move(interrupted);
  return in;
}

IoStatus InputFile::read_exact(void* dst, std::size_t n) {
  auto got = read_some(dst, n);
  if (!got) return std::unexpected(got.error());
  // Stopping before n bytes means the input ended early.
  if (*got != n) return std::unexpected(AudioIOError::short_read());
  return {};
}

IoResult<std::size_t> InputFile::read_into(Bytes& buf, std::size_t n) {
  constexpr std::size_t kFirstStep = 64 * 1024;
  std::size_t filled = 0;
  while (filled < n) {
    // Grows only when full, first to 64 KiB, then doubling, capped at n. For example, n = 200000
    // resizes to 65536, then 131072, then 200000. A larger buffer is used as it is.
    if (buf.size() <= filled) buf.resize(std::min(n, std::max(kFirstStep, 2 * filled)));
    const std::size_t want = std::min(n, buf.size()) - filled;
    auto got = read_some(buf.data() + filled, want);
    if (!got) return std::unexpected(got.error());
    filled += *got;
    // A read shorter than asked marks the end of the input.
    if (*got < want) break;  // end of input
  }
  return filled;
}

IoResult<std::size_t> InputFile::read_some(void* dst, std::size_t n) {
  // Only non-seekable inputs are polled; a stop reports EINTR under the input's name.
  if (!regular_size_ && interrupted())
    return std::unexpected(naming(AudioIOError::from_errno(EINTR), name_));
  return named(source_->read(dst, n));
}

IoStatus InputFile::skip(std::uint64_t n) {
  // Seekable inputs move relative to the current position without reading.
  if (regular_size_) return seek(static_cast<std::int64_t>(n), SEEK_CUR);
  char sink[4096];
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof sink));
    if (auto s = read_exact(sink, step); !s) return s;
    n -= step;
  }
  return {};
}

bool InputFile::interrupted(bool now) {
  if (!interrupted_) return false;
  const auto t = std::chrono::steady_clock::now();
  // next_poll_ starts at the clock's epoch, so the first call always asks.
  if (!now && t < next_poll_) return false;
  next_poll_ = t + kInterruptPollInterval;
  return interrupted_();
}

IoStatus InputFile::seek(std::int64_t offset, int whence) { return named(source_->seek(offset, whence)); }

IoResult<std::int64_t> InputFile::tell() { return named(source_->tell()); }

IoStatus OutputFile::named(IoStatus s) const {
  if (!s) return std::unexpected(naming(std::move(s.error()), name_));
  return s;
}

IoResult<OutputFile> OutputFile::create(const AudioOutput& output) {
  OutputFile out;
  out.name_ = output.name();
  auto sink = output.create();
  if (!sink) return std::unexpected(naming(std::move(sink.error()), out.name_));
  out.sink_ = std::move(*sink);
  return out;
}

IoStatus OutputFile::write_all(const void* src, std::size_t n) { return named(sink_->write(src, n)); }

IoStatus OutputFile::flush() { return named(sink_->flush()); }

IoStatus OutputFile::write_at(std::int64_t offset, const void* src, std::size_t n) {
  return named(sink_->write_at(offset, src, n));
}

IoStatus OutputFile::close() { return named(sink_->close()); }

namespace {
// "1 GiB", "64 KiB", "1000 bytes"
std::string size_text(std::size_t n) {
  // Picks the largest unit that divides n exactly. 1073741824 gives "1 GiB", while 1536 is no
  // whole KiB and gives "1536 bytes".
  if (n >= (1u << 30) && n % (1u << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (1u << 10) && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}
}  // namespace

IoResult<FileImage> read_whole_file(const AudioInput& input, std::size_t zero_padding, InterruptCheck interrupted,
                                    std::size_t limit) {
  auto in = InputFile::open(input, std::move(interrupted));
  if (!in) return std::unexpected(in.error());
  const std::string too_long =
      "input exceeds the " + size_text(limit) + " limit for files read whole (raw MP3 and AAC)";
  // A regular file's length sizes the one allocation; devices and pipes grow
  // the buffer as bytes arrive. Reading goes on until end of file either
  // way, so files that change while being read are handled too.
  std::size_t cap = 64 * 1024;
  if (const auto size = in->regular_size()) {
    // A regular file over the limit is refused before anything is read.
    if (static_cast<std::uint64_t>(*size) > limit) return std::unexpected(AudioIOError::format(too_long.c_str()));
    // One byte more than the size means a read of the whole file comes back short and ends the
    // loop at once. A file that grew fills cap and loops on.
    cap = static_cast<std::size_t>(*size) + 1;
  }
  FileImage img;
  for (;;) {
    // Room for zero_padding is kept past every read.
    img.bytes.resize(img.size + cap + zero_padding);
    auto got = in->read_some(img.bytes.data() + img.size, cap);
    if (!got) return std::unexpected(got.error());
    img.size += *got;
    if (*got < cap) break;
    // cap never lets size pass limit + 1, so a size over the limit is exactly one byte over,
    // enough to prove the input too long.
    if (img.size > limit) return std::unexpected(AudioIOError::format(too_long.c_str()));
    // Doubling, but never past one byte over the limit.
    cap = std::min(std::max(img.size, cap), limit + 1 - img.size);
  }
  img.bytes.resize(img.size + zero_padding);
  // Zeroes the padding after the contents, whatever the buffer held there.
  std::fill(img.bytes.begin() + static_cast<std::ptrdiff_t>(img.size), img.bytes.end(), 0);
  return img;
}

}  // namespace kestrune
