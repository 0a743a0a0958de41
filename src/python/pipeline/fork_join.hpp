// The Python fork-join node: make_async_fork_join_node and the node it
// returns, LazyAsyncForkJoinNode.
//
// The factory only checks and takes the branch nodes; the branch pipelines
// are built by the node itself at its first push or pull, which happens on
// the stage thread of the enclosing pipeline (or runner). That thread runs
// inside the enclosing runtime, so the branches' stages run on the same
// runtime's blocking pool, and they end with it.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "pipeline/fork_join/fork_join_node.hpp"
#include "python/pipeline/reducer.hpp"

namespace kestrune::python {

namespace py = pybind11;

inline constexpr const char* kForkJoinOutsideRuntime =
    "async fork-join node must run inside a runtime: use it in the nodes of an AsyncDynPipeline/AsyncDynRunner";

class LazyAsyncForkJoinNode final : public DynNode {
 public:
  using BranchNodes = std::vector<std::vector<BoxedDynNode>>;

  // The branches' kinds were checked by the factory.
  LazyAsyncForkJoinNode(BranchNodes branches, PyReduceFn reducer, std::string name, NodeKind input_kind,
                        NodeKind output_kind);

  const char* name() const override { return name_.c_str(); }
  NodeKind input_kind() const override { return input_kind_; }
  NodeKind output_kind() const override { return output_kind_; }
  // Both initialise first (once); a buffer given to a failing push is dropped.
  CodecStatus push(std::optional<NodeBuffer> buf) override;
  CodecResult<NodeBuffer> pull() override;
  // Before the first use there is nothing to reset.
  CodecStatus reset() override;

 private:
  // Builds the branch pipelines in the current runtime and the fork-join
  // node over them. A failure after the branch nodes were taken is final.
  CodecStatus initialize();

  std::optional<BranchNodes> branches_;
  std::optional<AsyncForkJoinNode<PyReduceFn>> node_;
  std::optional<PyReduceFn> reducer_;  // the callable and its expected kind, until initialised
  std::string name_;
  NodeKind input_kind_;
  NodeKind output_kind_;
};

}  // namespace kestrune::python
