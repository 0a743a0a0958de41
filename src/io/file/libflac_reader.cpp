#include "io/file/libflac_reader.hpp"

#if KESTRUNE_HAVE_LIBFLAC

#include <algorithm>
#include <cstring>
#include <utility>
#include <string>

#include <FLAC/stream_decoder.h>

#include "io/file/file_stream.hpp"
#include "io/file/flac_file.hpp"
#include "io/file/muxed_file.hpp"

namespace kestrune {

namespace {

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};
using DecoderPtr = std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter>;

// FLAC's channel assignments, as FFmpeg's FLAC decoder names them.
std::uint64_t channel_mask(unsigned channels) {
  constexpr std::uint64_t kMasks[] = {0x4, 0x3, 0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F};
  return channels >= 1 && channels <= 8 ? kMasks[channels - 1] : 0;
}

// libFLAC's planes of right-justified integers into one interleaved plane of
// T with the stored bits at the top.
template <class T>
void interleave(const FLAC__int32* const in[], unsigned channels, std::size_t n, unsigned shift, T* out) {
  using U = std::make_unsigned_t<T>;
  if (channels == 2) {  // the common case, in a loop the compiler vectorises
    const FLAC__int32* l = in[0];
    const FLAC__int32* r = in[1];
    for (std::size_t i = 0; i < n; ++i) {
      out[2 * i] = static_cast<T>(static_cast<U>(l[i]) << shift);
      out[2 * i + 1] = static_cast<T>(static_cast<U>(r[i]) << shift);
    }
    return;
  }
  for (unsigned c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) out[i * channels + c] = static_cast<T>(static_cast<U>(in[c][i]) << shift);
}

const char* damage_text(FLAC__StreamDecoderErrorStatus s) {
  switch (s) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "bytes that are not FLAC frames";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a frame header that does not parse";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "a frame whose checksum does not match";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "a frame no FLAC decoder can parse";
    default: return "a damaged metadata block";
  }
}

// What an ID3v2 tag in front of the stream takes: its syncsafe size, the
// 10-byte header and an optional footer.
std::uint64_t id3v2_length(const std::uint8_t (&h)[10]) {
  std::uint64_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | (h[i] & 0x7F);
  return size + 10 + ((h[5] & 0x10) ? 10 : 0);
}

}  // namespace

struct LibflacReader::State {
  explicit State(InputFile f) : file(std::move(f)), seekable(file.regular_size().has_value()) {}

  InputFile file;
  bool seekable;
  DecoderPtr decoder;
  // "fLaC", read while checking what the input is, handed to libFLAC first.
  const char* marker = "fLaC";
  std::size_t marker_left = 4;
  bool at_eof = false;
  std::int64_t since_audio = 0;
  // Why our own I/O stopped libFLAC (an OS error, a limit, an interruption):
  // every later call reports it again.
  std::optional<AudioIOError> failure;
  // Damage libFLAC reported during the current call; the frame it decodes
  // after a checksum mismatch is its silence in place of the damaged one.
  std::optional<FLAC__StreamDecoderErrorStatus> damage;
  bool drop_next_write = false;
  std::uint64_t dropped = 0;  // samples of the frame dropped for its damage
  std::optional<AudioFrame> decoded;  // the frame of the current call
  // STREAMINFO
  bool have_info = false;
  std::uint64_t declared = 0;  // samples per channel; 0: unknown
  // Where the next frame returned starts, and whether the stream ended.
  std::uint64_t returned = 0;
  bool ended = false;

