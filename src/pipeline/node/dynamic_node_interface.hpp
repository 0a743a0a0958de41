// The node contract every pipeline node implements.
#pragma once

#include <memory>
#include <optional>

#include "base/codec_error.hpp"
#include "pipeline/node/node_interface.hpp"

namespace kestrune {

class DynNode {
 public:
  virtual ~DynNode() = default;
  virtual const char* name() const = 0;
  virtual NodeKind input_kind() const = 0;
  virtual NodeKind output_kind() const = 0;
  // Consumes the buffer whatever the result; nullopt is the flush.
  virtual CodecStatus push(std::optional<NodeBuffer> buf) = 0;
  virtual CodecResult<NodeBuffer> pull() = 0;
  virtual CodecStatus reset() { return {}; }

  // A stage brackets each run of calls it makes without waiting for another
  // thread (a push and the pulls that follow it, often several messages in
  // a row) with begin_step / end_step. A node whose calls need a costly
  // context takes it once per step instead of once per call: the Python
  // node holds the interpreter lock for the whole step. Calls made outside
  // a step stay valid (the node then takes its context per call). Steps do
  // not nest; the defaults do nothing.
  virtual void begin_step() {}
  virtual void end_step() {}
};

using BoxedDynNode = std::unique_ptr<DynNode>;

}  // namespace kestrune
