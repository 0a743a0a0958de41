/*
 * Mp3Reader loads the whole input into memory and skips any ID3v2 tag. It then finds the first
 * audio frame, and a leading Xing/Info frame's LAME tag sets a SampleWindow (`lead_` decoded
 * samples skipped, then `length_` returned). next_frame drains the float decoder and refills it
 * with one parser-cut packet at a time, sending a single flush at end of file. seek builds a
 * FrameIndex on first use, restarts the parser and decoder a few frames before the target, and
 * re-aims the window. Mp3Writer fixes its format on the first non-empty frame and writes a
 * placeholder Info frame before the first packet; finalize drains the encoder and, on a seekable
 * output, overwrites that placeholder with the real counts and gapless values.
 */
#include "io/file/mp3_file.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "codec/ffmpeg_codecs.hpp"
#include "base/format_report.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace kestrune {

namespace {

// True when there are at least two bytes, the first is 0xFF and the second has its top three bits
// set (>= 0xE0); used to drop parser output such as ID3v1 tags or junk.
bool is_mpeg_audio_sync(const std::uint8_t* p, int n) { return n >= 2 && p[0] == 0xFF && p[1] >= 0xE0; }

// Whether an audio frame starts at `at`: the first frame, or the one after
// it when the first is a Xing/Info frame.
bool audio_frame_at(ByteSpan data, std::size_t at) {
  // Only a frame lying wholly inside `data` counts, so a truncated frame at the end is rejected.
  const auto h = whole_mp3_frame_at(data, at);
  if (!h) return false;
  // A plain frame is audio itself; an Info frame passes only if a whole frame follows it, so a
  // file holding just an Info frame is a format failure.
  if (!parse_mp3_info_frame(data.subspan(at, h->length()))) return true;
  return whole_mp3_frame_at(data, at + h->length()).has_value();
}

}  // namespace

Mp3Reader::Mp3Reader() = default;
Mp3Reader::Mp3Reader(Mp3Reader&&) noexcept = default;
Mp3Reader& Mp3Reader::operator=(Mp3Reader&&) noexcept = default;
Mp3Reader::~Mp3Reader() = default;

IoResult<Mp3Reader> Mp3Reader::open(const AudioInput& input, InterruptCheck interrupted) {
  using namespace ffmpeg_backend;
  silence_ffmpeg_log();
  // The parser may read up to the padding size past the bytes it is given.
  auto file = read_whole_file(input, AV_INPUT_BUFFER_PADDING_SIZE, std::move(interrupted));
  if (!file) return std::unexpected(file.error());
  Mp3Reader r;
  r.file_ = std::move(*file);
  // id3v2_end clamps to the file size, so a tag that claims more bytes than the file holds leaves
  // `pos_` at the end rather than past it.
  r.pos_ = id3v2_end(ByteSpan(r.file_.bytes.data(), r.file_.size));
  // With a zero-byte input, `pos_` and `audio_start_` stay 0 and no window is set, so reading
  // yields nothing and seek returns 0.
  if (r.file_.size > 0) {
    // An empty input is an empty stream; anything else holds audio.
    const ByteSpan data(r.file_.bytes.data(), r.file_.size);
    const auto start = first_mp3_frame(data, r.pos_);
    if (!start || !audio_frame_at(data, *start)) return io_format_failure("no MP3 audio frame found");
    r.pos_ = *start;
    // A Xing/Info frame first is not audio; its LAME tag sets the window.
    const auto h = whole_mp3_frame_at(data, r.pos_);
    if (auto info = h ? parse_mp3_info_frame(data.subspan(r.pos_, h->length())) : std::nullopt) {
      // This changes `lead_`, `length_` and `window_` only when the tag gave both delay and
      // padding; otherwise every decoded sample is returned.
      r.apply_info_frame(*info);
      r.pos_ += h->length();
    }
  }
  // index_frames starts walking here, so a seek never counts the Info frame's samples.
  r.audio_start_ = r.pos_;

  auto decoder = Mp3FloatDecoder::create();
  if (!decoder) return io_codec_failure(std::move(decoder.error()));
  r.decoder_ = std::move(*decoder);

  const AVCodec* codec = avcodec_find_decoder_by_name("mp3");
  if (!codec) return io_codec_failure(CodecError::unsupported("FFmpeg MP3 decoder not found"));
  // This context serves only av_parser_parse2; decoding goes through `decoder_`.
  r.parser_codec_.reset(avcodec_alloc_context3(codec));
  if (!r.parser_codec_) return io_codec_failure(CodecError::other("avcodec_alloc_context3 failed"));
  r.parser_.reset(av_parser_init(codec->id));
  if (!r.parser_) return io_format_failure("av_parser_init failed");
  return r;
}

