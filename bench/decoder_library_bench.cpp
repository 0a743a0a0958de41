// FLAC and MP3 decoding: our file readers against the dedicated decoder
// libraries libFLAC and libmpg123 (float output, gapless), each writing the
// whole file as float planar samples, side by side in one run. Prints the
// best of `repeat` runs of each, their ratio, the largest difference of
// their samples, and the load average. FLAC is read by our reader through
// each of its two decoders, FFmpeg's and libFLAC.
//
// Built with the core tests where pkg-config finds libFLAC and libmpg123
// (scripts/setup.sh installs both):
//   build/core/decoder_library_bench FILE.flac|FILE.mp3 [repeat]
// Times are wall-clock and CPU seconds of this process: on a shared machine
// under load the CPU figures still compare the work done.
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <FLAC/stream_decoder.h>
#include <mpg123.h>

#include "io/file/file.hpp"
#include "io/file/flac_file.hpp"

using namespace kestrune;

namespace {

// The whole file as float planar samples, as read() collects it.
struct Planar {
  std::vector<std::vector<float>> ch;
  void reserve_channels(std::size_t n) {
    if (ch.size() != n) ch.resize(n);
  }
  // Empties the channels, keeping their memory: every run but the first
  // writes into memory already there, as read() into its one result array.
  void clear() {
    for (auto& c : ch) c.clear();
  }
  std::size_t frames() const { return ch.empty() ? 0 : ch[0].size(); }
};

[[noreturn]] void fail(const std::string& m) {
  std::fprintf(stderr, "%s\n", m.c_str());
  std::exit(1);
}

template <class R>
R opened(IoResult<R> r) {
  if (!r) fail(r.error().to_string());
  return std::move(*r);
}

// One of our readers: every frame converted into float planar.
void ours(AudioReader&& r, Planar& out) {
  for (;;) {
    auto f = r.next_frame();
    if (!f) fail(f.error().to_string());
    if (!*f) break;
    const AudioFrame& frame = **f;
    const auto fmt = frame.format();
    out.reserve_channels(fmt.channels);
    const std::size_t n = frame.nb_samples();
    for (std::size_t c = 0; c < fmt.channels; ++c) {
      auto& dst = out.ch[c];
      const std::size_t at = dst.size();
      dst.resize(at + n);
      const auto plane = frame.plane(fmt.sample_format.planar ? c : 0);
      const std::size_t stride = fmt.sample_format.planar ? 1 : fmt.channels;
      const std::size_t first = fmt.sample_format.planar ? 0 : c;
      switch (fmt.sample_format.type) {
        case SampleType::F32: {
          const auto* s = reinterpret_cast<const float*>(plane->data());
          for (std::size_t i = 0; i < n; ++i) dst[at + i] = s[first + i * stride];
          break;
        }
        case SampleType::I16: {
          const auto* s = reinterpret_cast<const std::int16_t*>(plane->data());
          for (std::size_t i = 0; i < n; ++i) dst[at + i] = s[first + i * stride] * (1.0f / 32768.0f);
          break;
        }
        case SampleType::I32: {
          const auto* s = reinterpret_cast<const std::int32_t*>(plane->data());
          for (std::size_t i = 0; i < n; ++i) dst[at + i] = static_cast<float>(s[first + i * stride]) * (1.0f / 2147483648.0f);
          break;
        }
        default:
          fail("unexpected sample type");
      }
    }
  }
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
  auto& out = *static_cast<Planar*>(data);
  const unsigned ch = frame->header.channels;
  const float scale = 1.0f / static_cast<float>(1u << (frame->header.bits_per_sample - 1));
  out.reserve_channels(ch);
  const std::size_t n = frame->header.blocksize;
  for (unsigned c = 0; c < ch; ++c) {
    auto& dst = out.ch[c];
    const std::size_t at = dst.size();
    dst.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) dst[at + i] = static_cast<float>(buffer[c][i]) * scale;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus s, void*) {
  fail(std::string("libFLAC: ") + FLAC__StreamDecoderErrorStatusString[s]);
}

void libflac(const std::string& path, Planar& out) {
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  FLAC__stream_decoder_set_md5_checking(d, false);
  if (FLAC__stream_decoder_init_file(d, path.c_str(), flac_write, nullptr, flac_error, &out) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK)
    fail("libFLAC init");
  if (!FLAC__stream_decoder_process_until_end_of_stream(d)) fail("libFLAC decode");
  FLAC__stream_decoder_delete(d);
}

void libmpg123(const std::string& path, Planar& out) {
  mpg123_handle* h = mpg123_new(nullptr, nullptr);
  mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_FORCE_FLOAT | MPG123_QUIET, 0.0);
  mpg123_format_none(h);
  mpg123_format(h, 44100, MPG123_STEREO | MPG123_MONO, MPG123_ENC_FLOAT_32);
  mpg123_format(h, 48000, MPG123_STEREO | MPG123_MONO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(h, path.c_str()) != MPG123_OK) fail("mpg123 open");
  long rate = 0;
  int channels = 0, enc = 0;
  for (;;) {
    unsigned char* buf = nullptr;
    std::size_t bytes = 0;
    off_t num = 0;
    const int e = mpg123_decode_frame(h, &num, &buf, &bytes);
    if (e == MPG123_NEW_FORMAT) {
      mpg123_getformat(h, &rate, &channels, &enc);
      out.reserve_channels(channels);
      continue;
    }
    if (e == MPG123_DONE) break;
    if (e != MPG123_OK) fail(std::string("mpg123: ") + mpg123_strerror(h));
    const auto* s = reinterpret_cast<const float*>(buf);
    const std::size_t n = bytes / sizeof(float) / channels;
    for (int c = 0; c < channels; ++c) {
      auto& dst = out.ch[c];
      const std::size_t at = dst.size();
      dst.resize(at + n);
      for (std::size_t i = 0; i < n; ++i) dst[at + i] = s[i * channels + c];
    }
  }
  mpg123_close(h);
  mpg123_delete(h);
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Times {
  double wall = 1e30, cpu = 1e30;
};

// Best wall-clock and CPU time of `repeat` runs; `out` holds the last run's samples.
Times best_of(int repeat, const std::function<void(Planar&)>& run, Planar& out) {
  Times best;
  for (int i = 0; i < repeat; ++i) {
    out.clear();
    const double w0 = wall_seconds(), c0 = cpu_seconds();
    run(out);
    best.cpu = std::min(best.cpu, cpu_seconds() - c0);
    best.wall = std::min(best.wall, wall_seconds() - w0);
  }
  return best;
}

double max_difference(const Planar& a, const Planar& b) {
  if (a.ch.size() != b.ch.size() || a.frames() != b.frames()) return -1;
  double d = 0;
  for (std::size_t c = 0; c < a.ch.size(); ++c)
    for (std::size_t i = 0; i < a.frames(); ++i) d = std::max(d, double(std::abs(a.ch[c][i] - b.ch[c][i])));
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: decoder_library_bench FILE.flac|FILE.mp3 [repeat]");
  const std::string path = argv[1];
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool mp3 = path.ends_with(".mp3");
  if (mp3) mpg123_init();
  Planar a, b;
  double load[3] = {};
  if (mp3) {
    const Times t_ours = best_of(repeat, [&](Planar& out) { ours(opened(AudioFileReader::open(path, AudioFileFormat::Mp3, 4096)), out); }, a);
    const Times t_lib = best_of(repeat, [&](Planar& out) { libmpg123(path, out); }, b);
    std::printf("%s: %zu / %zu frames, max difference %.3g\n", path.c_str(), a.frames(), b.frames(),
                max_difference(a, b));
    std::printf("  wall: our reader (FFmpeg mp3float) %.3f s, libmpg123 %.3f s, ours/libmpg123 %.2fx\n",
                t_ours.wall, t_lib.wall, t_ours.wall / t_lib.wall);
    std::printf("  cpu:  our reader (FFmpeg mp3float) %.3f s, libmpg123 %.3f s, ours/libmpg123 %.2fx\n",
                t_ours.cpu, t_lib.cpu, t_ours.cpu / t_lib.cpu);
  } else {
    Planar c;
    auto reader = [&](FlacReader::Decoding d) {
      return [&path, d](Planar& out) { ours(opened(FlacReader::open_with(d, path)), out); };
    };
    const Times t_ff = best_of(repeat, reader(FlacReader::Decoding::Ffmpeg), a);
    const Times t_ours = FlacReader::libflac_built() ? best_of(repeat, reader(FlacReader::Decoding::Libflac), c) : Times{};
    const Times t_lib = best_of(repeat, [&](Planar& out) { libflac(path, out); }, b);
    std::printf("%s: %zu / %zu frames, max difference %.3g\n", path.c_str(), a.frames(), b.frames(),
                max_difference(a, b));
    for (auto [name, t] : {std::pair{"wall", &Times::wall}, std::pair{"cpu ", &Times::cpu}})
      std::printf("  %s: our reader through FFmpeg %.3f s, through libFLAC %.3f s; libFLAC alone %.3f s; "
                  "FFmpeg/libFLAC alone %.2fx, our reader FFmpeg/libFLAC %.2fx\n",
                  name, t_ff.*t, t_ours.*t, t_lib.*t, t_ff.*t / t_lib.*t, t_ff.*t / t_ours.*t);
  }
  getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}
