// Where a file writer puts its bytes until the file is complete. In the
// atomic mode the file is written under a hidden temporary name beside its
// target and renamed onto it once finished, so that a process killed while
// writing never leaves a truncated file under the target's name, and an
// existing target stays intact until then.
#pragma once

#include <string>

#include "io/io.hpp"

namespace kestrune {

enum class OutputMode {
  Atomic,  // temporary name, renamed onto the target by commit()
  Direct,  // the target itself, created or truncated at once
};

class OutputTarget {
 public:
  // Atomic applies to a target that is absent or a regular file (a
  // symbolic link is followed, so the link stays and its file is
  // replaced); anything else (a device, a pipe, a dangling link) is
  // written in place as with Direct. Nothing is created on disk here: the
  // writer creates write_path(). A path with a NUL is refused.
  static IoResult<OutputTarget> choose(const std::string& target, OutputMode mode);
  // For an output that is not a path (a file object): nothing to rename.
  static OutputTarget none() { return OutputTarget(); }

  OutputTarget(OutputTarget&& other) noexcept;
  OutputTarget& operator=(OutputTarget&& other) noexcept;
  OutputTarget(const OutputTarget&) = delete;
  OutputTarget& operator=(const OutputTarget&) = delete;
  // Discards what was not committed.
  ~OutputTarget();

  // The path the writer creates and writes.
  const std::string& write_path() const { return write_path_; }
  // Whether write_path() is a temporary name.
  bool is_temporary() const { return temporary_; }

  // Renames the written file onto the target, giving it the permission bits
  // of the file it replaces. Does nothing once done, when writing in place,
  // or when the writer created no file (a container writer given no frames).
  // After discard() it fails.
  IoStatus commit();
  // Removes the temporary file, unless it was committed. The writer must not
  // go on producing a file to commit (commit() fails from now on).
  void discard();

 private:
  OutputTarget() = default;

  std::string target_;
  std::string write_path_;
  bool temporary_ = false;
  bool committed_ = false;
  bool discarded_ = false;
};

// The hidden temporary name beside `target` for a given random number:
// ".<file name>.<16 hex digits>.part" in the target's directory (the file
// name shortened, at a UTF-8 boundary, so the result stays a valid name).
std::string temporary_name_for(const std::string& target, std::uint64_t random);

}  // namespace kestrune
