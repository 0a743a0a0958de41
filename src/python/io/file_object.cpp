#include "python/io/file_object.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "python/base/errors.hpp"
#include "python/binding.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace {

// Bytes moved per call into Python: small header reads are served from it.
constexpr std::size_t kChunkBytes = 64 * 1024;

AudioIOError exiting() { return AudioIOError::io("the interpreter is exiting"); }

// Runs `f` (which calls the file object) with the lock held; an exception
// it raises becomes the Io error that carries it.
template <class T, class F>
IoResult<T> call_python(F&& f) {
  auto r = with_gil([&]() -> IoResult<T> {
    try {
      return f();
    } catch (py::error_already_set& e) {
      return std::unexpected(file_object_err(e));
    }
  });
  if (!r) return std::unexpected(exiting());
  return std::move(*r);
}

// What messages call an object: its `name` when it is a str (an open
// file's path, whose extension may tell the format), else "<TypeName>".
std::string object_name(py::handle obj) {
  py::object name = py::getattr(obj, "name", py::none());
  if (py::isinstance<py::str>(name)) return name.cast<std::string>();
  return "<" + type_name(obj) + ">";
}

bool says_seekable(py::handle obj) {
  if (!py::hasattr(obj, "seek") || !py::hasattr(obj, "tell")) return false;
  if (!py::hasattr(obj, "seekable")) return true;
  return obj.attr("seekable")().cast<bool>();
}

// One file object, shared by the sources opened on it (one per pass over
// the input): each seeks to its own position before it reads, so a probe
// may run while a reader is open.
struct SourceObject {
  PyRef obj;
  std::int64_t origin = 0;            // the object's position when given: our 0
  std::int64_t size = 0;              // bytes from the origin to the end
  std::optional<std::int64_t> at;     // where the object is now (from the origin), when known
  bool readinto = false;              // has readinto (no bytes object per call)
};

class FileObjectSource final : public ByteSource {
 public:
  explicit FileObjectSource(std::shared_ptr<SourceObject> shared) : shared_(std::move(shared)) {}

  IoResult<std::size_t> read(void* dst, std::size_t n) override {
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t done = 0;
    while (done < n) {
      if (buffered_ == 0) {
        if (n - done >= kChunkBytes) {  // large reads go straight into the destination
          auto got = fill(out + done, n - done);
          if (!got) return got;
          done += *got;
          break;
        }
        buffer_.resize(kChunkBytes);
        auto got = fill(buffer_.data(), kChunkBytes);
        if (!got) return got;
        start_ = 0;
        buffered_ = *got;
        if (buffered_ == 0) break;  // end of input
      }
      const std::size_t k = std::min(buffered_, n - done);
      std::memcpy(out + done, buffer_.data() + start_, k);
      start_ += k;
      buffered_ -= k;
      done += k;
    }
    return done;
  }

  IoStatus seek(std::int64_t offset, int whence) override {
    const std::int64_t now = pos_ - static_cast<std::int64_t>(buffered_);
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? now : shared_->size;
    if (base + offset < 0) return std::unexpected(AudioIOError::from_errno(EINVAL));
    pos_ = base + offset;
    buffered_ = 0;
    return {};
  }

  IoResult<std::int64_t> tell() override { return pos_ - static_cast<std::int64_t>(buffered_); }
  std::optional<std::int64_t> size() const override { return shared_->size; }

 private:
  // Up to n bytes from pos_, fewer only at the end.
  IoResult<std::size_t> fill(std::uint8_t* dst, std::size_t n) {
    auto got = call_python<std::size_t>([&]() -> IoResult<std::size_t> {
      SourceObject& s = *shared_;
      py::handle obj = s.obj.get();
      if (s.at != pos_) {
        s.at.reset();
        obj.attr("seek")(s.origin + pos_);
        s.at = pos_;
      }
      std::size_t total = 0;
      while (total < n) {
        const std::size_t want = n - total;
        std::size_t got = 0;
        if (s.readinto) {
          py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
              reinterpret_cast<char*>(dst + total), static_cast<Py_ssize_t>(want), PyBUF_WRITE));
          if (!view) throw py::error_already_set();
          py::object r = obj.attr("readinto")(view);
          view.attr("release")();  // the object must not keep our buffer
          if (r.is_none()) return std::unexpected(AudioIOError::io("readinto() returned None (a non-blocking file?)"));
          got = r.cast<std::size_t>();
        } else {
          py::object r = obj.attr("read")(want);
          if (!PyBytes_Check(r.ptr()))
            return std::unexpected(AudioIOError::io("read() returned " + type_name(r) + ", not bytes"));
          got = std::min(static_cast<std::size_t>(PyBytes_GET_SIZE(r.ptr())), want + 1);
          if (got <= want) std::memcpy(dst + total, PyBytes_AS_STRING(r.ptr()), got);
        }
        if (got > want) return std::unexpected(AudioIOError::io("the file object returned more bytes than asked for"));
        if (got == 0) break;
        total += got;
        s.at = *s.at + static_cast<std::int64_t>(got);
      }
      return total;
    });
    if (got) pos_ += static_cast<std::int64_t>(*got);
    return got;
  }

  std::shared_ptr<SourceObject> shared_;
  std::int64_t pos_ = 0;  // the object's position after the buffered bytes
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t buffered_ = 0;
};

// Writes are gathered and handed to the object's write() a chunk at a time.
class FileObjectSink final : public ByteSink {
 public:
  FileObjectSink(PyRef obj, std::int64_t origin, bool seekable)
      : obj_(std::move(obj)), origin_(origin), seekable_(seekable) {
    pending_.reserve(kChunkBytes);
  }
  // What was gathered still goes out, as a file's buffer does when closed.
  ~FileObjectSink() override { (void)flush(); }

