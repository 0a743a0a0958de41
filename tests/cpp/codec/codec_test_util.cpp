/*
 * Implements the codec test helpers. Sine frames are written in any sample type and layout and
 * read back as doubles for comparison and RMS measurement. Shell runs of the ffmpeg tool write raw
 * PCM into a self-deleting temporary directory, and that PCM is read back here. libavformat-based
 * demux and mux move packets between this project's CodecPacket type and FFmpeg containers.
 * decode_all drives an AudioDecoder through its send/receive cycle and gathers frames, a sample
 * total and the first real error. store and load do the per-type conversion for sine_frame and
 * sample_at, so the two agree on scaling and layout.
 */
#include "codec/codec_test_util.hpp"

#include "base/ffmpeg_util.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace kestrune::testutil {

namespace {

// Copies through memcpy so a sample can be written at any byte offset in a plane without alignment
// or aliasing concerns.
template <class T>
void put(std::uint8_t* dst, T v) {
  std::memcpy(dst, &v, sizeof v);
}

// The read counterpart of put, with the same memcpy reason.
template <class T>
T get(const std::uint8_t* src) {
  T v;
  std::memcpy(&v, src, sizeof v);
  return v;
}

// Converts a value nominally in [-1, 1] to the raw sample type. For x = 0.5, U8 gives lround(63.5)
// + 128 = 64 + 128 = 192, and I16 gives lround(16383.5) = 16384.
void store(SampleType t, std::uint8_t* dst, double x) {
  switch (t) {
    case SampleType::U8: put<std::uint8_t>(dst, static_cast<std::uint8_t>(std::lround(x * 127.0) + 128)); break;
    case SampleType::I16: put<std::int16_t>(dst, static_cast<std::int16_t>(std::lround(x * 32767.0))); break;
    case SampleType::I32: put<std::int32_t>(dst, static_cast<std::int32_t>(std::llround(x * 2147483647.0))); break;
    case SampleType::I64:
      // I64 is scaled as a 32-bit value and then shifted into the upper half. For 0.5 this gives
      // 1073741824 << 32 = 2^62, which load divides by 2^63 to get back 0.5.
      put<std::int64_t>(dst, static_cast<std::int64_t>(std::llround(x * 2147483647.0)) << 32);
      break;
    case SampleType::F32: put<float>(dst, static_cast<float>(x)); break;
    case SampleType::F64: put<double>(dst, x); break;
  }
}

// Integer types are divided by 2^(bits-1), with U8 first re-centred around 128. For example, I16
// 16384 / 32768 = 0.5. Float types come back exactly as stored.
double load(SampleType t, const std::uint8_t* src) {
  switch (t) {
    case SampleType::U8: return (static_cast<int>(*src) - 128) / 128.0;
    case SampleType::I16: return get<std::int16_t>(src) / 32768.0;
    case SampleType::I32: return get<std::int32_t>(src) / 2147483648.0;
    case SampleType::I64: return static_cast<double>(get<std::int64_t>(src)) / 9223372036854775808.0;
    case SampleType::F32: return get<float>(src);
    case SampleType::F64: return get<double>(src);
  }
  // Reached only for a SampleType value outside the listed cases.
  return 0;
}

}  // namespace

AudioFrame sine_frame(const AudioFormat& f, std::size_t n, double freq, double amp, std::size_t start,
                      std::optional<std::int64_t> pts) {
  AudioFrame frame = *AudioFrame::new_alloc(f, n);
  const std::size_t bps = f.bytes_per_sample();
  for (std::size_t c = 0; c < f.channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      // The phase follows the absolute index start + i. Chunks made with increasing start
      // therefore join into one continuous sine, which is how encode_sine in the codec tests
      // builds a stream. Channel c is shifted by 0.3 * c radians.
      const double x = amp * std::sin(2.0 * M_PI * freq * double(start + i) / f.sample_rate + 0.3 * c);
      // Planar data puts channel c in its own plane at i * bps. Interleaved data keeps frames of
      // channels * bps bytes in plane 0. For example, stereo I16 sample 3 of channel 1 sits at (3
      // * 2 + 1) * 2 = 14.
      std::uint8_t* dst = f.is_planar() ? frame.planes()[c].data() + i * bps
                                        : frame.planes()[0].data() + (i * f.channels + c) * bps;
      store(f.sample_format.type, dst, x);
    }
  // A nullopt pts leaves the frame without a timestamp.
  frame.set_pts(pts);
  return frame;
}

