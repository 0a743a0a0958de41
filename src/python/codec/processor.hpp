// Python Processor (PCM -> PCM through NumPy), the processor node configs
// and make_processor_node.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "codec/processor/processor_interface.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace py = pybind11;

inline constexpr const char* kProcessorMoved = "Processor 已被 move（例如被 LineAudioWriter 使用），当前对象不可再用";

struct ProcessorPy : Exclusive {
  Movable<BoxedProcessor> inner{kProcessorMoved};  // empty once a consumer took it
  std::optional<::kestrune::AudioFormat> in_format;
  std::optional<::kestrune::AudioFormat> out_format;
  bool flushed = false;
  // An output written straight into a new array at put_frame
  // (AudioProcessor::process_into), waiting for get_frame; it stands for
  // the processor's own pending output, whose queue is empty meanwhile.
  py::object ready;
};

// For consumers that take over a Python Processor (line writer, sink
// builders): TypeError naming `arg` when `obj` is not a Processor,
// RuntimeError "Processor is not initialized or already taken by
// LineAudioWriter" when it was already moved, RuntimeError when an output
// still waits for get_frame (the consumer would never see it). The Python
// object keeps answering output_format().
BoxedProcessor take_processor(py::handle obj, const char* arg);
BoxedProcessor take_processor(ProcessorPy& p);

void bind_processors(py::module_& m);

}  // namespace kestrune::python
