// Python holders of pipeline items and nodes: Packet, NodeBuffer, DynNode.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "pipeline/node/dynamic_node_interface.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace py = pybind11;

inline constexpr const char* kNodeBufferMoved = "NodeBuffer 已被移动（不可再次使用）";
inline constexpr const char* kDynNodeMoved = "DynNode 已被移动（不可再次使用）";

// A Python-visible copy of one CodecPacket (read-only from Python).
struct PacketPy {
  CodecPacket packet;
};

// One NodeBuffer, or nothing once it was handed to the library.
struct NodeBufferPy : Exclusive {
  Movable<NodeBuffer> inner{kNodeBufferMoved};

  explicit NodeBufferPy(NodeBuffer buf) : inner(kNodeBufferMoved, std::move(buf)) {}
};

// An owned node plus what it was when made; consumers take the node out
// (`take_content(..., &DynNodePy::node)`), the captured values stay.
struct DynNodePy {
  Movable<BoxedDynNode> node{kDynNodeMoved};
  std::string name;
  NodeKind input_kind;
  NodeKind output_kind;

  explicit DynNodePy(BoxedDynNode n);
};

// The frame of a PCM NodeBuffer given to a sink (`push`), moved out of the
// Python object: its moved message when already empty; ValueError
// `packet_message` for a packet, which is discarded.
AudioFrame take_pcm(NodeBufferPy& buf, const char* packet_message);

// Wraps a new node for Python (every node factory returns this).
py::object make_dyn_node_object(BoxedDynNode node);
// Wraps a buffer produced by the library as a new Python NodeBuffer.
py::object make_node_buffer_object(NodeBuffer buf);

// "pcm"/"packet", ASCII case-insensitive.
std::optional<NodeKind> parse_node_kind(std::string_view text);

void bind_buffers(py::module_& m);

}  // namespace kestrune::python
