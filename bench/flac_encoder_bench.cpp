// FLAC encoding: our FLAC writer (FFmpeg's encoder behind FFmpeg's muxer)
// against libFLAC's own stream encoder writing the same file, both at
// compression level 5 from the same 16-bit stereo samples handed over in
// 48000-sample blocks. Prints the best of `repeat` runs of each (wall-clock
// and CPU seconds of this process), the file sizes and the load average:
// libFLAC would only be worth writing with if it were faster at the same
// size.
//
// Built with the core tests where pkg-config finds libFLAC:
//   build/core/flac_encoder_bench [seconds=600] [repeat=3] [dir=/tmp]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <FLAC/stream_encoder.h>

#include "io/file/file.hpp"

using namespace kestrune;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 48000;
constexpr int kLevel = 5;

// Interleaved stereo: two tones under a little noise, as files_bench.py.
std::vector<std::int16_t> signal(std::size_t n) {
  std::vector<std::int16_t> s(2 * n);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    s[2 * i] = static_cast<std::int16_t>(32767 * (0.3 * std::sin(2 * M_PI * 440 * t) + noise(rng)));
    s[2 * i + 1] = static_cast<std::int16_t>(32767 * (0.3 * std::sin(2 * M_PI * 554.37 * t) + noise(rng)));
  }
  return s;
}

bool write_ours(const std::string& path, const std::vector<std::int16_t>& s) {
  const AudioFormat f{kRate, SampleFormat::I16(false), 2, 0x3};
  auto w = AudioFileWriter::create(path, FlacWriterConfig{f, kLevel, std::nullopt});
  if (!w) return false;
  for (std::size_t at = 0; at < s.size(); at += 2 * kBlock) {
    const std::size_t n = std::min(2 * kBlock, s.size() - at);
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    auto frame = AudioFrame::from_planes(f, n / 2, 1, kRate, static_cast<std::int64_t>(at / 2), {Bytes(p, p + 2 * n)});
    if (!frame || !w->write_frame(*frame)) return false;
  }
  return static_cast<bool>(w->finalize());
}

bool write_libflac(const std::string& path, const std::vector<std::int16_t>& s) {
  FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
  if (!e) return false;
  FLAC__stream_encoder_set_channels(e, 2);
  FLAC__stream_encoder_set_bits_per_sample(e, 16);
  FLAC__stream_encoder_set_sample_rate(e, kRate);
  FLAC__stream_encoder_set_compression_level(e, kLevel);
  bool ok = FLAC__stream_encoder_init_file(e, path.c_str(), nullptr, nullptr) == FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  std::vector<FLAC__int32> wide(2 * kBlock);  // libFLAC takes 32-bit samples
  for (std::size_t at = 0; ok && at < s.size(); at += 2 * kBlock) {
    const std::size_t n = std::min(2 * kBlock, s.size() - at);
    std::copy(s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(at + n), wide.begin());
    ok = FLAC__stream_encoder_process_interleaved(e, wide.data(), static_cast<unsigned>(n / 2));
  }
  ok = FLAC__stream_encoder_finish(e) && ok;
  FLAC__stream_encoder_delete(e);
  return ok;
}

double cpu_now() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t seconds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 600;
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::filesystem::path dir = argc > 3 ? argv[3] : "/tmp";
  const std::vector<std::int16_t> s = signal(seconds * kRate);
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> encoders = {
      {"ours (FFmpeg)", [&](const std::string& p) { return write_ours(p, s); }},
      {"libFLAC", [&](const std::string& p) { return write_libflac(p, s); }},
  };
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%zu s stereo 16-bit, level %d, best of %d; load average %.2f %.2f %.2f\n", seconds, kLevel, repeat,
              load[0], load[1], load[2]);
  std::printf("%-14s %9s %9s %12s\n", "encoder", "wall [s]", "CPU [s]", "bytes");
  for (std::size_t i = 0; i < encoders.size(); ++i) {
    const auto& [name, encode] = encoders[i];
    const std::string path = (dir / ("flac_encoder_bench_" + std::to_string(i) + ".flac")).string();
    double wall = 1e9, cpu = 1e9;
    for (int r = 0; r < repeat; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_now();
      if (!encode(path)) {
        std::fprintf(stderr, "%s failed\n", name);
        return 1;
      }
      wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      cpu = std::min(cpu, cpu_now() - c0);
    }
    std::printf("%-14s %9.3f %9.3f %12ju\n", name, wall, cpu, static_cast<std::uintmax_t>(std::filesystem::file_size(path)));
    std::filesystem::remove(path);
  }
}
