/*
 * Implements the concatenation and exclusive-or reducers declared in reduce.hpp. Each public
 * reducer rejects an empty span, checks every item against the first, and only then builds a new
 * buffer, so a mismatch anywhere returns an error before anything is copied. PCM concatenation
 * adds up the items' sample counts and appends each plane of every item in item order. The packet
 * paths append payloads, or XOR them byte by byte. Both packet paths build the result with
 * joined_packet, so only the payload and time base carry over.
 */
#include "pipeline/fork_join/reduce.hpp"

#include <algorithm>

namespace kestrune {

namespace {

// Wraps an invalid_data error as a failed result, so that each check can return in one line.
CodecResult<NodeBuffer> fail(const char* text) { return std::unexpected(CodecError::invalid_data(text)); }

// True for an empty span (std::all_of), but every caller has rejected empty input before this
// runs.
bool all_of_kind(std::span<const NodeBuffer> items, NodeKind kind) {
  return std::all_of(items.begin(), items.end(), [kind](const NodeBuffer& b) { return b.kind() == kind; });
}

// A joined packet carries only the payload and the time base: the items'
// timing and flags describe their own parts, not the result.
NodeBuffer joined_packet(Bytes data, TimeBase tb) {
  CodecPacket p;
  p.data = std::move(data);
  p.time_base = tb;
  return NodeBuffer(std::move(p));
}

// Precondition: items is non-empty. Sample counts may differ, and the result's count is their sum;
// for example, 480 and 960 samples give 1440. The first item is also compared with itself, which
// always passes.
CodecResult<NodeBuffer> concat_pcm(std::span<const NodeBuffer> items) {
  if (!all_of_kind(items, NodeKind::Pcm)) return fail("concat reduce expects NodeBuffer(pcm)");
  const AudioFrame& first = items.front().pcm();
  std::size_t total = 0;
  for (const NodeBuffer& item : items) {
    const AudioFrame& f = item.pcm();
    if (f.format() != first.format()) return fail("PCM concat requires same AudioFormat across branches");
    if (f.time_base() != first.time_base()) return fail("PCM concat requires same time_base across branches");
    // Needed before copying, because the loop below reads planes()[p] of every item for each plane
    // index of the first item's format.
    if (!pcm_planes_match_format(f)) return fail("PCM concat item planes do not match its AudioFormat");
    total += f.nb_samples();
  }
  const AudioFormat format = first.format();
  std::vector<Bytes> planes(format.plane_count());
  for (std::size_t p = 0; p < planes.size(); ++p) {
    // Sizes each plane once for the joined sample count, so the appends that follow fill it in
    // item order.
    planes[p].reserve(format.plane_bytes(total));
    for (const NodeBuffer& item : items) {
      const Bytes& src = item.pcm().planes()[p];
      planes[p].insert(planes[p].end(), src.begin(), src.end());
    }
  }
  const TimeBase tb = first.time_base();
  // The result takes the first item's pts. If from_planes still rejects the shape, its error is
  // kept as InvalidData with a "PCM concat: " prefix.
  auto out = AudioFrame::from_planes(format, total, tb.num, tb.den, first.pts(), std::move(planes));
  if (!out) return std::unexpected(CodecError{CodecError::Kind::InvalidData, "PCM concat: " + out.error().to_string()});
  return NodeBuffer(std::move(*out));
}

// Payloads may have any lengths, including zero. Their sizes are summed first so that the output
// is allocated once.
CodecResult<NodeBuffer> concat_packets(std::span<const NodeBuffer> items) {
  if (!all_of_kind(items, NodeKind::Packet)) return fail("concat reduce expects NodeBuffer(packet)");
  const TimeBase tb = items.front().packet().time_base;
  std::size_t total = 0;
  for (const NodeBuffer& item : items) {
    if (item.packet().time_base != tb) return fail("concat reduce requires same packet time_base");
    total += item.packet().data.size();
  }
  Bytes data;
  data.reserve(total);
  for (const NodeBuffer& item : items) data.insert(data.end(), item.packet().data.begin(), item.packet().data.end());
  return joined_packet(std::move(data), tb);
}

}  // namespace

CodecResult<NodeBuffer> reduce_concat(std::span<const NodeBuffer> items) {
  // Checked here because both concat paths read items.front().
  if (items.empty()) return fail("reduce_concat expects non-empty items");
  // The first item decides the path. That path then rejects any item of the other kind.
  return items.front().is_pcm() ? concat_pcm(items) : concat_packets(items);
}

CodecResult<NodeBuffer> reduce_xor(std::span<const NodeBuffer> items) {
  if (items.empty()) return fail("reduce_xor expects non-empty items");
  if (!all_of_kind(items, NodeKind::Packet)) return fail("xor reduce expects NodeBuffer(packet)");
  const CodecPacket& first = items.front().packet();
  for (const NodeBuffer& item : items) {
    if (item.packet().time_base != first.time_base) return fail("xor reduce requires same packet time_base");
    // Equal lengths guarantee that data[i] is in range for every payload in the loop below.
    if (item.packet().data.size() != first.data.size()) return fail("xor reduce requires same packet length");
  }
  // Starts from zeros, so one item yields a copy of its payload and two identical items yield all
  // zeros; for example, 0x0F ^ 0xF0 gives 0xFF.
  Bytes data(first.data.size(), 0);
  for (const NodeBuffer& item : items)
    for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= item.packet().data[i];
  return joined_packet(std::move(data), first.time_base);
}

}  // namespace kestrune