  IoStatus write(const void* src, std::size_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(src);
    if (pending_.size() + n > kChunkBytes)
      if (auto s = flush(); !s) return s;
    if (n >= kChunkBytes) return write_through(p, n);
    pending_.insert(pending_.end(), p, p + n);
    return {};
  }

  IoStatus flush() override {
    if (pending_.empty()) return {};
    auto s = write_through(pending_.data(), pending_.size());
    pending_.clear();
    return s;
  }

  bool seekable() const override { return seekable_; }

  IoStatus write_at(std::int64_t offset, const void* src, std::size_t n) override {
    if (!seekable_) return std::unexpected(AudioIOError::from_errno(ESPIPE));
    if (auto s = flush(); !s) return s;
    return call_python<void>([&]() -> IoStatus {
      obj_.get().attr("seek")(origin_ + offset);
      auto s = write_all(static_cast<const std::uint8_t*>(src), n);
      obj_.get().attr("seek")(origin_ + end_);
      return s;
    });
  }

  IoStatus close() override {
    if (auto s = flush(); !s) return s;
    return call_python<void>([&]() -> IoStatus {
      if (py::hasattr(obj_.get(), "flush")) obj_.get().attr("flush")();
      return {};
    });
  }

 private:
  IoStatus write_through(const std::uint8_t* p, std::size_t n) {
    auto s = call_python<void>([&] { return write_all(p, n); });
    if (s) end_ += static_cast<std::int64_t>(n);
    return s;
  }

  // Lock held. A raw file may take fewer bytes per call.
  IoStatus write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
          reinterpret_cast<char*>(const_cast<std::uint8_t*>(p)), static_cast<Py_ssize_t>(n), PyBUF_READ));
      if (!view) throw py::error_already_set();
      py::object r = obj_.get().attr("write")(view);
      view.attr("release")();  // the object must not keep our buffer
      if (r.is_none()) return std::unexpected(AudioIOError::io("write() returned None (a non-blocking file?)"));
      const auto took = r.cast<std::size_t>();
      if (took == 0 || took > n) return std::unexpected(AudioIOError::short_write());
      p += took;
      n -= took;
    }
    return {};
  }

  PyRef obj_;
  std::int64_t origin_;
  bool seekable_;
  std::int64_t end_ = 0;  // bytes handed to the object
  Bytes pending_;
};

bool is_text_file(py::handle obj) {
  return py::isinstance(obj, py::module_::import("io").attr("TextIOBase"));
}

[[noreturn]] void raise_file_type(const char* arg, py::handle file, const char* expected) {
  raise_arg_type(arg, expected, file);
}

}  // namespace

AudioInput input_arg(py::handle file, const char* arg) {
  if (PyBytes_Check(file.ptr())) {
    const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(file.ptr())),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(file.ptr())));
    auto owner = std::make_shared<PyRef>(py::reinterpret_borrow<py::object>(file));
    return AudioInput::from_memory("<bytes>", bytes, owner);
  }
  if (PyByteArray_Check(file.ptr()) || PyMemoryView_Check(file.ptr())) {
    auto copy = std::make_shared<Bytes>(*bytes_from(file));
    return AudioInput::from_memory("<" + type_name(file) + ">", ByteSpan(*copy), copy);
  }
  if (PyUnicode_Check(file.ptr()) || py::hasattr(file, "__fspath__")) return AudioInput(detail::path_arg(file, arg).value);
  if (!py::hasattr(file, "read"))
    raise_file_type(arg, file, "a path, bytes-like contents or a binary file object");
  if (is_text_file(file)) throw py::type_error(std::string("argument '") + arg + "' must be a binary file object "
                                               "(opened with \"rb\"), not a text file");
  if (!says_seekable(file))
    throw py::value_error(std::string("argument '") + arg +
                          "': the file object cannot seek (seekable() is False); read it into bytes first");
  auto shared = std::make_shared<SourceObject>();
  py::handle obj = file;
  shared->origin = obj.attr("tell")().cast<std::int64_t>();
  const auto end = obj.attr("seek")(0, SEEK_END).cast<std::int64_t>();
  obj.attr("seek")(shared->origin);
  shared->size = std::max<std::int64_t>(end - shared->origin, 0);
  shared->at = 0;
  shared->readinto = py::hasattr(obj, "readinto");
  shared->obj = PyRef(py::reinterpret_borrow<py::object>(file));
  return AudioInput::from_opener(object_name(file), [shared]() -> IoResult<ByteSourcePtr> {
    return std::make_unique<FileObjectSource>(shared);
  });
}

AudioOutput output_arg(py::handle file, const char* arg) {
  // Contents are no output: bytes here are a path, as they always were.
  if (PyUnicode_Check(file.ptr()) || PyBytes_Check(file.ptr()) || py::hasattr(file, "__fspath__"))
    return AudioOutput(detail::path_arg(file, arg).value);
  if (!py::hasattr(file, "write")) raise_file_type(arg, file, "a path or a binary file object");
  if (is_text_file(file)) throw py::type_error(std::string("argument '") + arg + "' must be a binary file object "
                                               "(opened with \"wb\"), not a text file");
  const bool seekable = says_seekable(file);
  const std::int64_t origin = seekable ? file.attr("tell")().cast<std::int64_t>() : 0;
  auto obj = std::make_shared<PyRef>(py::reinterpret_borrow<py::object>(file));
  return AudioOutput::from_creator(object_name(file), [obj, origin, seekable]() -> IoResult<ByteSinkPtr> {
    return std::make_unique<FileObjectSink>(*obj, origin, seekable);
  });
}

}  // namespace kestrune::python
