// Entry points that register each area's classes and functions on the
// module. module.cpp calls them in an order that keeps every type a
// signature refers to registered before it is used.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrune::python {

namespace py = pybind11;

void bind_format(py::module_& m);   // AudioFormat
void bind_buffers(py::module_& m);  // Packet, NodeBuffer, DynNode
void bind_encoder(py::module_& m);  // encoder configs, Encoder, make_encoder_node
void bind_decoder(py::module_& m);  // decoder configs, Decoder, make_decoder_node
void bind_processors(py::module_& m);  // Processor, *NodeConfig, make_processor_node
void bind_file(py::module_& m);     // AudioFileReader, AudioFileWriter
void bind_file_functions(py::module_& m);  // read, info, write, AudioInfo (beside __all__)
void bind_writers(py::module_& m);  // ParallelAudioWriter, LineAudioWriter
void bind_pipeline(py::module_& m);  // Node, AsyncDynPipeline, make_identity/python/tap_node
void bind_sinks(py::module_& m);     // AudioSink, the sink builders and their handles
void bind_reducers(py::module_& m);  // ReduceSum ... ReduceXor
void bind_fork_join(py::module_& m);  // make_async_fork_join_node
void bind_runner(py::module_& m);    // AudioSource, AsyncDynRunner

}  // namespace kestrune::python
