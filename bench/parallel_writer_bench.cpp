// Three FLAC files from one stream: through ParallelAudioWriter, and one
// writer after the other, on the same 1024-sample frames of stereo 48 kHz.
// Prints both times and their ratio (the parallel writer is meant to be at
// least 1.5 times faster on two cores).
//
// Built with the core tests: build/core/parallel_writer_bench [seconds]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "io/parallel_audio_writer.hpp"
#include "io/file/file.hpp"

using namespace kestrune;

namespace {

// FLAC takes packed integers.
const AudioFormat kFormat{48000, SampleFormat::I16(false), 2, 0x3};
constexpr std::size_t kFrame = 1024;

std::vector<AudioFrame> make_frames(std::size_t seconds) {
  std::vector<AudioFrame> frames;
  const std::size_t total = seconds * kFormat.sample_rate;
  std::uint32_t noise = 1;
  for (std::size_t done = 0; done < total; done += kFrame) {
    const std::size_t n = std::min(kFrame, total - done);
    std::vector<Bytes> planes(1, Bytes(n * 2 * sizeof(std::int16_t)));
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < 2; ++c) {
        noise = noise * 1664525u + 1013904223u;
        const double t = static_cast<double>(done + i) / kFormat.sample_rate;
        const double v = 0.3 * std::sin(2 * M_PI * (440.0 + 110.0 * c) * t) +
                         0.05 * (static_cast<double>(noise >> 8) / (1 << 24) - 0.5);
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
        std::memcpy(planes[0].data() + (i * 2 + c) * sizeof s, &s, sizeof s);
      }
    auto f = AudioFrame::from_planes(kFormat, n, 1, 48000, static_cast<std::int64_t>(done), std::move(planes));
    if (!f) std::abort();
    frames.push_back(std::move(*f));
  }
  return frames;
}

BoxedAudioWriter flac(const std::filesystem::path& path) {
  auto w = AudioFileWriter::create(path.string(), FlacWriterConfig{kFormat, std::nullopt});
  if (!w) {
    std::fprintf(stderr, "%s\n", w.error().to_string().c_str());
    std::exit(1);
  }
  return std::make_unique<AudioFileWriter>(std::move(*w));
}

void check(const IoStatus& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
    std::exit(1);
  }
}

double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

struct Times {
  double wall = 0, cpu = 0;
};

// Wall-clock and process CPU time of `body`; the CPU time shows what the
// fan-out costs beyond the encoding itself, even on a busy machine.
template <class F>
Times time_of(F&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  body();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  const auto dir = std::filesystem::temp_directory_path() / ("kestrune_pw_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto frames = make_frames(seconds);

  const Times sequential = time_of([&] {
    std::vector<BoxedAudioWriter> ws;
    for (int i = 0; i < 3; ++i) ws.push_back(flac(dir / ("s" + std::to_string(i) + ".flac")));
    for (const auto& f : frames)
      for (auto& w : ws) check(w->write_frame(f));
    for (auto& w : ws) check(w->finalize());
  });
  const Times parallel = time_of([&] {
    ParallelAudioWriter pw;
    for (int i = 0; i < 3; ++i) pw.push(flac(dir / ("p" + std::to_string(i) + ".flac")));
    for (const auto& f : frames) check(pw.write_frame(f));
    check(pw.finalize());
  });
  std::filesystem::remove_all(dir);

  std::printf("3 FLAC writers, %zu s stereo 48 kHz in %zu-sample frames\n", seconds, kFrame);
  std::printf("sequential %.3f s (cpu %.3f s), ParallelAudioWriter %.3f s (cpu %.3f s), ratio %.2f\n",
              sequential.wall, sequential.cpu, parallel.wall, parallel.cpu, sequential.wall / parallel.wall);
  return 0;
}