void Mp3Reader::apply_info_frame(const Mp3InfoFrame& info) {
  // Example: delay 576 gives `lead_` 576 + 529 = 1105; with 100 frames of 1152 samples and padding
  // 1000, total is 115200 and `length_` is 115200 - 1576 = 113624. If total is smaller than the
  // cut, `length_` stays unset and only the lead is trimmed.
  if (!info.encoder_delay || !info.end_padding) return;
  lead_ = *info.encoder_delay + kDecoderDelay;
  if (info.frames) {
    const std::uint64_t total = std::uint64_t{*info.frames} * info.samples_per_frame;
    const std::uint64_t cut = std::uint64_t{*info.encoder_delay} + *info.end_padding;
    if (total >= cut) length_ = total - cut;
  }
  window_ = {lead_, length_};
}

void Mp3Reader::index_frames() {
  const ByteSpan data(file_.bytes.data(), file_.size);
  // Walks frame by frame from the first audio frame, recording each frame's offset with its sample
  // count. When no whole frame is at `at`, the search resumes one byte on; if it finds nothing,
  // `at` becomes empty and indexing stops there.
  std::optional<std::size_t> at = audio_start_;
  while (at && *at < data.size()) {
    const auto h = whole_mp3_frame_at(data, *at);
    if (!h) {  // junk between frames: on at the next frame the search confirms
      at = first_mp3_frame(data, *at + 1);
      continue;
    }
    index_.add(*at, h->samples_per_frame);
    *at += h->length();
  }
}

IoResult<std::uint64_t> Mp3Reader::seek(std::uint64_t frame) {
  using namespace ffmpeg_backend;
  // Cleared first so that a frame decoded by an earlier seek is never returned after this one.
  ahead_.reset();
  if (file_.size == 0) return 0;
  if (index_.offsets.empty()) index_frames();
  // Clamping to `length_` keeps `*length_ - target` below from underflowing.
  const std::uint64_t target = length_ ? std::min(frame, *length_) : frame;
  // Converts a signal position to a decoder-output position, e.g. target 10000 with lead 1105
  // gives 11105.
  const std::uint64_t decoded = target + lead_;
  const std::size_t k = index_.frame_before(decoded, kSeekPreroll);
  if (auto s = decoder_->reset(); !s) return io_codec_failure(std::move(s.error()));
  // The parser is re-created because it may still hold bytes buffered from the old position.
  parser_.reset(av_parser_init(AV_CODEC_ID_MP3));
  if (!parser_) return io_format_failure("av_parser_init failed");
  flushed_ = false;
  // An index past the last frame puts `pos_` at the file end, so nothing more is decoded.
  pos_ = k < index_.offsets.size() ? index_.offsets[k] : file_.size;
  const std::uint64_t first = k < index_.starts.size() ? index_.starts[k] : index_.end;
  // The restarted decode begins at sample `first`, so `decoded - first` samples are skipped before
  // the target. The remaining length is what the tag allows after the target.
  window_ = {decoded - std::min(decoded, first), length_ ? std::optional<std::uint64_t>(*length_ - target) : std::nullopt};
  return settle_seek(target, window_, ahead_, [&] { return decode_next(); });
}

