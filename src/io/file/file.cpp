/*
 * Opens a reader or creates a writer for a chosen audio file format and hides the concrete type
 * behind one interface. open() switches on the format to that reader's factory and moves the
 * result to the heap. create() first picks an output target for path outputs, then visits the
 * config variant to build the matching writer at the target's write path, and pairs the two.
 * finalize() finishes the inner writer before committing the target, and discards the target when
 * finishing fails.
 */
#include "io/file/file.hpp"

#include <memory>

#include "io/file/aac_file.hpp"
#include "io/file/flac_file.hpp"
#include "io/file/mp3_file.hpp"
#include "io/file/opus_file.hpp"
#include "io/file/wav_file.hpp"

namespace kestrune {

namespace {
template <class T>
IoResult<std::unique_ptr<T>> boxed(IoResult<T> r) {
  // Errors pass through unchanged; a success is moved to the heap so every case's result converts
  // to the same boxed type.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_unique<T>(std::move(*r));
}
}  // namespace

IoResult<AudioFileReader> AudioFileReader::open(const AudioInput& path, AudioFileFormat format,
                                                std::size_t chunk_samples, InterruptCheck interrupted) {
  IoResult<BoxedAudioReader> r = [&]() -> IoResult<BoxedAudioReader> {
    auto& i = interrupted;
    switch (format) {
      // Only the WAV reader takes chunk_samples; the other formats ignore it.
      case AudioFileFormat::Wav: return boxed(WavReader::open_with_config(path, chunk_samples, std::move(i)));
      case AudioFileFormat::Mp3: return boxed(Mp3Reader::open(path, std::move(i)));
      case AudioFileFormat::AacAdts: return boxed(AacAdtsReader::open(path, std::move(i)));
      case AudioFileFormat::Flac: return boxed(FlacReader::open(path, std::move(i)));
      case AudioFileFormat::OpusOgg: return boxed(OpusOggReader::open(path, std::move(i)));
    }
    // Each case returns, so this is reached only for a value outside the enumerators.
    return std::unexpected(AudioIOError::format("unknown file format"));
  }();
  if (!r) return std::unexpected(std::move(r.error()));
  return AudioFileReader(std::move(*r));
}

IoResult<AudioFileWriter> AudioFileWriter::create(const AudioOutput& output, const AudioFileWriterConfig& config,
                                                  OutputMode mode) {
  // An output that is not a path gets an empty target and is written in place.
  auto target = output.is_path() ? OutputTarget::choose(output.path(), mode) : IoResult<OutputTarget>(OutputTarget::none());
  if (!target) return std::unexpected(std::move(target.error()));
  struct Create {
    const AudioOutput& path;
    IoResult<BoxedAudioWriter> operator()(const WavWriterConfig& c) const { return boxed(WavWriter::create(path, c)); }
    IoResult<BoxedAudioWriter> operator()(const Mp3WriterConfig& c) const { return boxed(Mp3Writer::create(path, c)); }
    IoResult<BoxedAudioWriter> operator()(const FlacWriterConfig& c) const { return boxed(FlacWriter::create(path, c)); }
    IoResult<BoxedAudioWriter> operator()(const OpusOggWriterConfig& c) const {
      return boxed(OpusOggWriter::create(path, c));
    }
    IoResult<BoxedAudioWriter> operator()(const AacAdtsWriterConfig& c) const {
      return boxed(AacAdtsWriter::create(path, c));
    }
  };
  // A writer that fails here may have created the file: the target, going
  // out of scope, removes it.
  const AudioOutput written =
      output.is_path() ? AudioOutput::path_named(target->write_path(), output.name()) : output;
  // std::visit calls the operator() matching the config's alternative; for a path output each
  // writer writes to the target's write path under the caller's name.
  IoResult<BoxedAudioWriter> w = std::visit(Create{written}, config);
  if (!w) return std::unexpected(std::move(w.error()));
  return AudioFileWriter(std::move(*target), std::move(*w));
}

IoStatus AudioFileWriter::finalize() {
  if (auto s = inner_->finalize(); !s) {
    target_.discard();  // an unfinished file never takes the target's name
    return s;
  }
  // Reached only after the inner writer finalized, so only a finished file is committed.
  return target_.commit();
}

}  // namespace kestrune