// Uses the same offset rule as sine_frame. Because it reads through the view, it works on decoder
// output and on sine_frame output alike.
double sample_at(const AudioFrameView& f, std::size_t c, std::size_t i) {
  const AudioFormat fmt = f.format();
  const std::size_t bps = fmt.bytes_per_sample();
  // In the planar layout the channel selects the plane; in the interleaved layout c becomes an
  // offset inside plane 0.
  if (fmt.is_planar()) return load(fmt.sample_format.type, f.plane(c)->data() + i * bps);
  return load(fmt.sample_format.type, f.plane(0)->data() + (i * fmt.channels + c) * bps);
}

double rms(const AudioFrameView& f, std::size_t c) {
  double acc = 0;
  const std::size_t n = f.nb_samples();
  for (std::size_t i = 0; i < n; ++i) acc += sample_at(f, c, i) * sample_at(f, c, i);
  // A view with no samples yields 0 instead of dividing by zero.
  return n ? std::sqrt(acc / n) : 0.0;
}

TempDir::TempDir() {
  std::random_device rd;
  // Two random_device draws after a fixed prefix make clashes between concurrent runs unlikely.
  // create_directories throws if the directory cannot be made.
  path = std::filesystem::temp_directory_path() / ("kestrune_codec_" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps removal failures from throwing out of a destructor.
  std::filesystem::remove_all(path, ec);
}

int run(const std::string& cmd) {
  // std::system returns a wait status, which the POSIX macros turn into the exit code. The result
  // is -1 when the shell did not exit normally, for example when it was killed by a signal.
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes. A missing file yields an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Demuxed demux(const std::string& path) {
  ffmpeg_backend::silence_ffmpeg_log();
  Demuxed out;
  AVFormatContext* fmt = nullptr;
  // Each early return gives an empty Demuxed: no packets, and rate and channels of 0. The context
  // is closed first once it has been opened.
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  // Picks FFmpeg's preferred audio stream. Packets of every other stream are read and then dropped
  // in the loop below.
  const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) {
    avformat_close_input(&fmt);
    return out;
  }
  const AVStream* st = fmt->streams[idx];
  out.sample_rate = st->codecpar->sample_rate;
  out.channels = st->codecpar->ch_layout.nb_channels;
  // The configuration bytes are copied here so they outlive the format context. The FLAC and Opus
  // tests pass them on to their decoders.
  if (st->codecpar->extradata_size > 0)
    out.extradata.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == idx) {
      CodecPacket p;
      // A missing pts and non-positive durations stay unset instead of carrying FFmpeg's sentinel
      // values into CodecPacket.
      if (pkt->pts != AV_NOPTS_VALUE) p.pts = pkt->pts;
      if (pkt->duration > 0) p.duration = pkt->duration;
      p.data.assign(pkt->data, pkt->data + pkt->size);
      p.time_base = {st->time_base.num, st->time_base.den};
      out.packets.push_back(std::move(p));
    }
    // av_read_frame refills the same packet each time, so it is unreferenced after every read,
    // kept or not.
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return out;
}

