// Where the bytes of a file come from and go to. A reader reads an
// `AudioInput` and a writer writes an `AudioOutput`: a path in the file
// system, bytes in memory, or any other byte source or sink that an upper
// layer implements (the Python layer's file objects). The buffered
// `InputFile`/`OutputFile` (file_stream.hpp) work over these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/io.hpp"

namespace kestrune {

// A readable byte stream. One owner at a time, like the reader using it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into dst; fewer only at the end of the input, 0 there.
  virtual IoResult<std::size_t> read(void* dst, std::size_t n) = 0;
  // whence: SEEK_SET, SEEK_CUR or SEEK_END. Fails for a stream.
  virtual IoStatus seek(std::int64_t offset, int whence) = 0;
  virtual IoResult<std::int64_t> tell() = 0;
  // The length of a seekable input; none for a stream (a pipe, a device).
  virtual std::optional<std::int64_t> size() const = 0;
};

// A writable byte stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All n bytes, or an error.
  virtual IoStatus write(const void* src, std::size_t n) = 0;
  virtual IoStatus flush() = 0;
  // Whether write_at() works (a regular file, a seekable file object).
  virtual bool seekable() const = 0;
  // Overwrites bytes already written, at an offset from the start, without
  // moving the append position. Fails when not seekable.
  virtual IoStatus write_at(std::int64_t offset, const void* src, std::size_t n) = 0;
  // Flushes and releases the sink; what a late failure (a full disk seen
  // only by close()) reports.
  virtual IoStatus close() = 0;
};

using ByteSourcePtr = std::unique_ptr<ByteSource>;
using ByteSinkPtr = std::unique_ptr<ByteSink>;

// The input of a reader: a path, bytes in memory, or a source that the
// opener starts anew at its beginning for each pass (format detection, the
// header probe and the reader each open it once).
class AudioInput {
 public:
  using Opener = std::function<IoResult<ByteSourcePtr>()>;

  AudioInput(std::string path) : name_(std::move(path)), is_path_(true) {}  // NOLINT: a path is an input
  AudioInput(const char* path) : AudioInput(std::string(path)) {}           // NOLINT
  // `name` says what it is in messages; its extension may tell the format.
  static AudioInput from_opener(std::string name, Opener open);
  // Bytes kept alive by `owner` (never written while the input is used).
  static AudioInput from_memory(std::string name, ByteSpan bytes, std::shared_ptr<const void> owner);

  // The path, or the name of another input.
  const std::string& name() const { return name_; }
  bool is_path() const { return is_path_; }
  // A path opens the file (directories refused; `interrupted` asked while
  // a device or pipe waits); other inputs start at their beginning.
  IoResult<ByteSourcePtr> open(const InterruptCheck& interrupted = {}) const;

 private:
  AudioInput() = default;
  std::string name_;
  bool is_path_ = false;
  Opener opener_;
};

// The output of a writer: a path (created or truncated, permission bits
// 0666 before the umask) or a sink made by `create`. `name` is what
// messages say: for the temporary file of an atomic write, the target.
class AudioOutput {
 public:
  using Creator = std::function<IoResult<ByteSinkPtr>()>;

  AudioOutput(std::string path) : name_(path), path_(std::move(path)) {}  // NOLINT: a path is an output
  AudioOutput(const char* path) : AudioOutput(std::string(path)) {}      // NOLINT
  static AudioOutput path_named(std::string path, std::string name);
  static AudioOutput from_creator(std::string name, Creator create);

  const std::string& name() const { return name_; }
  bool is_path() const { return !creator_; }
  // The path created; empty for another sink.
  const std::string& path() const { return path_; }
  IoResult<ByteSinkPtr> create() const;

 private:
  AudioOutput() = default;
  std::string name_;
  std::string path_;
  Creator creator_;
};

// A seekable source over bytes kept alive by `owner`.
ByteSourcePtr memory_source(ByteSpan bytes, std::shared_ptr<const void> owner);

// An Io error naming its input or output, unless it names one already.
AudioIOError naming(AudioIOError e, const std::string& name);

}  // namespace kestrune
