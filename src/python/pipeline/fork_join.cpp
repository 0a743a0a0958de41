/*
 * Lets a Python caller join several DynNode branches into one fork-join node, whose branch
 * pipelines are built only once the node first runs. The factory checks the branches' kinds, takes
 * the C++ nodes out of their Python objects and wraps them with the reduce callable in a
 * LazyAsyncForkJoinNode. The first push or pull calls initialize, which uses up branches_ and
 * reducer_ to build one AsyncDynPipeline per branch and an AsyncForkJoinNode over them. Later
 * calls only forward to node_.
 */
#include "python/pipeline/fork_join.hpp"

#include <memory>
#include <utility>

#include "python/binding.hpp"
#include "python/module.hpp"
#include "python/pipeline/buffer.hpp"
#include "runtime/runtime.hpp"

namespace kestrune::python {

LazyAsyncForkJoinNode::LazyAsyncForkJoinNode(BranchNodes branches, PyReduceFn reducer, std::string name,
                                             NodeKind input_kind, NodeKind output_kind)
    : branches_(std::move(branches)), reducer_(std::move(reducer)), name_(std::move(name)),
      input_kind_(input_kind), output_kind_(output_kind) {}

CodecStatus LazyAsyncForkJoinNode::initialize() {
  // Once node_ exists, every later push or pull pays only this check.
  if (node_) return {};
  // Checked before branches_ is consumed, so a call made outside a runtime can be retried later.
  if (!rt::Runtime::current()) return std::unexpected(CodecError::invalid_state(kForkJoinOutsideRuntime));
  if (!branches_) return std::unexpected(CodecError::invalid_state("fork-join branches already moved"));
  // The branches are moved out before any pipeline is built. If branch 2 fails in create,
  // branches_ is already empty, so the next call stops at the "already moved" check and the
  // failure is final.
  BranchNodes lists = std::move(*branches_);
  branches_.reset();
  std::vector<AsyncDynPipeline> pipelines;
  pipelines.reserve(lists.size());
  for (auto& nodes : lists) {
    auto p = AsyncDynPipeline::create(std::move(nodes));
    if (!p) return std::unexpected(p.error());  // the pipelines built so far end with `pipelines`
    pipelines.push_back(std::move(*p));
  }
  // This is reached only after every branch pipeline was built, so a branch failure leaves
  // reducer_ set but never used.
  if (!reducer_) return std::unexpected(CodecError::invalid_state("fork-join reducer already moved"));
  PyReduceFn reducer = std::move(*reducer_);
  reducer_.reset();
  auto node = AsyncForkJoinNode<PyReduceFn>::create(std::move(pipelines), std::move(reducer));
  if (!node) return std::unexpected(node.error());
  node_.emplace(std::move(*node));
  return {};
}

CodecStatus LazyAsyncForkJoinNode::push(std::optional<NodeBuffer> buf) {
  if (auto ready = initialize(); !ready) return ready;
  if (!node_) return std::unexpected(CodecError::invalid_state("fork-join not initialized"));
  return node_->push(std::move(buf));
}

CodecResult<NodeBuffer> LazyAsyncForkJoinNode::pull() {
  if (auto ready = initialize(); !ready) return std::unexpected(ready.error());
  if (!node_) return std::unexpected(CodecError::invalid_state("fork-join not initialized"));
  return node_->pull();
}

CodecStatus LazyAsyncForkJoinNode::reset() {
  // reset does not call initialize, so a reset before the first use needs no runtime and consumes
  // nothing.
  if (!node_) return {};
  return node_->reset();
}

namespace {

// Checks every branch in order and takes its nodes out of their objects;
// on a failure the nodes taken so far are released (their objects stay
// empty) and the later objects are left untouched.
py::object make_async_fork_join_node(py::handle pipelines_arg, py::object reduce, const std::string& name) {
  const py::sequence seq = sequence_arg(pipelines_arg, "pipelines", "a sequence of sequences of DynNode");
  std::vector<std::vector<DynNodePy*>> branches;
  branches.reserve(seq.size());
  for (std::size_t b = 0; b < seq.size(); ++b) {
    const std::string arg = "pipelines[" + std::to_string(b) + "]";
    branches.push_back(instances_of<DynNodePy>(seq[b], arg.c_str()));
  }
  if (branches.empty()) throw py::value_error("pipelines 不能为空");
  if (!PyCallable_Check(reduce.ptr())) throw py::value_error("reduce 必须是可调用对象（callable）");

  // The first branch sets the kinds every other branch must match. An empty first branch throws at
  // the empty-branch check before these placeholders are compared, so Pcm is never actually used.
  const NodeKind in = branches.front().empty() ? NodeKind::Pcm : branches.front().front()->input_kind;
  const NodeKind out = branches.front().empty() ? NodeKind::Pcm : branches.front().back()->output_kind;
  LazyAsyncForkJoinNode::BranchNodes taken;
  taken.reserve(branches.size());
  for (const std::vector<DynNodePy*>& objs : branches) {
    if (objs.empty()) throw py::value_error("pipelines 中每个分支都必须至少包含 1 个 DynNode");
    std::vector<BoxedDynNode> nodes;
    nodes.reserve(objs.size());
    for (std::size_t j = 0; j < objs.size(); ++j) {
      DynNodePy& node = *objs[j];
      // For example, with a first branch of pcm→packet followed by packet→pcm, each other branch
      // must start with pcm, end with pcm and chain its inner kinds.
      if (j == 0 && node.input_kind != in) throw py::value_error("各分支 pipeline 的 input_kind 必须一致");
      if (j + 1 == objs.size() && node.output_kind != out)
        throw py::value_error("各分支 pipeline 的 output_kind 必须一致");
      if (j > 0 && node.input_kind != objs[j - 1]->output_kind)
        throw py::value_error("分支 pipeline 内相邻节点 kind 不匹配");
      // Node j is taken only after its own checks pass, so a kind error empties only the objects
      // before it.
      nodes.push_back(take_content(node, &DynNodePy::node));
    }
    taken.push_back(std::move(nodes));
  }
  // The reducer gets `out`, so a reduce() result of another kind is rejected.
  return make_dyn_node_object(
      std::make_unique<LazyAsyncForkJoinNode>(std::move(taken), PyReduceFn(std::move(reduce), out), name, in, out));
}

}  // namespace

void bind_fork_join(py::module_& m) {
  def_function(m, "make_async_fork_join_node", "(pipelines, reduce, name=...)", &make_async_fork_join_node,
               "构造一个可用于 `AsyncDynPipeline(nodes=[...])` 的 async fork-join 节点。\n\n"
               "- `pipelines`: 多条分支，每条是 `DynNode` 列表（会被 move/搬空）\n"
               "- `reduce`: Python 回调 `reduce(items: list[NodeBuffer]) -> NodeBuffer`",
               py::arg("pipelines"), py::arg("reduce"), py::arg("name") = "async-fork-join");
}

}  // namespace kestrune::python