bool mux(const std::string& path, const char* format, const char* codec_name, int sample_rate, int channels,
         ByteSpan extradata, const std::vector<CodecPacket>& packets) {
  AVFormatContext* oc = nullptr;
  // The container is chosen by format name. The codec is looked up only to supply its id to the
  // stream parameters; no encoder is opened.
  if (avformat_alloc_output_context2(&oc, nullptr, format, path.c_str()) < 0 || !oc) return false;
  bool ok = false;
  const AVCodec* codec = avcodec_find_decoder_by_name(codec_name);
  AVStream* st = codec ? avformat_new_stream(oc, nullptr) : nullptr;
  AVPacket* pkt = av_packet_alloc();
  if (st && pkt) {
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = codec->id;
    st->codecpar->sample_rate = sample_rate;
    // The channel count alone picks FFmpeg's default layout for that count.
    av_channel_layout_default(&st->codecpar->ch_layout, channels);
    if (!extradata.empty()) {
      // The extradata gets FFmpeg's allocator and the required zeroed padding, because the format
      // context takes ownership of it and frees it with avformat_free_context.
      st->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
      st->codecpar->extradata_size = static_cast<int>(extradata.size());
    }
    // This time base is a request that avformat_write_header may replace. Packet times are
    // therefore rescaled against st->time_base after the header has been written.
    st->time_base = AVRational{1, sample_rate};
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0) {
      ok = avformat_write_header(oc, nullptr) >= 0;
      for (const CodecPacket& p : packets) {
        if (!ok) break;
        if (av_new_packet(pkt, static_cast<int>(p.data.size())) < 0) {
          ok = false;
          break;
        }
        std::memcpy(pkt->data, p.data.data(), p.data.size());
        const AVRational from{p.time_base.num, p.time_base.den};
        // Times move from each packet's own time base to the stream's. For example, 1152 in
        // 1/44100 stays 1152 when the stream keeps 1/44100.
        pkt->pts = p.pts ? av_rescale_q(*p.pts, from, st->time_base) : AV_NOPTS_VALUE;
        // When dts is absent it falls back to pts. A packet with neither is written without
        // timestamps.
        pkt->dts = p.dts ? av_rescale_q(*p.dts, from, st->time_base) : pkt->pts;
        pkt->duration = p.duration ? av_rescale_q(*p.duration, from, st->time_base) : 0;
        pkt->stream_index = st->index;
        ok = av_write_frame(oc, pkt) >= 0;
        av_packet_unref(pkt);
      }
      // The trailer is written only if the header and every packet went out. The pb handle is
      // closed in either case.
      if (ok) ok = av_write_trailer(oc) >= 0;
      avio_closep(&oc->pb);
    }
  }
  av_packet_free(&pkt);
  // Runs on every path, including when no codec, stream or packet could be obtained.
  avformat_free_context(oc);
  return ok;
}

namespace {
template <class T>
std::optional<std::vector<T>> ffmpeg_decode(const std::string& path, int channels, const char* fmt) {
  // The raw output is written next to the input, for example a.mp3.f32le. -y lets reruns overwrite
  // it.
  const std::string raw = path + "." + fmt;
  // -xerror makes the tool exit non-zero on a decoding error, so nullopt reports damaged input as
  // well as a missing file. Paths are wrapped in single quotes for the shell.
  const std::string cmd = "ffmpeg -nostdin -y -v error -xerror -i '" + path + "' -ac " + std::to_string(channels) +
                          " -f " + fmt + " '" + raw + "'";
  if (run(cmd) != 0) return std::nullopt;
  auto bytes = read_file(raw);
  // Trailing bytes short of a whole sample are dropped by the integer division.
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}
}  // namespace

std::optional<std::vector<float>> ffmpeg_decode_f32(const std::string& path, int channels) {
  return ffmpeg_decode<float>(path, channels, "f32le");
}

std::optional<std::vector<std::int16_t>> ffmpeg_decode_s16(const std::string& path, int channels) {
  return ffmpeg_decode<std::int16_t>(path, channels, "s16le");
}

Decoded decode_all(AudioDecoder& dec, std::vector<CodecPacket> packets, bool flush) {
  Decoded out;
  // Drains the frames the decoder has ready. Again and Eof end the drain normally. Any other error
  // is kept only if no error has been recorded yet, so out.error holds the first one.
  auto pull = [&] {
    for (;;) {
      auto f = dec.receive_frame();
      if (!f) {
        if (!f.error().is_again() && !f.error().is_eof() && !out.error) out.error = f.error();
        return;
      }
      out.samples += f->nb_samples();
      out.frames.push_back(std::move(*f));
    }
  };
  for (auto& p : packets) {
    // An Again from send_packet is not recorded. Every other failure is recorded once, and frames
    // are pulled after each packet either way.
    if (auto st = dec.send_packet(std::move(p)); !st && !st.error().is_again() && !out.error) out.error = st.error();
    pull();
  }
  if (flush) {
    // A nullopt packet signals end of input. Any failure of this flush is recorded, and the final
    // pull collects the frames that are still held back.
    if (auto st = dec.send_packet(std::nullopt); !st && !out.error) out.error = st.error();
    pull();
  }
  return out;
}

}  // namespace kestrune::testutil