  static FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], std::size_t* bytes,
                                            void* opaque) {
    auto* s = static_cast<State*>(opaque);
    if (s->marker_left > 0) {
      const std::size_t n = std::min(*bytes, s->marker_left);
      std::memcpy(buffer, s->marker + (4 - s->marker_left), n);
      s->marker_left -= n;
      *bytes = n;
      return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }
    if (!s->failure && s->since_audio > ffmpeg_backend::kMaxInputWithoutAudio)
      s->failure = AudioIOError::format("no audio packet within 64 MiB of input");
    if (s->failure) {
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    auto got = s->file.read_some(buffer, *bytes);
    if (!got) {
      s->failure = std::move(got.error());
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
    *bytes = *got;
    if (*got == 0) {
      s->at_eof = true;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    s->since_audio += static_cast<std::int64_t>(*got);
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }

  static FLAC__StreamDecoderSeekStatus seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* opaque) {
    auto* s = static_cast<State*>(opaque);
    s->at_eof = false;
    s->marker_left = 0;  // libFLAC seeks by absolute offsets, the marker included
    if (!s->file.seek(static_cast<std::int64_t>(offset), SEEK_SET)) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }

  static FLAC__StreamDecoderTellStatus tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* opaque) {
    auto at = static_cast<State*>(opaque)->file.tell();
    if (!at) return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = static_cast<FLAC__uint64>(*at);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  static FLAC__StreamDecoderLengthStatus length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* opaque) {
    const auto size = static_cast<State*>(opaque)->file.regular_size();
    if (!size) return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    *length = static_cast<FLAC__uint64>(*size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }

  static FLAC__bool eof(const FLAC__StreamDecoder*, void* opaque) { return static_cast<State*>(opaque)->at_eof; }

  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* opaque) {
    auto* s = static_cast<State*>(opaque);
    s->since_audio = 0;
    const auto& h = frame->header;
    if (std::exchange(s->drop_next_write, false)) {
      s->dropped = h.blocksize;
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    const bool narrow = h.bits_per_sample <= 16;
    const AudioFormat format{h.sample_rate, narrow ? SampleFormat::I16(false) : SampleFormat::I32(false),
                             static_cast<std::uint16_t>(h.channels), channel_mask(h.channels)};
    auto out = AudioFrame::new_alloc(format, h.blocksize);
    if (!out) {
      s->failure = AudioIOError::format(out.error().to_string().c_str());
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    std::uint8_t* dst = out->planes()[0].data();
    if (narrow)
      interleave(buffer, h.channels, h.blocksize, 16 - h.bits_per_sample, reinterpret_cast<std::int16_t*>(dst));
    else
      interleave(buffer, h.channels, h.blocksize, 32 - h.bits_per_sample, reinterpret_cast<std::int32_t*>(dst));
    out->set_time_base({1, static_cast<std::int32_t>(h.sample_rate)});
    out->set_pts(static_cast<std::int64_t>(h.number.sample_number));
    s->decoded = std::move(*out);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* opaque) {
    auto* s = static_cast<State*>(opaque);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    s->have_info = true;
    s->declared = m->data.stream_info.total_samples;
  }

  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* opaque) {
    auto* s = static_cast<State*>(opaque);
    if (!s->damage) s->damage = status;
    if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) s->drop_next_write = true;
  }

  // Whether the input holds a FLAC stream: "fLaC", after an ID3v2 tag if
  // one comes first. The marker is handed to libFLAC as it reads.
  IoStatus check_marker() {
    std::uint8_t head[10];
    auto n = file.read_some(head, 4);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 4 && std::memcmp(head, "ID3", 3) == 0) {
      if (auto s = file.read_exact(head + 4, 6); !s) return io_format_failure("not a FLAC file");
      if (auto s = file.skip(id3v2_length(head) - 10); !s) return io_format_failure("not a FLAC file");
      n = file.read_some(head, 4);
      if (!n) return std::unexpected(std::move(n.error()));
    }
    if (*n != 4 || std::memcmp(head, "fLaC", 4) != 0) return io_format_failure("not a FLAC file");
    return {};
  }

  // One libFLAC step: a frame into `decoded`, metadata, or the end.
  IoResult<bool> step() {
    damage.reset();
    drop_next_write = false;
    dropped = 0;
    const bool ok = FLAC__stream_decoder_process_single(decoder.get());
    if (failure) return std::unexpected(*failure);
    const auto state = FLAC__stream_decoder_get_state(decoder.get());
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) return false;
    if (!ok) {
      std::string m = "libFLAC stopped: ";
      m += FLAC__StreamDecoderStateString[state];
      FLAC__stream_decoder_flush(decoder.get());
      return io_codec_failure(CodecError::other(m));
    }
    return true;
  }

  AudioIOError damaged(FLAC__StreamDecoderErrorStatus status) const {
    std::string m = "damaged FLAC file: ";
    m += damage_text(status);
    m += " after " + std::to_string(returned) + " samples";
    return AudioIOError::format(m.c_str());
  }

  // Whether bytes are left after the last whole frame of an input that has
  // run out: the cut of a stream of unknown length went through a frame.
  bool ends_inside_a_frame() {
    FLAC__uint64 at = 0;
    const auto size = file.regular_size();
    return size && FLAC__stream_decoder_get_decode_position(decoder.get(), &at) &&
           at < static_cast<FLAC__uint64>(*size);
  }

  IoResult<std::optional<AudioFrame>> next() {
    if (failure) return std::unexpected(*failure);
    while (!decoded) {
      if (ended) return std::optional<AudioFrame>{};
      auto more = step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        ended = true;
        if (declared > 0 ? returned < declared : ends_inside_a_frame())
          return std::unexpected(flac_truncated(returned, declared));
        return std::optional<AudioFrame>{};
      }
      // A frame decoded after the damage in the same step comes next; the
      // samples of a frame dropped for its damage still count as passed, so
      // the stream's end is not taken for a cut.
      if (damage) {
        auto e = damaged(*damage);
        returned += dropped;
        return std::unexpected(std::move(e));
      }
    }
    // Where the frame says it starts: frames lost to damage are passed.
    returned = static_cast<std::uint64_t>(decoded->pts().value_or(0)) + decoded->nb_samples();
    return std::exchange(decoded, std::nullopt);
  }

  // Decodes from the start, dropping what comes before `target`.
  IoResult<std::uint64_t> decode_up_to(std::uint64_t target) {
    decoded.reset();
    if (!FLAC__stream_decoder_reset(decoder.get()) || !FLAC__stream_decoder_process_until_end_of_metadata(decoder.get()))
      return std::unexpected(failure ? *failure : AudioIOError::format("could not seek in the file"));
    returned = 0;
    ended = false;
    for (;;) {
      auto f = next();
      if (!f) {
        if (failure || ended) return std::unexpected(std::move(f.error()));
        continue;  // damage before the target is passed over
      }
      if (!*f) return returned;
      const std::uint64_t start = returned - (*f)->nb_samples();
      if (returned > target) {
        // Past a frame lost to damage, the next one may start after the target.
        if (start < target) (*f)->keep_samples(static_cast<std::size_t>(target - start), (*f)->nb_samples());
        returned = std::max(start, target);
        decoded = std::move(**f);
        return returned;
      }
    }
  }
};

