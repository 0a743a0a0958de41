// Buffered file handles with the library's I/O error texts over any input
// or output (a path, memory, a file object: byte_stream.hpp), shared by the
// formats that read and write files themselves (WAV, MP3, AAC ADTS) and by
// libavformat's I/O; the whole-file read of the raw MP3 and AAC readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "io/file/byte_stream.hpp"
#include "io/io.hpp"

namespace kestrune {

// Paths reach the system as C strings: one with an embedded NUL would name
// another file, so it is refused ("path contains NUL").
IoStatus check_path(const std::string& path);

class InputFile {
 public:
  // Refuses directories ("Is a directory"); devices and pipes are read as
  // streams. `interrupted` is asked when a signal cut a wait short (opening
  // a pipe with no writer yet, reading a silent one) and, at most every
  // kInterruptPollInterval, before reads of an input that is not seekable:
  // an endless device never waits, so it is asked as it runs on. Io errors
  // name the input.
  static IoResult<InputFile> open(const AudioInput& input, InterruptCheck interrupted = {});

  // Exactly n bytes; a short read is "failed to fill whole buffer".
  IoStatus read_exact(void* dst, std::size_t n);
  // Up to n bytes into the front of `buf` (fewer only at the end of the
  // input), which grows only as bytes arrive: a request far beyond the
  // input allocates no more than it holds. `buf` is never shrunk, so it
  // serves as a reused scratch buffer.
  IoResult<std::size_t> read_into(Bytes& buf, std::size_t n);
  // Up to n bytes; 0 at end of file. A read error is an Io error.
  IoResult<std::size_t> read_some(void* dst, std::size_t n);
  // Moves n bytes on: a seek in a seekable input, reading past them in a
  // stream. Running out of input is "failed to fill whole buffer".
  IoStatus skip(std::uint64_t n);
  IoStatus seek(std::int64_t offset, int whence);
  IoResult<std::int64_t> tell();
  // The length of a seekable input (a regular file, memory, a seekable
  // file object); none for devices and pipes.
  std::optional<std::int64_t> regular_size() const { return regular_size_; }
  // Whether the interrupt check says stop. Unless `now`, it is asked at most
  // every kInterruptPollInterval (asking may mean waiting for a lock).
  bool interrupted(bool now = false);
  const std::string& name() const { return name_; }

  static constexpr std::chrono::milliseconds kInterruptPollInterval{20};

 private:
  template <class T>
  IoResult<T> named(IoResult<T> r) const;

  ByteSourcePtr source_;
  std::string name_;
  std::optional<std::int64_t> regular_size_;
  InterruptCheck interrupted_;
  std::chrono::steady_clock::time_point next_poll_{};
};

class OutputFile {
 public:
  // Creates the output (a path: created or truncated, permission bits 0666
  // before the umask). Io errors name the output.
  static IoResult<OutputFile> create(const AudioOutput& output);

  IoStatus write_all(const void* src, std::size_t n);
  IoStatus flush();
  // Whether write_at() works: false for a pipe or a non-seekable file
  // object, where headers cannot be completed after the fact.
  bool seekable() const { return sink_->seekable(); }
  // Writes at an absolute offset without moving the append position
  // (buffered bytes are flushed first).
  IoStatus write_at(std::int64_t offset, const void* src, std::size_t n);
  // Flushes and closes; reports what closing reports.
  IoStatus close();
  const std::string& name() const { return name_; }

 private:
  IoStatus named(IoStatus s) const;

  ByteSinkPtr sink_;
  std::string name_;
};

inline constexpr std::size_t kFileBufferBytes = 8192;

// The raw MP3 and AAC readers hold their whole input in memory; an input
// longer than this (1 GiB, some 18 hours of 128 kbit/s audio) is refused,
// also when it never ends (/dev/zero).
inline constexpr std::size_t kMaxWholeFileBytes = std::size_t{1} << 30;

// The whole file, followed by `zero_padding` zero bytes that are not part of
// the contents (parsers that read a little past the end need them).
struct FileImage {
  Bytes bytes;
  std::size_t size = 0;  // length of the contents
};
// Memory grows with the bytes actually read; past `limit` bytes the read
// fails with a format error naming the limit.
IoResult<FileImage> read_whole_file(const AudioInput& input, std::size_t zero_padding = 0,
                                    InterruptCheck interrupted = {}, std::size_t limit = kMaxWholeFileBytes);

}  // namespace kestrune
