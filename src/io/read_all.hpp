// A whole file (or a range of it) decoded into one contiguous block of PCM,
// converted, optionally mixed to mono and resampled on the way: the body of
// the Python read() function, with no per-frame crossing into Python.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/audio.hpp"
#include "io/file/byte_stream.hpp"
#include "io/io.hpp"

namespace kestrune {

struct ReadRequest {
  std::uint64_t start = 0;                // first sample frame of the file to keep
  std::optional<std::uint64_t> frames;    // how many from there (none: to the end)
  SampleFormat output = SampleFormat::F32(true);
  std::optional<std::uint32_t> resample_to;
  bool mix_to_mono = false;               // the mean of the channels
  std::size_t chunk_samples = 65536;      // WAV read size
};

struct FreeBlock {
  void operator()(std::uint8_t* p) const;
};
// malloc'd memory (std::free releases it), on transparent huge pages when
// large: a 230 MB result then faults in 2 MiB at a time, not 4 KiB, as
// NumPy's own large arrays do.
using BlockBytes = std::unique_ptr<std::uint8_t[], FreeBlock>;
BlockBytes alloc_block_bytes(std::size_t bytes);

// Planar: channel rows one after the other, each `frames` samples long;
// interleaved: `frames` groups of `format.channels` samples. The memory is
// not cleared when made (the decoders write every byte of it), so a large
// result costs one pass over its pages, not two.
struct PcmBlock {
  AudioFormat format;
  std::size_t frames = 0;
  BlockBytes data;  // may hold more than the samples
};

// `expected_frames` (from the file's headers, when known) sizes the block
// up front; it grows if the file holds more. start and frames count samples
// of the file, before resampling; a start past 0 seeks. Samples are
// converted once, from the reader's own type straight into the block, so
// integer files read as integers are exact.
IoResult<PcmBlock> read_all(const AudioInput& input, AudioFileFormat format, const ReadRequest& request,
                            std::optional<std::uint64_t> expected_frames = std::nullopt,
                            InterruptCheck interrupted = {});

}  // namespace kestrune
