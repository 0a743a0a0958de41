#include "io/file/file_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {
AudioIOError last_os_error() { return AudioIOError::from_errno(errno ? errno : EIO); }
}  // namespace

IoStatus check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return io_format_failure("path contains NUL");
  return {};
}

IoResult<InputFile> InputFile::open(const std::string& path, InterruptCheck interrupted) {
  if (auto s = check_path(path); !s) return std::unexpected(s.error());
  InputFile in;
  in.interrupted_ = std::move(interrupted);
  int fd = -1;
  for (;;) {
    errno = 0;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    // Opening a pipe waits for its writer; a signal may end the wait.
    if (errno != EINTR || in.interrupted(true)) return std::unexpected(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(AudioIOError::from_errno(err));
  }
  if (S_ISREG(st.st_mode)) in.regular_size_ = static_cast<std::int64_t>(st.st_size);
  in.file_.reset(fdopen(fd, "rb"));
  if (!in.file_) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(AudioIOError::from_errno(err));
  }
  in.buffer_ = std::make_unique<char[]>(kFileBufferBytes);
  std::setvbuf(in.file_.get(), in.buffer_.get(), _IOFBF, kFileBufferBytes);
  return in;
}

IoStatus InputFile::read_exact(void* dst, std::size_t n) {
  auto got = read_some(dst, n);
  if (!got) return std::unexpected(got.error());
  if (*got != n) return std::unexpected(AudioIOError::short_read());
  return {};
}

IoResult<std::size_t> InputFile::read_into(Bytes& buf, std::size_t n) {
  constexpr std::size_t kFirstStep = 64 * 1024;
  std::size_t filled = 0;
  while (filled < n) {
    if (buf.size() <= filled) buf.resize(std::min(n, std::max(kFirstStep, 2 * filled)));
    const std::size_t want = std::min(n, buf.size()) - filled;
    auto got = read_some(buf.data() + filled, want);
    if (!got) return std::unexpected(got.error());
    filled += *got;
    if (*got < want) break;  // end of input
  }
  return filled;
}

IoResult<std::size_t> InputFile::read_some(void* dst, std::size_t n) {
  auto* p = static_cast<char*>(dst);
  std::size_t total = 0;
  while (total < n) {
    if (!regular_size_ && interrupted()) return std::unexpected(AudioIOError::from_errno(EINTR));
    errno = 0;
    const std::size_t got = std::fread(p + total, 1, n - total, file_.get());
    total += got;
    if (total == n || !std::ferror(file_.get())) break;  // done, or end of file
    // A signal interrupted a waiting read: go on unless told to stop.
    if (errno != EINTR) return std::unexpected(last_os_error());
    std::clearerr(file_.get());
    if (interrupted(true)) return std::unexpected(AudioIOError::from_errno(EINTR));
  }
  return total;
}

IoStatus InputFile::skip(std::uint64_t n) {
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
  if (!now && t < next_poll_) return false;
  next_poll_ = t + kInterruptPollInterval;
  return interrupted_();
}

IoStatus InputFile::seek(std::int64_t offset, int whence) {
  errno = 0;
  if (fseeko(file_.get(), static_cast<off_t>(offset), whence) != 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<std::int64_t> InputFile::tell() {
  errno = 0;
  const off_t pos = ftello(file_.get());
  if (pos < 0) return std::unexpected(last_os_error());
  return static_cast<std::int64_t>(pos);
}

IoResult<OutputFile> OutputFile::create(const std::string& path) {
  if (auto s = check_path(path); !s) return std::unexpected(s.error());
  errno = 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_os_error());
  OutputFile out;
  out.file_.reset(fdopen(fd, "wb"));
  if (!out.file_) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(AudioIOError::from_errno(err));
  }
  out.buffer_ = std::make_unique<char[]>(kFileBufferBytes);
  std::setvbuf(out.file_.get(), out.buffer_.get(), _IOFBF, kFileBufferBytes);
  return out;
}

IoStatus OutputFile::write_all(const void* src, std::size_t n) {
  errno = 0;
  if (std::fwrite(src, 1, n, file_.get()) != n)
    return std::unexpected(errno ? last_os_error() : AudioIOError::short_write());
  return {};
}

IoStatus OutputFile::flush() {
  errno = 0;
  if (std::fflush(file_.get()) != 0) return std::unexpected(last_os_error());
  return {};
}

IoStatus OutputFile::write_at(std::int64_t offset, const void* src, std::size_t n) {
  const int fd = fileno(file_.get());
  const auto* p = static_cast<const char*>(src);
  while (n > 0) {
    errno = 0;
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (w == 0) return std::unexpected(AudioIOError::short_write());
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return {};
}

namespace {
// "1 GiB", "64 KiB", "1000 bytes"
std::string size_text(std::size_t n) {
  if (n >= (1u << 30) && n % (1u << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (1u << 10) && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}
}  // namespace

IoResult<FileImage> read_whole_file(const std::string& path, std::size_t zero_padding, InterruptCheck interrupted,
                                    std::size_t limit) {
  auto in = InputFile::open(path, std::move(interrupted));
  if (!in) return std::unexpected(in.error());
  const std::string too_long =
      "input exceeds the " + size_text(limit) + " limit for files read whole (raw MP3 and AAC)";
  // A regular file's length sizes the one allocation; devices and pipes grow
  // the buffer as bytes arrive. Reading goes on until end of file either
  // way, so files that change while being read are handled too.
  std::size_t cap = 64 * 1024;
  if (const auto size = in->regular_size()) {
    if (static_cast<std::uint64_t>(*size) > limit) return std::unexpected(AudioIOError::format(too_long.c_str()));
    cap = static_cast<std::size_t>(*size) + 1;
  }
  FileImage img;
  for (;;) {
    img.bytes.resize(img.size + cap + zero_padding);
    auto got = in->read_some(img.bytes.data() + img.size, cap);
    if (!got) return std::unexpected(got.error());
    img.size += *got;
    if (*got < cap) break;
    if (img.size > limit) return std::unexpected(AudioIOError::format(too_long.c_str()));
    // Doubling, but never past one byte over the limit.
    cap = std::min(std::max(img.size, cap), limit + 1 - img.size);
  }
  img.bytes.resize(img.size + zero_padding);
  std::fill(img.bytes.begin() + static_cast<std::ptrdiff_t>(img.size), img.bytes.end(), 0);
  return img;
}

}  // namespace kestrune
