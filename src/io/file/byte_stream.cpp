/*
 * Implements the byte sources and sinks behind AudioInput and AudioOutput. A path opens as a stdio
 * FILE over a descriptor opened with O_CLOEXEC, buffered by a kFileBufferBytes block that the
 * object owns. Memory inputs read from a span kept alive by an owner pointer. AudioInput::open
 * chooses the path source or calls the opener, and AudioOutput::create calls the creator or
 * creates the path, so each call yields a new stream positioned at its start.
 */
#include "io/file/byte_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/file/file_stream.hpp"

namespace kestrune {

namespace {

// An errno of 0, left by a stdio call that failed without setting it, is reported as EIO, so an
// error never carries code 0.
AudioIOError last_os_error() { return AudioIOError::from_errno(errno ? errno : EIO); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// `fd` as a FILE buffered by `buffer` (kFileBufferBytes); fd is closed
// when that fails.
IoStatus adopt(int fd, const char* mode, FilePtr& file, char* buffer) {
  // On success the FILE owns fd and closes it along with itself. On failure fd is closed here
  // instead.
  file.reset(fdopen(fd, mode));
  if (!file) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(AudioIOError::from_errno(err));
  }
  // Runs before any I/O on the stream; the buffer must outlive the FILE.
  std::setvbuf(file.get(), buffer, _IOFBF, kFileBufferBytes);
  return {};
}

// An open file read through stdio's buffer.
class PathSource final : public ByteSource {
 public:
  static IoResult<ByteSourcePtr> open(const std::string& path, const InterruptCheck& interrupted) {
    if (auto s = check_path(path); !s) return std::unexpected(s.error());
    int fd = -1;
    for (;;) {
      errno = 0;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) break;
      // Opening a pipe waits for its writer; a signal may end the wait.
      if (errno != EINTR || (interrupted && interrupted())) return std::unexpected(last_os_error());
    }
    struct stat st {};
    // Directories are refused after opening, because a read-only open succeeds on them. st starts
    // zeroed, so a failed fstat is not taken for a directory and reports fstat's own errno.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return std::unexpected(AudioIOError::from_errno(err));
    }
    auto src = std::unique_ptr<PathSource>(new PathSource(interrupted));
    // Only regular files get a size; pipes and devices leave size_ empty, which marks the input as
    // a stream.
    if (S_ISREG(st.st_mode)) src->size_ = static_cast<std::int64_t>(st.st_size);
    // A failing adopt has already closed fd, and src is then destroyed with an empty file_.
    if (auto s = adopt(fd, "rb", src->file_, src->buffer_.get()); !s) return std::unexpected(s.error());
    return src;
  }

  IoResult<std::size_t> read(void* dst, std::size_t n) override {
    auto* p = static_cast<char*>(dst);
    std::size_t total = 0;
    while (total < n) {
      errno = 0;
      // fread can stop short with an error after some bytes. Those stay counted in total, and the
      // next pass reads only the remainder.
      total += std::fread(p + total, 1, n - total, file_.get());
      if (total == n || !std::ferror(file_.get())) break;  // done, or end of file
      // A signal interrupted a waiting read: go on unless told to stop.
      if (errno != EINTR) return std::unexpected(last_os_error());
      // Clearing the error flag lets the next fread proceed; otherwise ferror would stay set and
      // end the loop on the next pass.
      std::clearerr(file_.get());
      // An interrupt reports EINTR, and the bytes this call already read are not returned.
      if (interrupted_ && interrupted_()) return std::unexpected(AudioIOError::from_errno(EINTR));
    }
    return total;
  }

  IoStatus seek(std::int64_t offset, int whence) override {
    errno = 0;
    if (fseeko(file_.get(), static_cast<off_t>(offset), whence) != 0) return std::unexpected(last_os_error());
    return {};
  }

  IoResult<std::int64_t> tell() override {
    errno = 0;
    const off_t pos = ftello(file_.get());
    if (pos < 0) return std::unexpected(last_os_error());
    return static_cast<std::int64_t>(pos);
  }

  std::optional<std::int64_t> size() const override { return size_; }

 private:
  explicit PathSource(InterruptCheck interrupted)
      : buffer_(std::make_unique<char[]>(kFileBufferBytes)), interrupted_(std::move(interrupted)) {}

  // Declared first so it outlives the FILE that buffers into it.
  std::unique_ptr<char[]> buffer_;
  FilePtr file_;
  // Left empty for anything but a regular file.
  std::optional<std::int64_t> size_;
  InterruptCheck interrupted_;
};

