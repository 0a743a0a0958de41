/*
 * Binds LineAudioWriter and ParallelAudioWriter and provides the take_* helpers that move native
 * writers out of their Python wrappers for other bindings. Constructors, bind and add_processor
 * take ownership from the objects passed through take_content or take_processor, leaving those
 * objects empty. LineAudioWriter calls run on the calling thread with the lock released.
 * ParallelAudioWriter calls are started with begin_* and waited for slice by slice so Ctrl-C can
 * interrupt them; settle makes the next call wait out any call left running.
 */
#include "python/io/writer.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/pipeline/buffer.hpp"
#include "python/io/file.hpp"
#include "python/codec/processor.hpp"

namespace kestrune::python {

ParallelAudioWriterPy::~ParallelAudioWriterPy() {
  if (!inner) return;
  // A taken wrapper owns nothing to close. Otherwise the writer is moved into a local that is
  // destroyed inside close_releasing_gil, so its workers are joined without the interpreter lock.
  close_releasing_gil([&] { ParallelAudioWriter gone = inner.take(); });
}

namespace {

constexpr const char* kLineNotPcm = "LineAudioWriter.push 仅支持 PCM（NodeBuffer kind=pcm）";
constexpr const char* kParallelNotPcm = "ParallelAudioWriter.push 仅支持 PCM（NodeBuffer kind=pcm）";

BoxedAudioWriter take_line_writer(py::handle obj) {
  // Shared by take_any_audio_writer and take_native_writer, so both empty a LineAudioWriter the
  // same way.
  return std::make_unique<LineAudioWriter>(take_content(obj.cast<LineAudioWriterPy&>(), &LineAudioWriterPy::inner));
}

}  // namespace

// A ParallelAudioWriter object is refused here, so one cannot be bound inside another.
BoxedAudioWriter take_any_audio_writer(py::handle obj) {
  if (py::isinstance<AudioFileWriterPy>(obj))
    return std::make_unique<AudioFileWriter>(take_content(obj.cast<AudioFileWriterPy&>(), &AudioFileWriterPy::writer));
  if (py::isinstance<LineAudioWriterPy>(obj)) return take_line_writer(obj);
  throw py::value_error("ParallelAudioWriter only supports AudioFileWriter / LineAudioWriter");
}

// Unlike take_any_audio_writer, this also accepts a ParallelAudioWriter and returns nullopt rather
// than raising for other objects. Each kind is paired with the message its own push uses to refuse
// a packet buffer.
std::optional<NativeWriter> take_native_writer(py::handle obj) {
  if (py::isinstance<AudioFileWriterPy>(obj))
    return NativeWriter{take_writer_contents(obj.cast<AudioFileWriterPy&>()), kFileWriterNotPcm};
  if (py::isinstance<LineAudioWriterPy>(obj))
    return NativeWriter{take_line_writer(obj), kLineNotPcm};
  if (py::isinstance<ParallelAudioWriterPy>(obj))
    return NativeWriter{std::make_unique<ParallelAudioWriter>(
                            take_content(obj.cast<ParallelAudioWriterPy&>(), &ParallelAudioWriterPy::inner)),
                        kParallelNotPcm};
  return std::nullopt;
}

namespace {

constexpr const char* kPushDoc = "`AsyncDynRunner` 兼容：push(buf: NodeBuffer)（仅支持 PCM）。";

// --- LineAudioWriter -----------------------------------------------------------

LineAudioWriterPy* new_line_writer(AudioFileWriterPy& writer, py::object processors) {
  // Every element is checked before anything is taken.
  std::vector<ProcessorPy*> procs;
  if (!processors.is_none()) procs = instances_of<ProcessorPy>(processors, "processors");
  // From here on, what was taken stays taken even when a later take fails.
  BoxedAudioWriter file_writer = std::make_unique<AudioFileWriter>(take_content(writer, &AudioFileWriterPy::writer));
  std::vector<BoxedProcessor> chain;
  chain.reserve(procs.size());
  // Processors are taken in list order and keep that order in the chain.
  for (ProcessorPy* p : procs) chain.push_back(take_processor(*p));
  auto out = std::make_unique<LineAudioWriterPy>();
  out->inner.put(LineAudioWriter(std::move(file_writer), std::move(chain)));
  // pybind11's factory init takes ownership of the returned pointer.
  return out.release();
}

void add_processor(LineAudioWriterPy& self, ProcessorPy& p) {
  BoxedProcessor processor = take_processor(p);
  self.inner.get().push_processor(std::move(processor));  // dropped when the line writer is gone
}

void line_push(LineAudioWriterPy& self, NodeBufferPy& buf) {
  // take_pcm empties the buffer before checking its kind, so a packet buffer passed here is left
  // empty as well as refused.
  const AudioFrame frame = take_pcm(buf, kLineNotPcm);
  LineAudioWriter& w = self.inner.get();
  unwrap(without_gil([&] { return w.write_frame(frame); }));
}

void line_finalize(LineAudioWriterPy& self) {
  if (!self.inner) return;  // handed to a ParallelAudioWriter, which finalizes it
  LineAudioWriter& w = self.inner.get();
  unwrap(without_gil([&] { return w.finalize(); }));
}

// --- ParallelAudioWriter ---------------------------------------------------------

// Waits (interruptibly) for a call that an interrupt left running, without
// collecting it: the next call reports its error. Nothing is taken from the
// caller's arguments before this, so an interrupt here loses nothing.
void settle(ParallelAudioWriter& w) {
  // With no call left running, this returns at once without waiting.
  if (!w.in_progress()) return;
  // wait_idle is tried one slice at a time so an interrupt can break the wait; true ends it,
  // nullopt asks for another slice.
  wait_interruptibly([&](std::chrono::milliseconds slice) -> std::optional<bool> {
    if (w.wait_idle(slice)) return true;
    return std::nullopt;
  });
}

// Begins a call with `begin` and waits for it interruptibly, all in one
// release of the lock (one per push); raises the call's error.
template <class Begin>
void run_call(ParallelAudioWriter& w, Begin begin) {
  bool begun = false;
  unwrap(wait_interruptibly([&](std::chrono::milliseconds slice) -> std::optional<IoStatus> {
    // std::exchange lets begin run only on the first slice, so later slices never start a second
    // call. A failure to start returns at once; otherwise each slice polls the running call until
    // it gives its status.
    if (!std::exchange(begun, true))
      if (IoStatus started = begin(); !started) return started;
    return w.poll(slice);
  }));
}

ParallelAudioWriterPy* new_parallel_writer(py::handle writers) {
  const py::sequence items = sequence_arg(writers, "writers", "a sequence of AudioFileWriter / LineAudioWriter");
  auto out = std::make_unique<ParallelAudioWriterPy>();  // on a failure, the writers taken so far are dropped
  // Writers are taken in sequence order; when item k raises, items 0 to k-1 are already emptied
  // and are dropped with out.
  for (std::size_t i = 0; i < items.size(); ++i) out->inner.get().push(take_any_audio_writer(items[i]));
  return out.release();
}

void bind_writer(ParallelAudioWriterPy& self, py::handle writer) {
  ParallelAudioWriter& w = self.inner.get();
  w.push(take_any_audio_writer(writer));
}

void parallel_push(ParallelAudioWriterPy& self, NodeBufferPy& buf) {
  ParallelAudioWriter& w = self.inner.get();
  // Settling comes before the frame is taken, so an interrupt while waiting for a leftover call
  // leaves buf untouched.
  settle(w);
  AudioFrame frame = take_pcm(buf, kParallelNotPcm);
  run_call(w, [&] { return w.begin_write_frame(std::move(frame)); });
}

void parallel_finalize(ParallelAudioWriterPy& self) {
  ParallelAudioWriter& w = self.inner.get();
  // Same order as push: a leftover call is settled before finalize begins.
  settle(w);
  run_call(w, [&] { return w.begin_finalize(); });
}

}  // namespace

void bind_writers(py::module_& m) {
  Class<ParallelAudioWriterPy>(
      m, "ParallelAudioWriter", "(writers)",
      "Python 侧 ParallelAudioWriter：把多个 `AudioFileWriter` 绑定为一个 writer，每帧并行写入所有 writer。\n\n"
      "- 目前仅支持绑定已初始化的 `AudioFileWriter`（构造时提供了 `input_format`）。")
      .init(&new_parallel_writer, py::arg("writers"))
      .method("bind", "($self, writer)", &bind_writer, "追加绑定一个 `AudioFileWriter`。", py::arg("writer"))
      .property("len", [](const ParallelAudioWriterPy& self) { return self.inner.get().len(); })
      .method("push", "($self, buf)", &parallel_push, kPushDoc, py::arg("buf"))
      .method("finalize", "($self)", &parallel_finalize, "");

  Class<LineAudioWriterPy>(m, "LineAudioWriter", "(writer, processors=None)",
                           "Python 侧 LineAudioWriter：`processors (PCM->PCM)* -> AudioWriter`。\n\n"
                           "- 目前 final writer 仅支持 `AudioFileWriter`（会被 move/搬空）。\n"
                           "- processors 支持 `Processor`（会被 move/搬空）。")
      .init(&new_line_writer, py::arg("writer"), py::arg("processors") = py::none())
      .method("add_processor", "($self, p)", &add_processor,
              "追加绑定一个 processor（追加到链末端）。\n\n传入的 `Processor` 会被“搬空”，不可再使用。", py::arg("p"))
      .method("push", "($self, buf)", &line_push, kPushDoc, py::arg("buf"))
      .method("finalize", "($self)", &line_finalize, "");
}

}  // namespace kestrune::python
