#include "pipeline/stage.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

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
// step" (reports made after a node threw).
class Step {
 public:
  explicit Step(DynNode* node) : node_(node) {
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

 private:
  DynNode* node_;
  bool inside_ = true;
};

// Sends on a channel, waiting for room outside the step when it is bounded
// and full. False when the receiver is gone (the item is dropped).
template <class T>
bool send(rt::Sender<T>& tx, T item, Step& step) {
  auto r = tx.try_send(std::move(item));
  if (r) return true;
  if (r.error().kind == rt::TrySendError<T>::Kind::Closed) return false;
  return step.outside([&] { return tx.send(std::move(r.error().value)).has_value(); });
}

bool ok_or_again(const CodecStatus& r) { return r || r.error().is_again(); }

// The pause between re-pulls of a flushed node that answers Again: a few
// immediate retries, then yields, then short sleeps, outside the step.
class AgainBackoff {
 public:
  void pause(Step& step) {
    ++count_;
    if (count_ < 16) return;
    step.outside([this] {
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
template <class M, class Handle>
void run_stage(rt::Receiver<M>& in, DynNode& node, Handle&& handle) {
  for (bool going = true; going;) {
    std::optional<M> msg = in.recv();
    Step step(&node);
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

// --- in band -------------------------------------------------------------

using MsgTx = rt::Sender<PipelineMsg>;
using MsgRx = rt::Receiver<PipelineMsg>;
using OutTx = rt::Sender<PipelineOutput>;
using Ack = std::optional<rt::OneshotSender<CodecStatus>>;

// An intermediate stage's outlet: the next stage's inlet.
struct ToNextStage {
  MsgTx tx;
  bool buffer(NodeBuffer b, Step& step) { return send(tx, PipelineMsg::data(std::move(b)), step); }
  void end_of_stream(Step& step) { (void)send(tx, PipelineMsg::flush(), step); }
  void error(const CodecError& e, Step& step) { (void)send(tx, PipelineMsg::error(e), step); }
  // What a stage that ends on an error sends: the next stage ends on it.
  void fail(const CodecError& e, Step& step) {
    error(e, step);
    end_of_stream(step);
  }
  void reset(bool force, Ack ack, Step& step) { (void)send(tx, PipelineMsg::reset(force, std::move(ack)), step); }
  bool closed() const { return tx.is_closed(); }
};

// The last stage's outlet: the owner's output channel.
struct ToOutput {
  OutTx tx;
  bool buffer(NodeBuffer b, Step& step) { return send(tx, PipelineOutput(std::move(b)), step); }
  void end_of_stream(Step& step) { (void)send(tx, PipelineOutput(std::unexpected(CodecError::eof())), step); }
  void error(const CodecError& e, Step& step) { (void)send(tx, PipelineOutput(std::unexpected(e)), step); }
  void fail(const CodecError& e, Step& step) { error(e, step); }
  bool closed() const { return tx.is_closed(); }
};

void answer(Ack& ack, CodecStatus r) {
  if (ack) (void)ack->send(std::move(r));
  ack.reset();
}

void intermediate_stage(MsgRx& in, StageErrorStore& errors, ToNextStage& next, DynNode& node) {
  auto inlet_gone = [&] { return in.is_closed(); };
  // A pull error goes on as Error; the stage that receives it records it.
  auto forward = [&](const PullEnd& end, Step& step) {
    if (end.kind == PullEnd::Failed) next.error(end.error, step);
  };
  // The inlet closes before the error travels on, so that once anyone has
  // seen it, pushes into this stage fail with the recorded error.
  auto end_with = [&](const CodecError& e, Step& step) {
    errors.store(e);
    in.close();
    next.fail(e, step);
    return false;
  };
  run_stage(in, node, [&](std::optional<PipelineMsg> msg, Step& step) {
    if (!msg) {
      next.end_of_stream(step);  // the first node is not flushed on the way out
      return false;
    }
    if (auto* d = std::get_if<PipelineMsg::Data>(&msg->value)) {
      auto r = node.push(std::move(d->value));
      if (ok_or_again(r)) {
        forward(drain(node, next, step, false), step);
      } else if (r.error().is_eof()) {
        next.end_of_stream(step);
      } else {
        return end_with(r.error(), step);
      }
      return true;
    }
    if (std::holds_alternative<PipelineMsg::Flush>(msg->value)) {
      (void)node.push(std::nullopt);
      forward(drain_flushed(node, next, step, false, inlet_gone), step);
      next.end_of_stream(step);
      return true;
    }
    if (auto* e = std::get_if<PipelineMsg::Error>(&msg->value)) return end_with(e->error, step);
    auto& rs = std::get<PipelineMsg::Reset>(msg->value);
    if (!rs.force) forward(drain(node, next, step, false), step);
    auto r = node.reset();
    if (!r) {
      errors.store(r.error());
      rs.ack.reset();  // unanswered: the waiter reports the error just recorded
      return end_with(r.error(), step);
    }
    next.reset(rs.force, std::move(rs.ack), step);
    return true;
  });
}

void last_stage(MsgRx& in, StageErrorStore& errors, ToOutput& out, DynNode& node) {
  auto inlet_gone = [&] { return in.is_closed(); };
  auto report = [&](const CodecError& e, Step& step) {
    errors.store(e);
    out.error(e, step);
  };
  run_stage(in, node, [&](std::optional<PipelineMsg> msg, Step& step) {
    if (!msg) {
      out.end_of_stream(step);
      return false;
    }
    if (auto* d = std::get_if<PipelineMsg::Data>(&msg->value)) {
      auto r = node.push(std::move(d->value));
      if (ok_or_again(r)) {
        PullEnd end = drain(node, out, step, false);
        if (end.kind == PullEnd::Eof) out.end_of_stream(step);
        if (end.kind == PullEnd::Failed) report(end.error, step);
      } else if (r.error().is_eof()) {
        out.end_of_stream(step);
      } else {
        report(r.error(), step);  // the last stage keeps running
      }
      return true;
    }
    if (std::holds_alternative<PipelineMsg::Flush>(msg->value)) {
      (void)node.push(std::nullopt);
      PullEnd end = drain_flushed(node, out, step, false, inlet_gone);
      if (end.kind == PullEnd::Failed) report(end.error, step);
      out.end_of_stream(step);  // also after an error: whoever waits for this flush gets its end
      return true;
    }
    if (auto* e = std::get_if<PipelineMsg::Error>(&msg->value)) {
      errors.store(e->error);
      out.fail(e->error, step);
      return false;
    }
    auto& rs = std::get<PipelineMsg::Reset>(msg->value);
    if (!rs.force) {
      PullEnd end = drain(node, out, step, false);
      if (end.kind == PullEnd::Failed) {
        report(end.error, step);
        answer(rs.ack, std::unexpected(end.error));
        return false;  // the node is not reset
      }
    }
    auto r = node.reset();
    if (!r) report(r.error(), step);
    answer(rs.ack, std::move(r));
    return true;
  });
}

// Runs an in-band loop; an exception escaping the node ends the stage like
// an error would, instead of taking the process down.
template <class Out, class Loop>
rt::BlockingJob in_band_job(Loop loop, MsgRx in, std::shared_ptr<StageErrorStore> errors, Out out,
                            BoxedDynNode node) {
  return [loop, in = std::move(in), errors = std::move(errors), out = std::move(out),
          node = std::move(node)]() mutable {
    try {
      loop(in, *errors, out, *node);
    } catch (...) {
      CodecError e = stage_failure(*node, std::current_exception());
      errors->store(e);
      in.close();
      Step none(nullptr);
      out.fail(e, none);
    }
    node.reset();  // the node goes before the stage's senders close
  };
}

// --- finish protocol (sinks) -----------------------------------------------

using SinkTx = rt::Sender<SinkMsg>;
using SinkRx = rt::Receiver<SinkMsg>;

// A middle sink stage's outlet: the next stage's inlet.
struct ToNextSinkStage {
  SinkTx tx;
  bool buffer(NodeBuffer b, Step& step) { return send(tx, SinkMsg::data(std::move(b)), step); }
  void finish(Step& step) { (void)send(tx, SinkMsg::finish(), step); }
  bool closed() const { return tx.is_closed(); }
};

// The last sink stage's outlet. Writer calls run outside the step. A
// packet is recorded and refused; a writer error refuses every later
// buffer and ends the stage.
class ToWriter {
 public:
  ToWriter(AudioWriter& writer, StageErrorStore& errors) : writer_(writer), errors_(errors) {}
  bool buffer(NodeBuffer b, Step& step) {
    if (!b.is_pcm()) {
      errors_.store(CodecError::other(kLastNodeNotPcm));
      return false;
    }
    auto r = step.outside([&] { return writer_.write_frame(b.pcm()); });
    if (!r) failed_ = std::move(r.error());
    return r.has_value();
  }
  bool closed() const { return failed_.has_value(); }
  const std::optional<AudioIOError>& failed() const { return failed_; }
  IoStatus finalize(Step& step) {
    return step.outside([&] { return writer_.finalize(); });
  }

 private:
  AudioWriter& writer_;
  StageErrorStore& errors_;
  std::optional<AudioIOError> failed_;
};

void record(StageErrorStore& errors, const DynNode& node, const char* what, const CodecError& e) {
  errors.store(CodecError::other(std::string("node ") + node.name() + what, e));
}

void sink_middle_stage(SinkRx& in, StageErrorStore& errors, ToNextSinkStage& next, DynNode& node,
                       const std::atomic<bool>& stopped) {
  auto abandoned = [&] { return stopped.load(); };
  // Records why a run of pulls ended early; true when the stage must end.
  auto ends_stage = [&](const PullEnd& end) {
    if (end.kind == PullEnd::Closed) errors.store(CodecError::other("next stage channel closed"));
    if (end.kind == PullEnd::Failed) record(errors, node, " pull error: ", end.error);
    return end.kind == PullEnd::Closed || end.kind == PullEnd::Failed;
  };
  // End of the stream: flush, forward what the node still gives, pass
  // Finish on; the stage ends.
  auto finish = [&](Step& step) {
    in.close();  // from here on the sink's pushes fail with what was recorded
    (void)node.push(std::nullopt);
    (void)ends_stage(drain_flushed(node, next, step, true, abandoned));
    next.finish(step);
    return false;
  };
  run_stage(in, node, [&](std::optional<SinkMsg> msg, Step& step) {
    if (!msg || std::holds_alternative<SinkMsg::Finish>(msg->value)) return finish(step);
    auto r = node.push(std::move(std::get<SinkMsg::Data>(msg->value).value));
    if (ok_or_again(r)) return ends_stage(drain(node, next, step, true)) ? finish(step) : true;
    if (!r.error().is_eof()) record(errors, node, " push error: ", r.error());
    next.finish(step);  // the next stage ends here; what the flush gives comes too late
    return finish(step);
  });
}

rt::BlockingJob sink_middle_job(SinkRx in, std::shared_ptr<StageErrorStore> errors, ToNextSinkStage next,
                                BoxedDynNode node, std::shared_ptr<std::atomic<bool>> stopped) {
  return [in = std::move(in), errors = std::move(errors), next = std::move(next), node = std::move(node),
          stopped = std::move(stopped)]() mutable {
    try {
      sink_middle_stage(in, *errors, next, *node, *stopped);
    } catch (...) {
      errors->store(stage_failure(*node, std::current_exception()));
      Step none(nullptr);
      next.finish(none);  // the later stages still complete the output
    }
    node.reset();
  };
}

IoStatus sink_last_stage(SinkRx& in, StageErrorStore& errors, AudioWriter& writer, DynNode& node,
                         const std::atomic<bool>& stopped) {
  auto abandoned = [&] { return stopped.load(); };
  ToWriter out(writer, errors);
  IoStatus finalized;
  auto end_of_stream = [&](Step& step) {
    (void)node.push(std::nullopt);
    PullEnd end = drain_flushed(node, out, step, true, abandoned);
    if (out.failed()) return false;
    if (end.kind == PullEnd::Failed) record(errors, node, " flush pull error: ", end.error);
    finalized = out.finalize(step);
    return false;
  };
  run_stage(in, node, [&](std::optional<SinkMsg> msg, Step& step) {
    if (!msg || std::holds_alternative<SinkMsg::Finish>(msg->value)) return end_of_stream(step);
    auto r = node.push(std::move(std::get<SinkMsg::Data>(msg->value).value));
    if (ok_or_again(r)) {
      PullEnd end = drain(node, out, step, true);
      if (out.failed()) return false;  // ends at once: no flush, no finalize
      if (end.kind == PullEnd::Failed) record(errors, node, " pull error: ", end.error);
      return true;
    }
    if (!r.error().is_eof()) record(errors, node, " push error: ", r.error());
    return end_of_stream(step);
  });
  if (out.failed()) return std::unexpected(*out.failed());
  return finalized;
}

// --- starting ----------------------------------------------------------------

template <class T>
std::pair<rt::Sender<T>, rt::Receiver<T>> make_channel(std::size_t capacity) {
  return capacity == kUnbounded ? rt::unbounded_channel<T>() : rt::bounded_channel<T>(capacity);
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

// Makes the job of every stage but the last (`make_job(inlet, outlet
// sender, node)`), each fed by the one before, the first by `incoming`;
// returns the last stage's inlet.
template <class M, class MakeJob>
rt::Receiver<M> chain_middle_stages(std::vector<BoxedDynNode>& nodes, rt::Receiver<M> incoming, std::size_t capacity,
                                    std::vector<rt::BlockingJob>& jobs, MakeJob&& make_job) {
  jobs.reserve(nodes.size());
  for (std::size_t k = 0; k + 1 < nodes.size(); ++k) {
    auto [tx, rx] = make_channel<M>(capacity);
    jobs.push_back(make_job(std::move(incoming), std::move(tx), std::move(nodes[k])));
    incoming = std::move(rx);
  }
  return incoming;
}

}  // namespace

CodecResult<PipelineStages> start_pipeline_stages(std::vector<BoxedDynNode> nodes,
                                                  std::shared_ptr<StageErrorStore> errors, std::size_t capacity) {
  if (auto ok = check_can_start(nodes); !ok) return std::unexpected(ok.error());
  auto [input_tx, input_rx] = make_channel<PipelineMsg>(capacity);
  std::vector<rt::BlockingJob> jobs;
  MsgRx last_in = chain_middle_stages(nodes, std::move(input_rx), capacity, jobs, [&](MsgRx in, MsgTx tx, BoxedDynNode node) {
    return in_band_job(intermediate_stage, std::move(in), errors, ToNextStage{std::move(tx)}, std::move(node));
  });
  auto [out_tx, out_rx] = make_channel<PipelineOutput>(capacity);
  jobs.push_back(in_band_job(last_stage, std::move(last_in), errors, ToOutput{std::move(out_tx)},
                             std::move(nodes.back())));
  if (auto ok = start_all(std::move(jobs)); !ok) return std::unexpected(ok.error());
  return PipelineStages{std::move(input_tx), std::move(out_rx)};
}

CodecResult<SinkStages> start_sink_stages(std::vector<BoxedDynNode> nodes, BoxedAudioWriter writer,
                                          std::shared_ptr<StageErrorStore> errors, std::size_t capacity) {
  if (auto ok = check_can_start(nodes); !ok) return std::unexpected(ok.error());
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto [input_tx, input_rx] = make_channel<SinkMsg>(capacity);
  std::vector<rt::BlockingJob> jobs;
  SinkRx last_in = chain_middle_stages(nodes, std::move(input_rx), capacity, jobs, [&](SinkRx in, SinkTx tx, BoxedDynNode node) {
    return sink_middle_job(std::move(in), errors, ToNextSinkStage{std::move(tx)}, std::move(node), stopped);
  });
  // An exception here fails the task: its join handle reports it.
  auto [last_job, last] =
      rt::Runtime::joinable_job([in = std::move(last_in), errors, writer = std::move(writer),
                                 node = std::move(nodes.back()), stopped]() mutable {
        IoStatus r = sink_last_stage(in, *errors, *writer, *node, *stopped);
        node.reset();
        return r;
      });
  jobs.push_back(std::move(last_job));
  if (auto ok = start_all(std::move(jobs)); !ok) return std::unexpected(ok.error());
  return SinkStages{std::move(input_tx), std::move(last), StageStopOnDrop(std::move(stopped))};
}

}  // namespace kestrune