IoResult<bool> Mp3Reader::send_next_packet() {
  while (pos_ < file_.size) {
    std::uint8_t* out = nullptr;
    int out_size = 0;
    // av_parser_parse2 takes an int size, so the remaining bytes are capped at INT_MAX.
    const int len = static_cast<int>(std::min<std::size_t>(file_.size - pos_, INT_MAX));
    const int used = av_parser_parse2(parser_.get(), parser_codec_.get(), &out, &out_size,
                                      file_.bytes.data() + pos_, len, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (used < 0) return io_format_failure("mp3 parse failed");
    // A parser that neither consumed input nor produced a packet would loop forever, so this is
    // treated as the end of the file.
    if (used == 0 && out_size == 0) {
      pos_ = file_.size;
      break;
    }
    pos_ += static_cast<std::size_t>(used);
    // The parser may consume bytes without emitting a packet (out_size 0); that fails the sync
    // check too, and the loop feeds it more.
    if (!is_mpeg_audio_sync(out, out_size)) continue;
    const ByteSpan frame(out, static_cast<std::size_t>(out_size));
    CodecPacket p;
    // The bytes are copied into the packet because `out` points into the parser's own buffer,
    // which the next parse call reuses.
    p.data.assign(frame.begin(), frame.end());
    p.time_base = packet_time_base_;
    if (auto s = decoder_->send_packet(std::move(p)); !s) return io_codec_failure(std::move(s.error()));
    return true;
  }
  return false;
}

IoResult<std::optional<AudioFrame>> Mp3Reader::next_frame() {
  if (ahead_) return std::exchange(ahead_, std::nullopt);
  return decode_next();
}

// Tries the decoder first and feeds one packet only when it asks for more. A frame that trim
// rejects (wholly outside the window) is dropped and the loop continues. Once the file is used up,
// a single null packet drains the decoder; `flushed_` stops a second flush.
IoResult<std::optional<AudioFrame>> Mp3Reader::decode_next() {
  for (;;) {
    if (window_.exhausted()) return std::optional<AudioFrame>{};  // the rest is padding
    auto frame = decoder_->receive_frame();
    if (frame) {
      if (window_.trim(*frame)) return std::optional<AudioFrame>(std::move(*frame));
      continue;
    }
    if (frame.error().is_eof()) return std::optional<AudioFrame>{};
    if (!frame.error().is_again()) return io_codec_failure(std::move(frame.error()));

    auto sent = send_next_packet();
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent) continue;
    if (flushed_) return std::optional<AudioFrame>{};  // a decoder that keeps asking after its end
    flushed_ = true;
    if (auto s = decoder_->send_packet(std::nullopt); !s) return io_codec_failure(std::move(s.error()));
  }
}

IoResult<Mp3Writer> Mp3Writer::create(const AudioOutput& output, const Mp3WriterConfig& config) {
  // The MPEG-1, 2 and 2.5 rates.
  static constexpr std::uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  // The rate is checked before OutputFile::create, so an unsupported rate fails without creating
  // the output.
  if (auto s = check_sample_rate(config.input_format.sample_rate, kRates, "MP3"); !s) return std::unexpected(s.error());
  auto out = OutputFile::create(output);
  if (!out) return std::unexpected(out.error());
  return Mp3Writer(std::move(*out), config);
}

