// The `file` argument of readers, writers and the file functions: a path
// (str or os.PathLike), the contents themselves (bytes, bytearray,
// memoryview: inputs only), or a binary file object. A file object is read
// through its own read/readinto and seek, or written through write (and
// seek/tell when it can), with the interpreter lock taken only around those
// calls; an exception they raise becomes an Io error with that exception
// as its cause. The object is never closed by the library.
#pragma once

#include <pybind11/pybind11.h>

#include "io/file/byte_stream.hpp"

namespace kestrune::python {

namespace py = pybind11;

// Inputs: a file object must be readable and seekable (the format is
// detected, the headers probed and the stream read, each from the object's
// position when it was given). bytearray and memoryview contents are
// copied (they may change); bytes are read in place.
AudioInput input_arg(py::handle file, const char* arg);

// Outputs: a path (bytes too: contents are no output), or a file object
// with write. When it cannot seek
// (seekable() is False: a pipe, a socket), the formats that stream (MP3,
// ADTS, Ogg Opus) are written as usual, WAV keeps its "unknown" sizes
// (read to the end of the file), a FLAC STREAMINFO keeps no length or
// checksum, and an MP3 keeps its placeholder Info frame.
AudioOutput output_arg(py::handle file, const char* arg);

}  // namespace kestrune::python
