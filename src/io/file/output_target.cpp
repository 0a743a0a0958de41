#include "io/file/output_target.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "io/file/file_stream.hpp"

namespace kestrune {

namespace {

// Leaves room for the dot, the random part and ".part" within NAME_MAX.
constexpr std::size_t kMaxNameBytesKept = 200;

std::uint64_t random_u64() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

// The file that a symbolic link leads to, when it exists.
std::optional<std::string> resolved(const std::string& link) {
  char* real = ::realpath(link.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

}  // namespace

std::string temporary_name_for(const std::string& target, std::uint64_t random) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.size() > kMaxNameBytesKept) {
    std::size_t cut = kMaxNameBytesKept;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    name.resize(cut);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return dir + "." + name + "." + hex + ".part";
}

IoResult<OutputTarget> OutputTarget::choose(const std::string& target, OutputMode mode) {
  if (auto s = check_path(target); !s) return std::unexpected(s.error());
  OutputTarget out;
  out.target_ = target;
  out.write_path_ = target;
  if (mode == OutputMode::Direct) return out;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // Absent: written beside it. Other failures (a missing directory, no
    // permission) are left to the writer's own open, which reports them.
    if (errno != ENOENT) return out;
  } else if (S_ISLNK(st.st_mode)) {
    auto real = resolved(target);
    if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
    out.target_ = *real;
  } else if (!S_ISREG(st.st_mode)) {
    return out;  // a device or pipe is not replaced; a directory fails to open
  }
  out.write_path_ = temporary_name_for(out.target_, random_u64());
  out.temporary_ = true;
  return out;
}

OutputTarget::OutputTarget(OutputTarget&& other) noexcept
    : target_(std::move(other.target_)),
      write_path_(std::move(other.write_path_)),
      temporary_(std::exchange(other.temporary_, false)),
      committed_(other.committed_),
      discarded_(other.discarded_) {}

OutputTarget& OutputTarget::operator=(OutputTarget&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    write_path_ = std::move(other.write_path_);
    temporary_ = std::exchange(other.temporary_, false);
    committed_ = other.committed_;
    discarded_ = other.discarded_;
  }
  return *this;
}

OutputTarget::~OutputTarget() { discard(); }

IoStatus OutputTarget::commit() {
  if (!temporary_ || committed_) return {};
  if (discarded_) return std::unexpected(AudioIOError::io("the unfinished file was removed after a failed finalize"));
  struct stat replaced {};
  if (::stat(target_.c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode))
    ::chmod(write_path_.c_str(), replaced.st_mode & 07777);  // best effort, as a truncating open keeps them
  if (::rename(write_path_.c_str(), target_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(naming(AudioIOError::from_errno(errno), target_));
  committed_ = true;
  return {};
}

void OutputTarget::discard() {
  if (!temporary_ || committed_ || discarded_) return;
  ::unlink(write_path_.c_str());  // absent when the writer never created it
  discarded_ = true;
}

}  // namespace kestrune