// A created file written through stdio's buffer.
class PathSink final : public ByteSink {
 public:
  static IoResult<ByteSinkPtr> create(const std::string& path) {
    if (auto s = check_path(path); !s) return std::unexpected(s.error());
    int fd = -1;
    do {
      errno = 0;
      // The 0666 mode is reduced by the umask, and O_TRUNC empties an existing file.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    // EINTR is retried with no interrupt check, unlike PathSource::open.
    if (fd < 0) return std::unexpected(last_os_error());
    auto sink = std::unique_ptr<PathSink>(new PathSink());
    struct stat st {};
    // Only a regular file counts as seekable; a failed fstat gives false.
    sink->seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (auto s = adopt(fd, "wb", sink->file_, sink->buffer_.get()); !s) return std::unexpected(s.error());
    return sink;
  }

  IoStatus write(const void* src, std::size_t n) override {
    errno = 0;
    if (std::fwrite(src, 1, n, file_.get()) != n)
      return std::unexpected(errno ? last_os_error() : AudioIOError::short_write());
    return {};
  }

  IoStatus flush() override {
    errno = 0;
    if (std::fflush(file_.get()) != 0) return std::unexpected(last_os_error());
    return {};
  }

  bool seekable() const override { return seekable_; }

  IoStatus write_at(std::int64_t offset, const void* src, std::size_t n) override {
    // Flushing first puts pending appended bytes in the file before the overwrite, so a later
    // flush cannot land on top of it. pwrite leaves the descriptor's offset, and with it the
    // append position, unchanged.
    if (auto s = flush(); !s) return s;
    const int fd = fileno(file_.get());
    const auto* p = static_cast<const char*>(src);
    while (n > 0) {
      errno = 0;
      const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_os_error());
      }
      // A zero-byte write would loop forever, so it is reported as short.
      if (w == 0) return std::unexpected(AudioIOError::short_write());
      p += w;
      n -= static_cast<std::size_t>(w);
      offset += w;
    }
    return {};
  }

  IoStatus close() override {
    if (!file_) return {};
    errno = 0;
    // release leaves file_ empty, so a second close or the destructor does nothing; buffer_ lives
    // on until the sink is destroyed.
    const bool ok = std::fclose(file_.release()) == 0;
    // EINTR from fclose counts as success, since the FILE is gone either way.
    if (!ok && errno != EINTR) return std::unexpected(last_os_error());
    return {};
  }

 private:
  PathSink() : buffer_(std::make_unique<char[]>(kFileBufferBytes)) {}

  std::unique_ptr<char[]> buffer_;
  FilePtr file_;
  bool seekable_ = false;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(ByteSpan bytes, std::shared_ptr<const void> owner) : bytes_(bytes), owner_(std::move(owner)) {}

  IoResult<std::size_t> read(void* dst, std::size_t n) override {
    // pos_ never exceeds the size, so the subtraction cannot wrap; at the end k is 0 and the read
    // returns 0.
    const std::size_t k = std::min(n, bytes_.size() - pos_);
    if (k > 0) std::memcpy(dst, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  IoStatus seek(std::int64_t offset, int whence) override {
    // Any whence other than SEEK_SET or SEEK_CUR counts from the end.
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                                                                          : static_cast<std::int64_t>(bytes_.size());
    const std::int64_t to = base + offset;
    if (to < 0) return std::unexpected(AudioIOError::from_errno(EINVAL));
    // A position past the end is clamped to the end instead of being refused.
    pos_ = std::min(static_cast<std::size_t>(to), bytes_.size());
    return {};
  }

  IoResult<std::int64_t> tell() override { return static_cast<std::int64_t>(pos_); }
  std::optional<std::int64_t> size() const override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  ByteSpan bytes_;
  // Held only to keep the bytes alive.
  std::shared_ptr<const void> owner_;
  std::size_t pos_ = 0;
};

}  // namespace

ByteSourcePtr memory_source(ByteSpan bytes, std::shared_ptr<const void> owner) {
  return std::make_unique<MemorySource>(bytes, std::move(owner));
}

AudioInput AudioInput::from_opener(std::string name, Opener open) {
  AudioInput in;
  in.name_ = std::move(name);
  in.opener_ = std::move(open);
  return in;
}

AudioInput AudioInput::from_memory(std::string name, ByteSpan bytes, std::shared_ptr<const void> owner) {
  // The lambda holds copies of bytes and owner, so every open shares the owner and starts a new
  // source at offset 0.
  return from_opener(std::move(name), [bytes, owner]() -> IoResult<ByteSourcePtr> { return memory_source(bytes, owner); });
}

IoResult<ByteSourcePtr> AudioInput::open(const InterruptCheck& interrupted) const {
  if (is_path_) return PathSource::open(name_, interrupted);
  return opener_();
}

AudioOutput AudioOutput::path_named(std::string path, std::string name) {
  AudioOutput out(std::move(path));
  out.name_ = std::move(name);
  return out;
}

AudioOutput AudioOutput::from_creator(std::string name, Creator create) {
  AudioOutput out;
  out.name_ = std::move(name);
  out.creator_ = std::move(create);
  return out;
}

IoResult<ByteSinkPtr> AudioOutput::create() const {
  // A creator takes precedence; without one, path_ is created.
  if (creator_) return creator_();
  return PathSink::create(path_);
}

AudioIOError naming(AudioIOError e, const std::string& name) {
  // Only an Io error with no inner error and no path gets the name; every other error is returned
  // unchanged.
  if (e.kind == Error::Kind::Io && !e.inner && e.path.empty()) e.path = name;
  return e;
}

}  // namespace kestrune
