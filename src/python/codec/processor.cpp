/*
 * Exposes AudioProcessor implementations to Python as Processor objects and as pipeline nodes.
 * Each Processor wraps one boxed processor plus wrapper state: input and output format, a waiting
 * output array and a flushed flag. put_frame does one of two things. If the processor supports
 * process_into, it processes the frame straight into a new array held in `ready`. Otherwise it
 * sends the frame in. get_frame returns `ready` first, and otherwise receives from the processor.
 * The *NodeConfig classes are plain records that make_processor_node validates and turns into
 * nodes. take_processor moves the inner processor out to a new owner.
 */
#include "python/codec/processor.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/processor/compressor_processor.hpp"
#include "codec/processor/gain_processor.hpp"
#include "codec/processor/identity_processor.hpp"
#include "codec/processor/resample_processor.hpp"
#include "pipeline/node/processor_node.hpp"
#include "pipeline/node/tap_node.hpp"
#include "python/binding.hpp"
#include "python/base/errors.hpp"
#include "python/base/format.hpp"
#include "python/pipeline/buffer.hpp"

namespace kestrune::python {

namespace {

// An absent format stays absent, leaving the processor to learn its format from the first frame it
// sees.
std::optional<CoreFormat> to_core_opt(const std::optional<AudioFormat>& f) {
  if (!f) return std::nullopt;
  return to_core(*f);
}

// --- node configs: plain records, validated only when a node is made ---

struct GainNodeConfig {
  // Absent lets the gain node take its format from its input.
  std::optional<AudioFormat> format;
  double gain = 1.0;
};

struct IdentityNodeConfig {
  std::string kind;
};

struct ResampleNodeConfig {
  std::optional<AudioFormat> in_format;
  AudioFormat out_format;
  // Absent leaves output frames at the size the resampler produces. When set, set_output_chunker
  // re-chunks them, with pad_final passed alongside.
  std::optional<std::size_t> out_chunk_samples;
  bool pad_final = true;
  std::string quality = "default";
};

// "default" or "high" (ASCII case-insensitive).
ResampleQuality parse_quality(std::string_view text) {
  // Lower-cased first, so "High" and "HIGH" both select High; any other text raises.
  const std::string q = ascii_lower(text);
  if (q == "default") return ResampleQuality::Default;
  if (q == "high") return ResampleQuality::High;
  throw py::value_error("quality only supports: default/high");
}

struct CompressorNodeConfig {
  std::optional<AudioFormat> format;
  // Absent falls back to the format's sample rate when the node is made; if both are absent, it
  // raises.
  std::optional<float> sample_rate;
  float threshold_db = -18.0f;
  float knee_width_db = 6.0f;
  float ratio = 4.0f;
  float expansion_ratio = 2.0f;
  float expansion_threshold_db = -60.0f;
  float attack_time = 0.01f;
  float release_time = 0.10f;
  float master_gain_db = 0.0f;
};

template <class P>
BoxedDynNode processor_node(P processor) {
  // Moves the processor into a ProcessorNode of its own type and returns it boxed as a dynamic
  // node.
  return std::make_unique<ProcessorNode<P>>(std::move(processor));
}

GainProcessor make_gain(const std::optional<AudioFormat>& format, double gain) {
  const auto core = to_core_opt(format);  // "invalid sample_type" first
  return unwrap(GainProcessor::create(core, gain));
}

ResampleProcessor make_resample(const std::optional<AudioFormat>& in, const AudioFormat& out,
                                std::optional<std::size_t> chunk, bool pad_final, std::string_view quality_text) {
  const auto in_core = to_core_opt(in);
  const CoreFormat out_core = to_core(out);
  const ResampleQuality quality = parse_quality(quality_text);
  // With an input format, creation can fail and raises. Without one, the resampler is created
  // deferred, knowing only its output side. Either way the output chunker is set afterwards, and
  // its failure also raises.
  ResampleProcessor p = in_core ? unwrap(ResampleProcessor::create(*in_core, out_core, quality))
                                : ResampleProcessor::create_deferred(out_core, quality);
  unwrap(p.set_output_chunker(chunk, pad_final));
  return p;
}

CompressorProcessor make_compressor(const std::optional<CoreFormat>& format, const DynamicsParams& params) {
  // A known format lets creation fail here and raise; otherwise the compressor waits for the first
  // frame to learn its format.
  if (format) return unwrap(CompressorProcessor::create_with_format(*format, params));
  return CompressorProcessor::create_deferred(params);
}

template <class P>
ProcessorPy wrap(P processor, std::optional<CoreFormat> in, std::optional<CoreFormat> out) {
  // The wrapper records both formats so put_frame and output_format can answer before the
  // processor sees input; absent ones are filled in by the first put_frame.
  ProcessorPy p;
  p.inner.put(std::make_unique<P>(std::move(processor)));
  p.in_format = in;
  p.out_format = out;
  return p;
}

py::object make_processor_node(const std::string& kind_text, py::handle config) {
  // Kind matching is case-insensitive, so "Gain" selects the gain node.
  const std::string kind = ascii_lower(kind_text);
  if (kind == "identity") {
    auto& c = expect_instance<IdentityNodeConfig>(config, "config");
    const auto k = parse_node_kind(c.kind);
    if (!k) throw py::value_error("IdentityNodeConfig.kind 仅支持: pcm/packet");
    return make_dyn_node_object(std::make_unique<IdentityNode>(*k));
  }
  if (kind == "resample") {
    auto& c = expect_instance<ResampleNodeConfig>(config, "config");
    return make_dyn_node_object(
        processor_node(make_resample(c.in_format, c.out_format, c.out_chunk_samples, c.pad_final, c.quality)));
  }
  if (kind == "gain") {
    auto& c = expect_instance<GainNodeConfig>(config, "config");
    return make_dyn_node_object(processor_node(make_gain(c.format, c.gain)));
  }
  if (kind == "compressor") {
    auto& c = expect_instance<CompressorNodeConfig>(config, "config");
    std::optional<float> rate = c.sample_rate;
    // For example, sample_rate=None with a 44100 Hz format gives 44100.0f; an explicit sample_rate
    // wins over the format's.
    if (!rate && c.format) rate = static_cast<float>(c.format->sample_rate);
    if (!rate) throw py::value_error("CompressorNodeConfig.sample_rate is required when format=None");
    // The format is converted only after the sample-rate check, so a missing rate is reported
    // first.
    const auto core = to_core_opt(c.format);
    const DynamicsParams params{*rate, c.threshold_db, c.knee_width_db, c.ratio, c.expansion_ratio,
                                c.expansion_threshold_db, c.attack_time, c.release_time, c.master_gain_db};
    return make_dyn_node_object(processor_node(make_compressor(core, params)));
  }
  throw py::value_error("kind only support: identity/resample/gain/compressor");
}

// The processor's own answer to input while an output waits.
[[noreturn]] void refuse_while_output_waits() { map_codec_err(CodecError::again()); }

void put_frame(ProcessorPy& self, py::handle pcm, std::optional<std::int64_t> pts,
               std::optional<AudioFormat> format) {
  AudioProcessor& p = *self.inner.get();
  // After flush the processor has seen end of input, so further input is refused until reset
  // clears the flag.
  if (self.flushed)
    throw std::runtime_error("Processor 已 flush（输入结束），不能再 put_frame；如需继续输入，请新建一个 Processor");
  // The first put_frame of a Processor without an input format fixes it here. An output format
  // still unknown is set equal to it.
  if (!self.in_format) {
    if (!format)
      throw py::value_error(
          "Processor 输入格式未知：请在 put_frame(..., format=AudioFormat(...)) 里显式提供 format，"
          "或在构造 Processor 时指定 format");
    self.in_format = to_core(*format);
    if (!self.out_format) self.out_format = self.in_format;
  }
  // Processors copy what they keep, so the array is lent, not copied.
  NdarrayFrame frame(pcm, *self.in_format);
  if (pts) frame.set_pts(*pts);
  // While an array waits in `ready`, new input is refused with the processor's own try-again
  // error, so the caller must call get_frame first.
  if (self.ready) refuse_while_output_waits();
  // Only non-empty frames take the direct path; an empty frame, or a processor without
  // process_into, goes through send_frame.
  if (p.processes_into() && frame.nb_samples() > 0) {
    // One pass: the samples go from the caller's array into the array
    // get_frame returns, processed on the way.
    PcmArray out = new_pcm_array(frame.format(), frame.nb_samples());
    unwrap(without_gil([&] { return p.process_into(frame, out.planes); }));
    // The result is held, not returned: get_frame hands it over, and put_frame and flush refuse
    // until then.
    self.ready = std::move(out.array);
    return;
  }
  // Here output, if any, comes later through receive_frame in get_frame.
  unwrap(without_gil([&] { return p.send_frame(&frame); }));
}

void flush(ProcessorPy& self) {
  // Repeated flushes do nothing.
  if (self.flushed) return;
  AudioProcessor& p = *self.inner.get();
  if (self.ready) refuse_while_output_waits();
  // A null frame signals end of input. flushed is set only after the processor accepts it, so a
  // failed flush can be tried again.
  unwrap(without_gil([&] { return p.send_frame(nullptr); }));
  self.flushed = true;
}

py::object get_frame(ProcessorPy& self, bool force, const std::string& layout) {
  AudioProcessor& p = *self.inner.get();
  // force flushes first, so what the processor still buffers can drain through receive_frame.
  if (force) flush(self);
  const bool planar = parse_layout(layout);
  // A waiting array is returned before anything is received, and is cleared as it goes. It has the
  // input format's layout, so it is passed through as is when the requested layout matches and
  // converted when it does not.
  if (self.ready) {
    const py::object out = std::exchange(self.ready, py::object());
    if (planar == self.in_format->is_planar()) return out;
    return frame_to_numpy(NdarrayFrame(out, *self.in_format), planar);
  }
  auto r = without_gil([&] { return p.receive_frame(); });
  if (!r) {
    // No output yet (again) and end of stream (eof) both return None; any other error raises.
    if (r.error().is_again() || r.error().is_eof()) return py::none();
    map_codec_err(r.error());
  }
  return frame_to_numpy(*r, planar);
}

}  // namespace

BoxedProcessor take_processor(ProcessorPy& p) {
  // A waiting output lives only in the wrapper, so the handover is refused until it is fetched,
  // rather than dropping it.
  if (p.ready)
    throw std::runtime_error("Processor has an output waiting for get_frame: fetch it before handing the Processor over");
  // take_content moves the processor out of the wrapper; taking again, or from a wrapper never
  // initialized, raises with this message.
  return take_content(p, &ProcessorPy::inner, "Processor is not initialized or already taken by LineAudioWriter");
}

BoxedProcessor take_processor(py::handle obj, const char* arg) {
  // Overload for arguments still held as Python objects; arg names the argument when the object is
  // not a Processor.
  return take_processor(expect_instance<ProcessorPy>(obj, arg));
}

void bind_processors(py::module_& m) {
  Class<ProcessorPy>(m, "Processor", nullptr,
                     "Python 侧 Processor（PCM->PCM）：目前包含 IdentityProcessor / ResampleProcessor / "
                     "GainProcessor / CompressorProcessor。")
      .static_method(
          "identity", "(format=None)",
          [](std::optional<AudioFormat> format) {
            const auto core = to_core_opt(format);
            // Identity leaves the format unchanged, so the same format, or none, is recorded as
            // input and output.
            return wrap(IdentityProcessor(core), core, core);
          },
          "创建 identity processor：\n- format=None：不做格式约束\n- format=AudioFormat：严格要求输入匹配",
          py::arg("format") = py::none())
      .static_method(
          "gain", "(format=None, gain=1.0)",
          [](std::optional<AudioFormat> format, double gain) {
            GainProcessor p = make_gain(format, gain);
            // The format is read back from the built processor rather than from the argument.
            const auto core = p.input_format();
            return wrap(std::move(p), core, core);
          },
          "创建 gain processor（线性增益，PCM->PCM，不改变格式）。", py::arg("format") = py::none(),
          py::arg("gain") = 1.0)
      .static_method(
          "resample", "(in_format, out_format, out_chunk_samples=None, pad_final=True, quality=\"default\")",
          [](std::optional<AudioFormat> in_format, const AudioFormat& out_format,
             std::optional<std::size_t> out_chunk_samples, bool pad_final, const std::string& quality) {
            ResampleProcessor p = make_resample(in_format, out_format, out_chunk_samples, pad_final, quality);
            // Both formats come from the built resampler; with in_format=None its input side stays
            // unknown until the first frame.
            const auto in = p.input_format();
            const auto out = p.output_format();
            return wrap(std::move(p), in, out);
          },
          "创建 resample processor（自动选择后端：ffmpeg 优先，否则 linear）。\n\n"
          "- in_format=None：首帧推断输入格式（更适合接入 NodeBuffer/文件 reader 等“自带格式”的场景）\n"
          "- in_format=AudioFormat：严格要求输入匹配（channels/planar/sample_type 等）\n"
          "- out_chunk_samples/pad_final 可用于“重分帧”",
          py::arg("in_format"), py::arg("out_format"), py::arg("out_chunk_samples") = py::none(),
          py::arg("pad_final") = true, py::arg("quality") = "default")
      .static_method(
          "compressor",
          "(format, sample_rate, threshold_db, knee_width_db, ratio, expansion_ratio, expansion_threshold_db, "
          "attack_time, release_time, master_gain_db)",
          [](std::optional<AudioFormat> format, float sample_rate, float threshold_db, float knee_width_db,
             float ratio, float expansion_ratio, float expansion_threshold_db, float attack_time, float release_time,
             float master_gain_db) {
            // Here sample_rate is a required argument, whereas CompressorNodeConfig can take it
            // from format.
            const auto core = to_core_opt(format);
            const DynamicsParams params{sample_rate,  threshold_db, knee_width_db, ratio,         expansion_ratio,
                                        expansion_threshold_db, attack_time, release_time, master_gain_db};
            return wrap(make_compressor(core, params), core, core);
          },
          "创建 compressor processor（动态压缩 + 扩展/门，PCM->PCM，不改变格式）。\n\n"
          "- format=None：首帧推断输入格式并初始化 compressor（channels 由首帧推断）\n"
          "- format=AudioFormat：严格要求输入匹配",
          py::arg("format"), py::arg("sample_rate"), py::arg("threshold_db"), py::arg("knee_width_db"),
          py::arg("ratio"), py::arg("expansion_ratio"), py::arg("expansion_threshold_db"), py::arg("attack_time"),
          py::arg("release_time"), py::arg("master_gain_db"))
      .method("put_frame", "($self, pcm, pts=None, format=None)", &put_frame,
              "输入一帧 PCM（numpy）。\n\n"
              "- 当 Processor 输入格式未知（例如 Processor.identity(format=None) / "
              "Processor.gain(format=None)）时，\n"
              "  允许通过 `format=...` 在第一次 put_frame 时显式指定输入格式。",
              py::arg("pcm"), py::arg("pts") = py::none(), py::arg("format") = py::none())
      .method("get_frame", "($self, force=False, layout=\"planar\")", &get_frame,
              "取出一帧输出 PCM：\n- 返回 numpy；无输出返回 None", py::arg("force") = false,
              py::arg("layout") = "planar")
      .method("flush", "($self)", &flush, "flush：通知输入结束（之后继续 get_frame 直到 EOF）。")
      .method(
          "reset", "($self)",
          [](ProcessorPy& self) {
            AudioProcessor& p = *self.inner.get();
            // The processor is reset without the interpreter lock. Clearing the waiting output and
            // the flushed flag lets input be accepted again; the learned formats are kept.
            unwrap(without_gil([&] { return p.reset(); }));
            self.ready = py::object();
            self.flushed = false;
          },
          "重置内部状态（清空缓存、回到初始态），可继续接收新的流。")
      .method(
          "output_format", "($self)",
          [](ProcessorPy& self) -> std::optional<AudioFormat> {
            // None until a format is known, either from construction or from the first put_frame.
            if (!self.out_format) return std::nullopt;
            return audio_format_from_core(*self.out_format);
          },
          "输出格式（若已知）。")
      .property("name", [](const ProcessorPy& self) { return std::string(self.inner.get()->name()); });

  // Node configs have writable fields; values are checked only when make_processor_node builds the
  // node, not when they are set.
  Class<GainNodeConfig>(m, "GainNodeConfig", "(format=None, gain=1.0)", "pipeline 节点：GainProcessorNode 的 config")
      .init([](std::optional<AudioFormat> format, double gain) { return GainNodeConfig{std::move(format), gain}; },
            py::arg("format") = py::none(), py::arg("gain") = 1.0)
      .field("format", &GainNodeConfig::format)
      .field("gain", &GainNodeConfig::gain)
      .picklable([](const GainNodeConfig& c) { return py::make_tuple(c.format, c.gain); });

  Class<IdentityNodeConfig>(m, "IdentityNodeConfig", "(kind)", "pipeline 节点：IdentityNode 的 config")
      .init([](std::string kind) { return IdentityNodeConfig{std::move(kind)}; }, py::arg("kind"))
      .field("kind", &IdentityNodeConfig::kind)
      .picklable([](const IdentityNodeConfig& c) { return py::make_tuple(c.kind); });

  Class<ResampleNodeConfig>(m, "ResampleNodeConfig",
                            "(in_format, out_format, out_chunk_samples=None, pad_final=True, quality=\"default\")",
                            "pipeline 节点：ResampleProcessorNode 的 config")
      .init(
          [](std::optional<AudioFormat> in_format, AudioFormat out_format, std::optional<std::size_t> out_chunk_samples,
             bool pad_final, std::string quality) {
            return ResampleNodeConfig{std::move(in_format), std::move(out_format), out_chunk_samples, pad_final,
                                      std::move(quality)};
          },
          py::arg("in_format"), py::arg("out_format"), py::arg("out_chunk_samples") = py::none(),
          py::arg("pad_final") = true, py::arg("quality") = "default")
      .field("in_format", &ResampleNodeConfig::in_format)
      .field("out_format", &ResampleNodeConfig::out_format)
      .field("out_chunk_samples", &ResampleNodeConfig::out_chunk_samples)
      .field("pad_final", &ResampleNodeConfig::pad_final)
      .field("quality", &ResampleNodeConfig::quality)
      .picklable([](const ResampleNodeConfig& c) {
        // The pickle tuple follows the constructor's parameter order, in_format first and quality
        // last.
        return py::make_tuple(c.in_format, c.out_format, c.out_chunk_samples, c.pad_final, c.quality);
      });

  // threshold_db and expansion_threshold_db default to -18.0 and -60.0;
  // the text signature shows negative defaults as "...".
  Class<CompressorNodeConfig>(m, "CompressorNodeConfig",
                              "(format, sample_rate=None, threshold_db=..., knee_width_db=6.0, ratio=4.0, "
                              "expansion_ratio=2.0, expansion_threshold_db=..., attack_time=0.01, release_time=0.10, "
                              "master_gain_db=0.0)",
                              "pipeline 节点：CompressorProcessorNode 的 config")
      .init(
          [](std::optional<AudioFormat> format, std::optional<float> sample_rate, float threshold_db,
             float knee_width_db, float ratio, float expansion_ratio, float expansion_threshold_db, float attack_time,
             float release_time, float master_gain_db) {
            return CompressorNodeConfig{std::move(format), sample_rate,     threshold_db,
                                        knee_width_db,     ratio,           expansion_ratio,
                                        expansion_threshold_db, attack_time, release_time,
                                        master_gain_db};
          },
          py::arg("format"), py::arg("sample_rate") = py::none(), py::arg("threshold_db") = -18.0f,
          py::arg("knee_width_db") = 6.0f, py::arg("ratio") = 4.0f, py::arg("expansion_ratio") = 2.0f,
          py::arg("expansion_threshold_db") = -60.0f, py::arg("attack_time") = 0.01f,
          py::arg("release_time") = 0.10f, py::arg("master_gain_db") = 0.0f)
      .field("format", &CompressorNodeConfig::format)
      .field("sample_rate", &CompressorNodeConfig::sample_rate)
      .field("threshold_db", &CompressorNodeConfig::threshold_db)
      .field("knee_width_db", &CompressorNodeConfig::knee_width_db)
      .field("ratio", &CompressorNodeConfig::ratio)
      .field("expansion_ratio", &CompressorNodeConfig::expansion_ratio)
      .field("expansion_threshold_db", &CompressorNodeConfig::expansion_threshold_db)
      .field("attack_time", &CompressorNodeConfig::attack_time)
      .field("release_time", &CompressorNodeConfig::release_time)
      .field("master_gain_db", &CompressorNodeConfig::master_gain_db)
      .picklable([](const CompressorNodeConfig& c) {
        // The pickle tuple follows the constructor's parameter order, format first and
        // master_gain_db last.
        return py::make_tuple(c.format, c.sample_rate, c.threshold_db, c.knee_width_db, c.ratio, c.expansion_ratio,
                              c.expansion_threshold_db, c.attack_time, c.release_time, c.master_gain_db);
      });

  // The kind is matched case-insensitively, and the config must be the NodeConfig class for that
  // kind.
  def_function(m, "make_processor_node", "(kind, config)", &make_processor_node,
               "统一的 processor 节点工厂：通过字符串选择 processor，并用 *NodeConfig 提供参数。", py::arg("kind"),
               py::arg("config"));
}

}  // namespace kestrune::python
