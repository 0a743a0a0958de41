// FLAC files decoded by libFLAC's stream decoder over our own I/O: about a
// fifth faster than FFmpeg's demuxer and decoder (bench/
// decoder_library_bench.cpp), with the same samples. Built only when the
// build found libFLAC (KESTRUNE_HAVE_LIBFLAC); FlacReader chooses it then.
#pragma once

#if KESTRUNE_HAVE_LIBFLAC

#include <cstdint>
#include <memory>
#include <optional>

#include "io/file/byte_stream.hpp"
#include "io/io.hpp"

namespace kestrune {

// Frames as FFmpeg's FLAC decoder gives them: interleaved integers, 16-bit
// for streams of up to 16 bits per sample and 32-bit above, the stored bits
// at the top (left-justified); timestamps count samples. A damaged frame
// is a format error that names the damage, the frames after it read on; a
// file cut short ends as FlacReader says.
class LibflacReader final : public AudioReader {
 public:
  static IoResult<LibflacReader> open(const AudioInput& input, InterruptCheck interrupted = {});

  LibflacReader(LibflacReader&&) noexcept;
  LibflacReader& operator=(LibflacReader&&) noexcept;
  ~LibflacReader() override;

  IoResult<std::optional<AudioFrame>> next_frame() override;
  // libFLAC's own seek (its seek table, else a search by frame headers)
  // gives exactly the samples of a full decode from the target on.
  IoResult<std::uint64_t> seek(std::uint64_t frame) override;

 private:
  struct State;
  explicit LibflacReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;  // libFLAC's callbacks hold its address
};

}  // namespace kestrune

#endif