LibflacReader::LibflacReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
LibflacReader::LibflacReader(LibflacReader&&) noexcept = default;
LibflacReader& LibflacReader::operator=(LibflacReader&&) noexcept = default;
LibflacReader::~LibflacReader() = default;

IoResult<LibflacReader> LibflacReader::open(const AudioInput& input, InterruptCheck interrupted) {
  auto file = InputFile::open(input, std::move(interrupted));
  if (!file) return std::unexpected(file.error());
  auto s = std::make_unique<State>(std::move(*file));
  if (auto ok = s->check_marker(); !ok) return std::unexpected(ok.error());
  s->decoder.reset(FLAC__stream_decoder_new());
  if (!s->decoder) return io_codec_failure(CodecError::other("libFLAC could not allocate a decoder"));
  const bool seekable = s->seekable;
  const auto init = FLAC__stream_decoder_init_stream(
      s->decoder.get(), &State::read, seekable ? &State::seek : nullptr, seekable ? &State::tell : nullptr,
      seekable ? &State::length : nullptr, &State::eof, &State::write, &State::metadata, &State::error, s.get());
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return io_codec_failure(CodecError::other(std::string("libFLAC could not start: ") +
                                              FLAC__StreamDecoderInitStatusString[init]));
  const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(s->decoder.get());
  if (s->failure) return std::unexpected(*s->failure);
  if (!ok || !s->have_info) return io_format_failure("not a FLAC file");
  return LibflacReader(std::move(s));
}

IoResult<std::optional<AudioFrame>> LibflacReader::next_frame() { return s_->next(); }

IoResult<std::uint64_t> LibflacReader::seek(std::uint64_t frame) {
  State& s = *s_;
  if (s.failure) return std::unexpected(*s.failure);
  if (!s.seekable) return io_format_failure("cannot seek in a pipe or device");
  s.decoded.reset();
  if (s.declared > 0 && frame >= s.declared) {
    // libFLAC seeks only to a sample that exists: the end is where the
    // declared samples run out.
    s.returned = s.declared;
    s.ended = true;
    return s.declared;
  }
  s.damage.reset();
  s.drop_next_write = false;
  if (FLAC__stream_decoder_seek_absolute(s.decoder.get(), frame)) {
    s.damage.reset();
    s.returned = frame;
    s.ended = false;
    return frame;
  }
  if (s.failure) return std::unexpected(*s.failure);
  // A stream libFLAC cannot seek in (damaged, or a target past an end it
  // does not know): decoded from the start.
  if (FLAC__stream_decoder_get_state(s.decoder.get()) == FLAC__STREAM_DECODER_SEEK_ERROR)
    FLAC__stream_decoder_flush(s.decoder.get());
  return s.decode_up_to(frame);
}

}  // namespace kestrune

#endif
