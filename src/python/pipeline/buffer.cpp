/*
 * Binds Packet, NodeBuffer and DynNode, the wrappers that carry packets and PCM frames between
 * Python and the dynamic pipeline, plus helpers other bindings use to wrap and unwrap them. A
 * NodeBufferPy keeps its NodeBuffer in a movable slot, so take_pcm can empty it when a writer
 * consumes it. Packet and NodeBuffer pickle to tuples of plain values that the Packet constructor
 * and node_buffer_from_state rebuild. DynNode exposes only the name and kinds captured at
 * construction.
 */
#include "python/pipeline/buffer.hpp"

#include <pybind11/stl.h>

#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/base/format.hpp"

namespace kestrune::python {

// Name and kinds are read before the node is stored, so they stay readable from these fields after
// the node itself has been taken.
DynNodePy::DynNodePy(BoxedDynNode n)
    : name(n->name()), input_kind(n->input_kind()), output_kind(n->output_kind()) {
  node.put(std::move(n));
}

py::object make_dyn_node_object(BoxedDynNode node) { return py::cast(DynNodePy(std::move(node))); }

py::object make_node_buffer_object(NodeBuffer buf) { return py::cast(NodeBufferPy(std::move(buf))); }

AudioFrame take_pcm(NodeBufferPy& buf, const char* packet_message) {
  // The content is taken before the kind check, so a rejected packet buffer is left empty too.
  NodeBuffer item = take_content(buf, &NodeBufferPy::inner);
  if (!item.is_pcm()) throw py::value_error(packet_message);
  return std::move(item.pcm());
}

// Lower-cased first, so "PCM" and "pcm" parse alike.
std::optional<NodeKind> parse_node_kind(std::string_view text) { return node_kind_from_str(ascii_lower(text)); }

namespace {

// Packet.data is exposed as a list with one int per byte, e.g. bytes 1 and 255 give [1, 255].
py::list bytes_to_list(const Bytes& data) {
  py::list out(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) out[i] = py::int_(data[i]);
  return out;
}

PacketPy make_packet(Bytes data, std::int32_t num, std::int32_t den, std::optional<std::int64_t> pts,
                     std::optional<std::int64_t> dts, std::optional<std::int64_t> duration, std::uint32_t flags) {
  // Only zero is refused here; the sign of either part is not checked.
  if (num == 0 || den == 0) throw py::value_error("time_base_num/time_base_den 必须非 0");
  return PacketPy{CodecPacket{pts, dts, duration, std::move(data), {num, den}, flags}};
}

NodeBufferPy pcm_buffer(py::handle pcm, const AudioFormat& format, std::optional<std::int64_t> pts,
                        std::optional<std::int32_t> tb_num, std::optional<std::int32_t> tb_den) {
  const CoreFormat core = to_core(format);
  AudioFrame frame = numpy_to_frame(pcm, core);
  if (pts) frame.set_pts(*pts);
  // The time base is set only when both parts are given, so time_base_num alone is ignored. A zero
  // denominator is reported through map_audio_err, while a zero numerator is not checked here.
  if (tb_num && tb_den) {
    if (*tb_den == 0) map_audio_err(AudioError::invalid_time_base(*tb_num, 0));
    frame.set_time_base({*tb_num, *tb_den});
  }
  return NodeBufferPy(NodeBuffer(std::move(frame)));
}

// A packet as the arguments of the Packet constructor.
py::tuple packet_state(const CodecPacket& p) {
  // Ordered as the Packet constructor's parameters, so unpickling is a plain constructor call.
  return py::make_tuple(bytes_object(p.data), p.time_base.num, p.time_base.den, p.pts, p.dts, p.duration, p.flags);
}

PacketPy packet_from_state(py::handle state) {
  // Calls the Python Packet type with the tuple unpacked, so make_packet's zero time-base check
  // runs again on load.
  return py::type::of<PacketPy>()(*py::reinterpret_borrow<py::tuple>(state)).cast<PacketPy>();
}

// ("packet", packet state) or ("pcm", (rate, sample type, planar, channels,
// layout mask), samples, (time base), pts, planes as bytes).
py::tuple node_buffer_state(const NodeBufferPy& self) {
  const NodeBuffer& buf = self.inner.get();
  if (buf.is_packet()) return py::make_tuple("packet", packet_state(buf.packet()));
  const AudioFrame& frame = buf.pcm();
  const CoreFormat f = frame.format();
  py::tuple planes(frame.planes().size());
  // Each plane is stored as its own bytes object in the state.
  for (std::size_t i = 0; i < frame.planes().size(); ++i) planes[i] = bytes_object(frame.planes()[i]);
  return py::make_tuple(
      "pcm",
      py::make_tuple(f.sample_rate, sample_type_str(f.sample_format.type), f.sample_format.planar, f.channels,
                     f.channel_layout_mask),
      frame.nb_samples(), py::make_tuple(frame.time_base().num, frame.time_base().den), frame.pts(), planes);
}

std::vector<Bytes> planes_from_state(py::handle obj) {
  std::vector<Bytes> planes;
  for (py::handle plane : sequence_arg(obj, "planes", "a sequence of bytes")) {
    std::optional<Bytes> bytes = bytes_from(plane);
    // The first element bytes_from cannot read raises a type error naming planes.
    if (!bytes) raise_arg_type("planes", "a sequence of bytes", plane);
    planes.push_back(std::move(*bytes));
  }
  return planes;
}

NodeBufferPy node_buffer_from_state(const py::tuple& state) {
  // A 2-tuple tagged "packet" rebuilds a packet; anything else must be a 6-tuple tagged "pcm", the
  // shape node_buffer_state writes.
  if (state.size() == 2 && py::str(state[0]).equal(py::str("packet")))
    return NodeBufferPy(NodeBuffer(std::move(packet_from_state(state[1]).packet)));
  if (state.size() != 6 || !py::str(state[0]).equal(py::str("pcm"))) throw py::value_error("invalid NodeBuffer state");
  const auto format = py::reinterpret_borrow<py::tuple>(state[1]);
  const auto tb = py::reinterpret_borrow<py::tuple>(state[3]);
  // An unknown sample type name raises ValueError before any other field is read.
  const auto type = parse_sample_type(from_python<std::string>(format[1], "sample_type"));
  if (!type) throw py::value_error("invalid sample_type");
  CoreFormat f;
  f.sample_rate = from_python<std::uint32_t>(format[0], "sample_rate");
  f.sample_format = SampleFormat{*type, from_python<bool>(format[2], "planar")};
  f.channels = from_python<std::uint16_t>(format[3], "channels");
  f.channel_layout_mask = from_python<std::uint64_t>(format[4], "channel_layout_mask");
  auto frame = AudioFrame::from_planes(
      f, from_python<std::size_t>(state[2], "nb_samples"), from_python<std::int32_t>(tb[0], "time_base_num"),
      from_python<std::int32_t>(tb[1], "time_base_den"), from_python<std::optional<std::int64_t>>(state[4], "pts"),
      planes_from_state(state[5]));
  // A failure from from_planes is raised through unwrap.
  return NodeBufferPy(NodeBuffer(unwrap(std::move(frame))));
}

py::object as_pcm_with_layout(NodeBufferPy& self, const std::string& layout) {
  NodeBuffer& buf = self.inner.get();
  // The layout is parsed before the kind check, so a bad layout raises even for a packet buffer.
  const bool planar = parse_layout(layout);
  if (!buf.is_pcm()) return py::none();
  return frame_to_numpy(buf.pcm(), planar, CopyLock::Held);
}

}  // namespace

void bind_buffers(py::module_& m) {
  // Defaults give a time base of 1/48000 and flags 0.
  Class<PacketPy>(m, "Packet", "(data, time_base_num=1, time_base_den=48000, pts=None, dts=None, duration=None, flags=0)")
      .init(&make_packet, py::arg("data"), py::arg("time_base_num") = 1, py::arg("time_base_den") = 48000,
            py::arg("pts") = py::none(), py::arg("dts") = py::none(), py::arg("duration") = py::none(),
            py::arg("flags") = 0)
      .property("data", [](const PacketPy& p) { return bytes_to_list(p.packet.data); })
      .property("time_base_num", [](const PacketPy& p) { return p.packet.time_base.num; })
      .property("time_base_den", [](const PacketPy& p) { return p.packet.time_base.den; })
      .property("pts", [](const PacketPy& p) { return p.packet.pts; })
      .property("dts", [](const PacketPy& p) { return p.packet.dts; })
      .property("duration", [](const PacketPy& p) { return p.packet.duration; })
      .property("flags", [](const PacketPy& p) { return p.packet.flags; })
      .picklable([](const PacketPy& p) { return packet_state(p.packet); });

  // NodeBuffer gets no Python constructor; it is built through the pcm and packet static methods
  // or by unpickling.
  Class<NodeBufferPy>(m, "NodeBuffer", nullptr, "Python 侧 NodeBuffer（pcm 或 packet），用于动态 pipeline/runner 交互。")
      .static_method("pcm", "(pcm, format, pts=None, time_base_num=None, time_base_den=None)", &pcm_buffer,
                     "构造 PCM buffer：\n\n- format.planar=True  => numpy shape=(channels, samples)\n"
                     "- format.planar=False => numpy shape=(samples, channels)",
                     py::arg("pcm"), py::arg("format"), py::arg("pts") = py::none(),
                     py::arg("time_base_num") = py::none(), py::arg("time_base_den") = py::none())
      .static_method(
          "packet", "(pkt)", [](const PacketPy& pkt) { return NodeBufferPy(NodeBuffer(CodecPacket(pkt.packet))); },
          "构造 Packet buffer。", py::arg("pkt"))
      .property("kind", [](const NodeBufferPy& self) { return node_kind_name(self.inner.get().kind()); })
      .method(
          "as_pcm", "($self)", [](NodeBufferPy& self) { return as_pcm_with_layout(self, "planar"); },
          "如果是 pcm，返回 numpy ndarray（默认 planar）；否则返回 None。")
      .method("as_pcm_with_layout", "($self, layout=\"planar\")", &as_pcm_with_layout,
              "如果是 pcm，返回 numpy ndarray（可选输出 interleaved）；否则返回 None。", py::arg("layout") = "planar")
      .method(
          "as_packet", "($self)",
          [](NodeBufferPy& self) -> py::object {
            NodeBuffer& buf = self.inner.get();
            if (!buf.is_packet()) return py::none();
            return py::cast(PacketPy{buf.packet()});
          },
          "如果是 packet，返回 Packet；否则返回 None。")
      .method(
          "pcm_info", "($self)",
          [](NodeBufferPy& self) -> py::object {
            NodeBuffer& buf = self.inner.get();
            if (!buf.is_pcm()) return py::none();
            const AudioFrame& f = buf.pcm();
            const TimeBase tb = f.time_base();
            // The time base is returned as a (num, den) pair beside the AudioFormat and pts.
            return py::make_tuple(audio_format_from_core(f.format()), f.pts(), py::make_tuple(tb.num, tb.den));
          },
          "如果是 pcm，返回 (AudioFormat, pts, (time_base_num,time_base_den))；否则返回 None。")
      .picklable(&node_buffer_state, &node_buffer_from_state);

  // Read-only view: the node is not reachable from Python through this class.
  Class<DynNodePy>(m, "DynNode", nullptr)
      .property("name", [](const DynNodePy& n) { return n.name; })
      .property("input_kind", [](const DynNodePy& n) { return node_kind_name(n.input_kind); })
      .property("output_kind", [](const DynNodePy& n) { return node_kind_name(n.output_kind); });
}

}  // namespace kestrune::python
