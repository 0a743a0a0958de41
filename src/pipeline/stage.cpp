#include "pipeline/stage.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace kestrune {

void StageErrorStore::store(const CodecError& e) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = e;
}

CodecError StageErrorStore::err_or(CodecError fallback) {
  std::lock_guard lock(mu_);
  if (err_) return *err_;
  return fallback;
}

std::optional<CodecError> StageErrorStore::recorded() {
  std::lock_guard lock(mu_);
  return err_;
}

namespace {

constexpr const char* kLastNodeNotPcm = "AsyncPipelineAudioSink requires last node output PCM";

// One step of a node (see DynNode::begin_step). A null node means "no
// step" (reports made after a node threw). `inlet`, the stage's own, has
// its waiting senders woken whenever the stage blocks (see `block`).
class Step {
 public:
  explicit Step(DynNode* node, rt::Receiver<PipelineMsg>* inlet = nullptr) : node_(node), inlet_(inlet) {
    if (node_) node_->begin_step();
  }
  ~Step() {
    if (node_ && inside_) node_->end_step();
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Runs a wait for another thread outside the step.
  template <class F>
  auto outside(F&& wait) -> decltype(wait()) {
    if (!node_) return wait();
    node_->end_step();
    inside_ = false;
    struct Reenter {
      Step& s;
      ~Reenter() {
        s.node_->begin_step();
        s.inside_ = true;
      }
    } reenter{*this};
    return wait();
  }

  // `outside` for a wait that stops this stage's receiving: inlets wake
  // their senders only once half empty, so a sender still waiting for
  // room must not be left waiting on this stage meanwhile.
  template <class F>
  auto block(F&& wait) -> decltype(wait()) {
    if (inlet_) inlet_->wake_senders();
    return outside(std::forward<F>(wait));
  }

 private:
  DynNode* node_;
  rt::Receiver<PipelineMsg>* inlet_;
  bool inside_ = true;
};

// Sends on a channel, waiting for room outside the step when it is bounded
// and full. False when the receiver is gone (the item is dropped).
template <class T>
bool send(rt::Sender<T>& tx, T item, Step& step) {
  auto r = tx.try_send(std::move(item));
  if (r) return true;
  if (r.error().kind == rt::TrySendError<T>::Kind::Closed) return false;
  return step.block([&] { return tx.send(std::move(r.error().value)).has_value(); });
}

bool ok_or_again(const CodecStatus& r) { return r || r.error().is_again(); }

// The pause between re-pulls of a flushed node that answers Again: a few
// immediate retries, then yields, then short sleeps, outside the step.
class AgainBackoff {
 public:
  void pause(Step& step) {
    ++count_;
    if (count_ < 16) return;
    step.block([this] {
      if (count_ < 256) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

 private:
  unsigned count_ = 0;
};

// How a run of pulls ended.
struct PullEnd {
  enum Kind { Again, Eof, Failed, Closed };
  Kind kind;
  CodecError error;  // for Failed
};

// Pulls until Again, Eof or an error, handing every buffer to `out`. A
// buffer the outlet refuses is dropped; with `stop_if_refused` it also ends
// the run (Closed).
template <class Out>
PullEnd drain(DynNode& node, Out& out, Step& step, bool stop_if_refused) {
  for (;;) {
    auto r = node.pull();
    if (r) {
      if (!out.buffer(std::move(*r), step) && stop_if_refused) return {PullEnd::Closed, {}};
      continue;
    }
    if (r.error().is_again()) return {PullEnd::Again, {}};
    if (r.error().is_eof()) return {PullEnd::Eof, {}};
    return {PullEnd::Failed, std::move(r.error())};
  }
}

// `drain` after a flush, where Again means "not yet": the node is pulled
// again after a pause until it ends, unless the outlet closed or `gone()`
// says that nobody waits for the rest (then the result is Again).
template <class Out, class Gone>
PullEnd drain_flushed(DynNode& node, Out& out, Step& step, bool stop_if_refused, Gone&& gone) {
  AgainBackoff backoff;
  for (;;) {
    PullEnd end = drain(node, out, step, stop_if_refused);
    if (end.kind != PullEnd::Again || out.closed() || gone()) return end;
    backoff.pause(step);
  }
}

// Feeds the inlet's messages to `handle` until it returns false (the stage
// ends); an absent message means the inlet closed. Every message already
// waiting is handled in the same step.
template <class Handle>
void run_stage(rt::Receiver<PipelineMsg>& in, DynNode& node, Handle&& handle) {
  using M = PipelineMsg;
  for (bool going = true; going;) {
    std::optional<M> msg = in.recv();
    Step step(&node, &in);
    going = handle(std::move(msg), step);
    while (going) {
      auto next = in.try_recv();
      if (!next && next.error() == rt::TryRecvError::Empty) break;
      going = handle(next ? std::optional<M>(std::move(*next)) : std::nullopt, step);
    }
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

CodecError stage_failure(const DynNode& node, std::exception_ptr e) {
  return CodecError::other(std::string("pipeline stage ") + node.name() + " failed: " + describe(e));
}

// --- outlets -----------------------------------------------------------------

using MsgTx = rt::Sender<PipelineMsg>;
using MsgRx = rt::Receiver<PipelineMsg>;
using OutTx = rt::Sender<PipelineOutput>;
using Ack = std::optional<rt::OneshotSender<CodecStatus>>;

void answer(Ack& ack, CodecStatus r) {
  if (ack) (void)ack->send(std::move(r));
  ack.reset();
}

// What every outlet offers the stage loop:
//   buffer(b, step)          hand on one output; false when refused
//   end_of_stream(step)      the end of a stream
//   error(e, step)           an error that does not end the stage
//   fail(e, step)            what a stage that ends on an error sends
//   reset(force, ack, r, s)  the node was reset with result r
//   closed(), failed()       nobody takes more / the outlet itself failed
//   kLast                    the last stage of its chain

// An intermediate stage's outlet: the next stage's inlet. Under recorded
// rules errors do not travel: a failing stage only ends the stream.
struct ToNextStage {
  static constexpr bool kLast = false;
  MsgTx tx;
  bool in_band;
  bool buffer(NodeBuffer b, Step& step) { return send(tx, PipelineMsg::data(std::move(b)), step); }
  void end_of_stream(Step& step) { (void)send(tx, PipelineMsg::flush(), step); }
  void error(const CodecError& e, Step& step) {
    if (in_band) (void)send(tx, PipelineMsg::error(e), step);
  }
  void fail(const CodecError& e, Step& step) {
    error(e, step);  // the next stage ends on it
    end_of_stream(step);
  }
  void reset(bool force, Ack ack, const CodecStatus&, Step& step) {
    (void)send(tx, PipelineMsg::reset(force, std::move(ack)), step);
  }
  bool closed() const { return tx.is_closed(); }
  bool failed() const { return false; }
};

// The last stage's outlet in a pipeline: the owner's output channel.
struct ToOutput {
  static constexpr bool kLast = true;
  OutTx tx;
  bool buffer(NodeBuffer b, Step& step) { return send(tx, PipelineOutput(std::move(b)), step); }
  void end_of_stream(Step& step) { (void)send(tx, PipelineOutput(std::unexpected(CodecError::eof())), step); }
  void error(const CodecError& e, Step& step) { (void)send(tx, PipelineOutput(std::unexpected(e)), step); }
  void fail(const CodecError& e, Step& step) { error(e, step); }
  void reset(bool, Ack ack, const CodecStatus& r, Step&) { answer(ack, r); }
  bool closed() const { return tx.is_closed(); }
  bool failed() const { return false; }
};

// The last stage's outlet in a sink: the writer. Writer calls run outside
// the step. A packet is recorded and dropped; a writer error refuses every
// later buffer and ends the stage. The end of the stream finalizes the
// writer, once, unless it failed.
class ToWriter {
 public:
  static constexpr bool kLast = true;
  ToWriter(AudioWriter& writer, StageErrorStore& errors) : writer_(writer), errors_(errors) {}
  bool buffer(NodeBuffer b, Step& step) {
    if (failed_) return false;
    if (!b.is_pcm()) {
      errors_.store(CodecError::other(kLastNodeNotPcm));
      return true;
    }
    auto r = step.outside([&] { return writer_.write_frame(b.pcm()); });
    if (!r) failed_ = std::move(r.error());
    return r.has_value();
  }
  void end_of_stream(Step& step) {
    if (failed_ || finalized_) return;
    finalized_ = step.outside([&] { return writer_.finalize(); });
  }
  void error(const CodecError&, Step&) {}  // recorded by the stage
  void fail(const CodecError&, Step& step) { end_of_stream(step); }
  void reset(bool, Ack ack, const CodecStatus& r, Step&) { answer(ack, r); }
  bool closed() const { return failed_.has_value(); }
  bool failed() const { return failed_.has_value(); }
  // Ok, the writer's error, or what its finalize returned.
  IoStatus result() const {
    if (failed_) return std::unexpected(*failed_);
    return finalized_.value_or(IoStatus{});
  }

 private:
  AudioWriter& writer_;
  StageErrorStore& errors_;
  std::optional<AudioIOError> failed_;
  std::optional<IoStatus> finalized_;
};

// --- the stage loop -------------------------------------------------------

// The owner's error rules (see stage.hpp).
struct StageRules {
  // Errors travel in band (a pipeline); else they are recorded with the
  // node's name and a stage that fails ends the stream there (a sink).
  bool in_band = true;
  // Recorded rules: raised when the owner no longer waits for the rest.
  std::shared_ptr<std::atomic<bool>> stopped;
};

template <class Out>
class StageLoop {
 public:
  StageLoop(MsgRx& in, StageErrorStore& errors, Out& out, DynNode& node, const StageRules& rules)
      : in_(in), errors_(errors), out_(out), node_(node), rules_(rules) {}

  void run() {
    run_stage(in_, node_, [this](std::optional<PipelineMsg> msg, Step& step) { return handle(std::move(msg), step); });
  }

  // An exception escaped the node: the stage ends like on an error.
  void failed_with(std::exception_ptr ex) {
    CodecError e = stage_failure(node_, ex);
    errors_.store(e);
    in_.close();
    Step none(nullptr);
    out_.fail(e, none);
  }

 private:
  bool handle(std::optional<PipelineMsg> msg, Step& step) {
    if (!msg) {
      if (!rules_.in_band) return end_stream(step);
      out_.end_of_stream(step);  // the first node is not flushed on the way out
      return false;
    }
    if (auto* d = std::get_if<PipelineMsg::Data>(&msg->value)) return data(std::move(d->value), step);
    if (std::holds_alternative<PipelineMsg::Flush>(msg->value)) {
      if (!rules_.in_band) return end_stream(step);
      flush_node(step);
      out_.end_of_stream(step);  // also after an error: whoever waits for this flush gets its end
      return true;
    }
    if (auto* e = std::get_if<PipelineMsg::Error>(&msg->value)) return end_with(e->error, step);
    return reset(std::get<PipelineMsg::Reset>(msg->value), step);
  }

  bool data(NodeBuffer buf, Step& step) {
    auto r = node_.push(std::move(buf));
    if (!ok_or_again(r)) {
      if (!rules_.in_band) {
        if (!r.error().is_eof()) record(" push error: ", r.error());
        return end_stream(step);
      }
      if (r.error().is_eof()) {
        out_.end_of_stream(step);
        return true;
      }
      return node_failed(r.error(), step);
    }
    PullEnd end = drain(node_, out_, step, !rules_.in_band);
    if (out_.failed()) return false;  // ends at once: no flush, no finalize
    switch (end.kind) {
      case PullEnd::Eof:
        if constexpr (std::is_same_v<Out, ToOutput>) out_.end_of_stream(step);
        return true;
      case PullEnd::Failed:
        if (rules_.in_band) {
          report(end.error, step);
          return true;
        }
        record(" pull error: ", end.error);
        return Out::kLast || end_stream(step);
      case PullEnd::Closed:
        errors_.store(CodecError::other("next stage channel closed"));
        return end_stream(step);
      case PullEnd::Again:
        return true;
    }
    return true;
  }

  bool reset(PipelineMsg::Reset& rs, Step& step) {
    if (!rs.force) {
      PullEnd end = drain(node_, out_, step, false);
      if (end.kind == PullEnd::Failed) {
        report(end.error, step);
        if constexpr (Out::kLast) {
          answer(rs.ack, std::unexpected(end.error));
          return false;  // the node is not reset
        }
      }
    }
    auto r = node_.reset();
    if (!r && !Out::kLast) {
      // Unanswered: the waiter, woken by the dropped answer, reports the
      // error recorded, so it is recorded first. The answer goes before the
      // error travels on, which may wait for room downstream.
      errors_.store(r.error());
      rs.ack.reset();
      return end_with(r.error(), step);
    }
    if (!r && !node_failed(r.error(), step)) return false;
    out_.reset(rs.force, std::move(rs.ack), r, step);
    return true;
  }

  // Flushes the node and hands on what it still gives; a pull error is
  // reported (in band) or recorded.
  void flush_node(Step& step) {
    (void)node_.push(std::nullopt);
    auto gone = [this] { return rules_.stopped ? rules_.stopped->load() : in_.is_closed(); };
    PullEnd end = drain_flushed(node_, out_, step, !rules_.in_band, gone);
    if (end.kind == PullEnd::Failed) {
      if (rules_.in_band) {
        report(end.error, step);
      } else {
        record(Out::kLast ? " flush pull error: " : " pull error: ", end.error);
      }
    }
    if (end.kind == PullEnd::Closed && !Out::kLast) errors_.store(CodecError::other("next stage channel closed"));
  }

  // Recorded rules: the stream ends at this stage; from here on the
  // owner's sends fail with what was recorded.
  bool end_stream(Step& step) {
    in_.close();
    flush_node(step);
    out_.end_of_stream(step);
    return false;
  }

  // In band: a node error ends an intermediate stage; the last stage
  // reports it and goes on.
  bool node_failed(const CodecError& e, Step& step) {
    if constexpr (Out::kLast) {
      report(e, step);
      return true;
    } else {
      return end_with(e, step);
    }
  }

  // The inlet closes before the error travels on, so that once anyone has
  // seen it, pushes into this stage fail with the recorded error.
  bool end_with(const CodecError& e, Step& step) {
    errors_.store(e);
    in_.close();
    out_.fail(e, step);
    return false;
  }

  void report(const CodecError& e, Step& step) {
    errors_.store(e);
    out_.error(e, step);
  }

  void record(const char* what, const CodecError& e) {
    errors_.store(CodecError::context(std::string("node ") + node_.name() + what, e));
  }

  MsgRx& in_;
  StageErrorStore& errors_;
  Out& out_;
  DynNode& node_;
  const StageRules& rules_;
};

// A stage's job: the loop, then the node goes before the stage's senders
// close. An exception escaping the node ends the stage like an error
// would, instead of taking the process down.
template <class Out>
rt::BlockingJob stage_job(MsgRx in, std::shared_ptr<StageErrorStore> errors, Out out, BoxedDynNode node,
                          StageRules rules) {
  return [in = std::move(in), errors = std::move(errors), out = std::move(out), node = std::move(node),
          rules = std::move(rules)]() mutable {
    StageLoop<Out> loop(in, *errors, out, *node, rules);
    try {
      loop.run();
    } catch (...) {
      loop.failed_with(std::current_exception());
    }
    node.reset();
  };
}

// --- starting ----------------------------------------------------------------

// Stages block only on their outlets, and wake their inlet's senders
// first (Step::block), so bounded links wake a waiting sender once per
// half queue.
template <class T>
std::pair<rt::Sender<T>, rt::Receiver<T>> make_channel(std::size_t capacity) {
  return capacity == kUnbounded ? rt::unbounded_channel<T>()
                                : rt::bounded_channel<T>(capacity, rt::SenderWakeup::HalfEmpty);
}

CodecStatus check_can_start(const std::vector<BoxedDynNode>& nodes) {
  if (nodes.empty()) return std::unexpected(CodecError::invalid_data("pipeline stages need at least 1 node"));
  if (!rt::Runtime::current())
    return std::unexpected(CodecError::invalid_state("pipeline stages must be started inside a runtime"));
  return {};
}

CodecStatus start_all(std::vector<rt::BlockingJob> jobs) {
  const std::size_t n = jobs.size();
  auto started = rt::Runtime::current()->spawn_blocking_all(std::move(jobs));
  if (!started) {
    return std::unexpected(CodecError{CodecError::Kind::InvalidState,
                                      "pipeline of " + std::to_string(n) + " nodes cannot start: " + started.error()});
  }
  return {};
}

// Starts the jobs of every stage but the last, each fed by the one before,
// the first by `incoming`; returns the last stage's inlet.
MsgRx chain_middle_stages(std::vector<BoxedDynNode>& nodes, MsgRx incoming, std::size_t capacity,
                          std::vector<rt::BlockingJob>& jobs, const std::shared_ptr<StageErrorStore>& errors,
                          const StageRules& rules) {
  jobs.reserve(nodes.size());
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    auto [tx, rx] = make_channel<PipelineMsg>(capacity);
    jobs.push_back(stage_job(std::move(incoming), errors, ToNextStage{std::move(tx), rules.in_band},
                             std::move(nodes[k]), rules));
    incoming = std::move(rx);
  }
  return incoming;
}

}  // namespace

CodecResult<PipelineStages> start_pipeline_stages(std::vector<BoxedDynNode> nodes,
                                                  std::shared_ptr<StageErrorStore> errors, std::size_t capacity) {
  if (auto ok = check_can_start(nodes); !ok) return std::unexpected(ok.error());
  const StageRules rules;
  auto [input_tx, input_rx] = make_channel<PipelineMsg>(capacity);
  std::vector<rt::BlockingJob> jobs;
  MsgRx last_in = chain_middle_stages(nodes, std::move(input_rx), capacity, jobs, errors, rules);
  auto [out_tx, out_rx] = make_channel<PipelineOutput>(capacity);
  jobs.push_back(stage_job(std::move(last_in), errors, ToOutput{std::move(out_tx)}, std::move(nodes.back()), rules));
  if (auto ok = start_all(std::move(jobs)); !ok) return std::unexpected(ok.error());
  return PipelineStages{std::move(input_tx), std::move(out_rx)};
}

CodecResult<SinkStages> start_sink_stages(std::vector<BoxedDynNode> nodes, BoxedAudioWriter writer,
                                          std::shared_ptr<StageErrorStore> errors, std::size_t capacity) {
  if (auto ok = check_can_start(nodes); !ok) return std::unexpected(ok.error());
  const StageRules rules{false, std::make_shared<std::atomic<bool>>(false)};
  auto [input_tx, input_rx] = make_channel<PipelineMsg>(capacity);
  std::vector<rt::BlockingJob> jobs;
  MsgRx last_in = chain_middle_stages(nodes, std::move(input_rx), capacity, jobs, errors, rules);
  // The last stage's own loop, without the exception net: an exception
  // fails the task, and its join handle reports it.
  auto [last_job, last] = rt::Runtime::joinable_job(
      [in = std::move(last_in), errors, writer = std::move(writer), node = std::move(nodes.back()), rules]() mutable {
        ToWriter out(*writer, *errors);
        StageLoop<ToWriter>(in, *errors, out, *node, rules).run();
        node.reset();
        return out.result();
      });
  jobs.push_back(std::move(last_job));
  if (auto ok = start_all(std::move(jobs)); !ok) return std::unexpected(ok.error());
  return SinkStages{std::move(input_tx), std::move(last), StageStopOnDrop(rules.stopped)};
}

}  // namespace kestrune