IoStatus Mp3Writer::initialize(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  if (!f.is_planar())
    return io_format_failure(
        "MP3 writer expects planar samples (planar=true). Supported: i16p/i32p/f32p (s16p/s32p/fltp).");
  const SampleType t = f.sample_format.type;
  if (t != SampleType::I16 && t != SampleType::I32 && t != SampleType::F32)
    return io_format_failure("MP3 writer sample_type must be one of: i16/i32/f32 (planar).");
  // Any difference from the configured format is reported in detail and then refused.
  if (config_.input_format != f) {
    report_input_format_mismatch("MP3 writer", config_.input_format, f);
    return io_format_failure("MP3 writer input AudioFormat mismatch");
  }
  // LAME takes all three planar types as they are.
  auto stream = EncodedStream::open(f, f.sample_format, kFrameSamples, [&](const AudioFormat& encoder_format) {
    // The callback builds the encoder from the format EncodedStream passes in, with the configured
    // bit rate.
    return opened_encoder(ffmpeg_backend::Mp3Encoder::create({encoder_format, config_.bitrate}));
  });
  if (!stream) return std::unexpected(std::move(stream.error()));
  stream_.emplace(std::move(*stream));
  return {};
}

IoStatus Mp3Writer::write_packet(const CodecPacket& packet) {
  const ByteSpan bytes(packet.data);
  // Only the first packet is examined, since `summary_.frames` is nonzero afterwards. The counts,
  // byte total and CRC gathered below cover audio packets only, never the Info frame.
  if (summary_.frames == 0 && !first_header_) {
    // A placeholder Info frame goes first, in the stream's own format;
    // finalize() fills it in. A stream that is not Layer III gets none.
    first_header_ = parse_mp3_frame_header(bytes);
    if (first_header_) {
      const auto info = make_mp3_info_frame(*first_header_, std::nullopt);
      if (auto s = output_.write_all(info.data(), info.size()); !s) return s;
    }
  }
  if (auto s = output_.write_all(bytes.data(), bytes.size()); !s) return s;
  ++summary_.frames;
  summary_.audio_bytes += bytes.size();
  // The CRC is chained packet by packet, so it equals one CRC over all the audio bytes in order.
  summary_.audio_crc = mp3_tag_crc(summary_.audio_crc, bytes);
  return {};
}

IoStatus Mp3Writer::write_info_frame() {
  // Over an output that cannot seek, the placeholder stays (no gapless trim).
  if (!first_header_ || !output_.seekable()) return {};
  // FFmpeg reports LAME's delay with the decoder's 529 samples added.
  const std::size_t padding_before = stream_->encoder().initial_padding();
  // A smaller reported padding cannot be split this way, so the placeholder is left as it is.
  if (padding_before < Mp3Reader::kDecoderDelay) return {};
  const std::uint64_t delay = padding_before - Mp3Reader::kDecoderDelay;
  const std::uint64_t total = std::uint64_t{summary_.frames} * first_header_->samples_per_frame;
  const std::uint64_t signal = stream_->samples_encoded();
  if (total < delay + signal) return {};
  const std::uint64_t padding = total - delay - signal;
  // The LAME tag stores each value in 12 bits, so the limit is 4095.
  if (delay > 0xFFF || padding > 0xFFF) return {};  // not expressible: leave the placeholder
  summary_.encoder_delay = static_cast<std::uint32_t>(delay);
  summary_.end_padding = static_cast<std::uint32_t>(padding);
  const auto info = make_mp3_info_frame(*first_header_, summary_);
  // make_mp3_info_frame sizes the frame from the header alone, so the filled frame is exactly the
  // size of the placeholder at offset 0 that it overwrites.
  return output_.write_at(0, info.data(), info.size());
}

IoStatus Mp3Writer::write_frame(const AudioFrameView& frame) {
  // Empty frames return before initialisation, so they never fix the writer's format.
  if (frame.nb_samples() == 0) return {};
  if (!stream_)
    if (auto s = initialize(frame); !s) return s;
  return stream_->write(frame, [this](const CodecPacket& p) { return write_packet(p); });
}

IoStatus Mp3Writer::finalize() {
  if (!stream_) return output_.flush();
  // The encoder is drained first, so the frame count and samples encoded are final before the Info
  // frame is computed. The output is flushed before the write at offset 0.
  if (auto s = stream_->finish([this](const CodecPacket& p) { return write_packet(p); }); !s) return s;
  if (auto s = output_.flush(); !s) return s;
  return write_info_frame();
}

}  // namespace kestrune
