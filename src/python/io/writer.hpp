// Python LineAudioWriter (alias LineWriter) and ParallelAudioWriter: the
// composite writers, usable as runner sinks (push(buf) / finalize()).
//
// Both take the objects handed to them: an AudioFileWriter gives up its file
// writer, a Processor its processor, a LineAudioWriter its core line writer
// (to a ParallelAudioWriter). Both are bound to their creating thread.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "io/parallel_audio_writer.hpp"
#include "io/io.hpp"
#include "io/line_audio_writer.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace py = pybind11;

inline constexpr const char* kLineWriterTaken = "LineAudioWriter is already taken";
inline constexpr const char* kParallelWriterTaken = "ParallelAudioWriter is already taken (moved into a runner or sink)";

// The line writer runs on the calling thread (with the interpreter lock
// released): its work per call is one frame through its processors and
// encoder, like AudioFileWriter.push.
struct LineAudioWriterPy : ThreadBound {
  Movable<LineAudioWriter> inner{kLineWriterTaken};  // empty once a ParallelAudioWriter took it
};

// Calls go to the bound writers' worker threads; the caller waits for them
// interruptibly. A call that Ctrl-C interrupted goes on in the background
// and is settled (waited for, its error reported) by the next call.
struct ParallelAudioWriterPy : ThreadBound {
  Movable<ParallelAudioWriter> inner{kParallelWriterTaken, ParallelAudioWriter()};  // empty once a runner or sink took it

  ParallelAudioWriterPy() = default;
  // Joins the workers (and a call still running) without the lock.
  ~ParallelAudioWriterPy();
  ParallelAudioWriterPy(const ParallelAudioWriterPy&) = delete;
  ParallelAudioWriterPy& operator=(const ParallelAudioWriterPy&) = delete;
};

// The writer of an AudioFileWriter or LineAudioWriter object, moved out (the
// object is left empty: its "not initialized or already taken" / "already
// taken" message when it already was). Any other object: ValueError
// "ParallelAudioWriter only supports AudioFileWriter / LineAudioWriter".
BoxedAudioWriter take_any_audio_writer(py::handle obj);

// What a runner or sink takes instead of calling the object from Python:
// the native writer of an AudioFileWriter (see take_writer_contents),
// LineAudioWriter or ParallelAudioWriter object, with the text that refuses
// a packet buffer as the object's `push` does; nullopt for any other
// object. The object is left taken (its "already taken" message).
struct NativeWriter {
  BoxedAudioWriter writer;
  const char* not_pcm;
};
std::optional<NativeWriter> take_native_writer(py::handle obj);

void bind_writers(py::module_& m);

}  // namespace kestrune::python
