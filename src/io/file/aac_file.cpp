/*
 * Reads and writes raw AAC in ADTS framing. The reader loads the whole input into memory and
 * configures the AAC decoder from a two-byte AudioSpecificConfig rebuilt from the first header. It
 * then walks the headers with find_next_adts and sends each frame's payload as a packet, stamped
 * with a running sample count. seek builds a frame index on first use and restarts the decoder a
 * little before the target. The writer locks its input format on the first non-empty frame and
 * opens an EncodedStream around the AAC encoder; adts_header_for then puts a 7-byte header, built
 * from the encoder's extradata, in front of every packet.
 */
#include "io/file/aac_file.hpp"

#include <utility>

#include "codec/ffmpeg_codecs.hpp"
#include "base/format_report.hpp"

namespace kestrune {

namespace {

// Indexed by the 4-bit sampling frequency index. Indices 13..15 have no entry, so every user
// checks the index before reading.
constexpr std::uint32_t kSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                            22050, 16000, 12000, 11025, 8000,  7350};

// ADTS frame_length is a 13-bit field.
constexpr std::size_t kMaxAdtsFrame = 8191;

}  // namespace

// The bounds check keeps indices 13..15 from reading past the table.
std::uint32_t adts_sample_rate(std::uint8_t index) { return index < 13 ? kSampleRates[index] : 0; }

std::optional<AdtsHeader> find_next_adts(ByteSpan d, std::size_t start) {
  // Requires 7 bytes from i, so every header byte read below is in range. For a 9-byte header only
  // header_len records the extra bytes; they are never read here.
  for (std::size_t i = start; i + 7 <= d.size(); ++i) {
    // A sync match inside audio data is possible. The frame-length check below is the only other
    // filter.
    if (d[i] != 0xFF || d[i + 1] < 0xF0) continue;
    AdtsHeader h;
    h.offset = i;
    h.header_len = (d[i + 1] & 1) ? 7 : 9;
    // frame_length spans 13 bits over three bytes: the low 2 bits of byte 3, all of byte 4 and the
    // top 3 bits of byte 5. For example, bytes 0x01, 0x00, 0x20 give 2048 | 0 | 1 = 2049.
    h.frame_len = (static_cast<std::size_t>(d[i + 3] & 0x03) << 11) | (static_cast<std::size_t>(d[i + 4]) << 3) |
                  (d[i + 5] >> 5);
    // A length shorter than the header cannot be a frame, so the scan moves on by one byte instead
    // of failing.
    if (h.frame_len < h.header_len) continue;
    h.profile = static_cast<std::uint8_t>(d[i + 2] >> 6);
    h.sf_index = static_cast<std::uint8_t>((d[i + 2] >> 2) & 0x0F);
    // channel_config is split across two bytes: its top bit is the last bit of byte 2 and its low
    // two bits are the top of byte 3.
    h.channel_config = static_cast<std::uint8_t>(((d[i + 2] & 1) << 2) | (d[i + 3] >> 6));
    // Stored as blocks minus one; samples_of and decode_next add the one back.
    h.raw_blocks = static_cast<std::uint8_t>(d[i + 6] & 0x03);
    return h;
  }
  return std::nullopt;
}

IoResult<AacAdtsWriter> AacAdtsWriter::create(const AudioOutput& output, const AacAdtsWriterConfig& config) {
  // kSampleRates binds to the span overload, so only the 13 indexable rates pass. A rate of 0 also
  // passes here and is refused later by EncodedStream::open.
  if (auto s = check_sample_rate(config.input_format.sample_rate, kSampleRates, "ADTS"); !s)
    return std::unexpected(s.error());
  // Reached only after the rate check, so a refused rate never creates the output.
  auto out = OutputFile::create(output);
  if (!out) return std::unexpected(out.error());
  return AacAdtsWriter(std::move(*out), config);
}

AacAdtsReader::AacAdtsReader() = default;
AacAdtsReader::AacAdtsReader(AacAdtsReader&&) noexcept = default;
AacAdtsReader& AacAdtsReader::operator=(AacAdtsReader&&) noexcept = default;
AacAdtsReader::~AacAdtsReader() = default;

namespace {
// Calls fn with each whole frame's header, in the order next_frame() visits them.
template <class Fn>
void for_each_whole_adts_frame(ByteSpan data, Fn&& fn) {
  // Stops at the first header whose frame runs past the end, which excludes a truncated last frame
  // and everything after it. Each new search starts just past the whole frame, as decode_next's
  // pos_ does.
  for (auto h = find_next_adts(data, 0); h && h->offset + h->frame_len <= data.size();
       h = find_next_adts(data, h->offset + h->frame_len))
    fn(*h);
}

// For example, raw_blocks 0 gives 1024 samples and raw_blocks 3 gives 4096.
std::size_t samples_of(const AdtsHeader& h) { return (std::size_t{h.raw_blocks} + 1) * AacAdtsReader::kBlockSamples; }
}  // namespace

IoResult<AacAdtsReader> AacAdtsReader::open(const AudioInput& input, InterruptCheck interrupted) {
  // The whole input is read into memory; every later scan, count and seek works on this image.
  auto file = read_whole_file(input, 0, std::move(interrupted));
  if (!file) return std::unexpected(file.error());
  AacAdtsReader r;
  r.file_ = std::move(*file);
  const ByteSpan data(r.file_.bytes.data(), r.file_.size);
  // With decoder_ left empty, next_frame returns no frame and seek returns 0.
  if (data.empty()) return r;  // an empty stream: no decoder, no frame
  const auto h = find_next_adts(data, 0);
  if (!h) return io_format_failure("no ADTS header found");
  if (h->sf_index >= 13) return io_format_failure("invalid samplingFrequencyIndex");
  const std::uint32_t rate = kSampleRates[h->sf_index];
  // Rebuilds a 2-byte AudioSpecificConfig: object type (profile + 1) in 5 bits, then sampling
  // index and channel config in 4 bits each. For example, profile 1, sf_index 4 and 2 channels
  // give 0x12 0x10.
  Bytes asc{static_cast<std::uint8_t>(((h->profile + 1) << 3) | (h->sf_index >> 1)),
            static_cast<std::uint8_t>(((h->sf_index & 1) << 7) | (h->channel_config << 3))};
  auto decoder = ffmpeg_backend::AacDecoder::create(std::move(asc));
  if (!decoder) return io_codec_failure(std::move(decoder.error()));
  r.decoder_ = std::move(*decoder);
  // Packet timestamps count samples at the first header's rate; the rates in later headers are
  // never compared with it.
  r.packet_time_base_ = {1, static_cast<std::int32_t>(rate)};
  return r;
}

std::optional<std::uint64_t> AacAdtsReader::length_hint() const {
  const ByteSpan data(file_.bytes.data(), file_.size);
  std::uint64_t samples = 0;
  // Counts from the start of the data, whatever the current read position, and leaves out a
  // truncated trailing frame.
  for_each_whole_adts_frame(data, [&](const AdtsHeader& h) { samples += samples_of(h); });
  return samples;
}

IoResult<std::optional<AudioFrame>> AacAdtsReader::next_frame() {
  // A frame decoded during seek is handed out first, so the samples at the target are not lost.
  if (ahead_) return std::exchange(ahead_, std::nullopt);
  return decode_next();
}

IoResult<std::uint64_t> AacAdtsReader::seek(std::uint64_t frame) {
  // Cleared first so that a look-ahead frame from an earlier seek is never returned after this
  // one.
  ahead_.reset();
  if (!decoder_) return 0;
  const ByteSpan data(file_.bytes.data(), file_.size);
  // Built once from the memory image and reused by later seeks.
  if (index_.offsets.empty()) {
    // The frames next_frame() would visit.
    for_each_whole_adts_frame(data, [&](const AdtsHeader& h) { index_.add(h.offset, samples_of(h)); });
  }
  // A target past the end clamps to the total sample count.
  const std::uint64_t target = std::min(frame, index_.end);
  const std::size_t k = index_.frame_before(target, kSeekPreroll);
  // The reset drops the old position's buffered output before the new packets go in. Clearing
  // flushed_ lets the end-of-input drain happen again.
  if (auto s = decoder_->reset(); !s) return io_codec_failure(std::move(s.error()));
  flushed_ = false;
  // An index past the last frame puts pos_ at the end, so decoding goes straight to draining.
  pos_ = k < index_.offsets.size() ? index_.offsets[k] : data.size();
  const std::uint64_t first = k < index_.starts.size() ? index_.starts[k] : index_.end;
  next_pts_ = static_cast<std::int64_t>(first);
  // The window cuts the pre-roll between the restart frame's first sample and the target. For
  // example, target 5000 with a restart frame starting at 2048 cuts 2952 samples.
  window_ = {target - first, std::nullopt};
  return settle_seek(target, window_, ahead_, [&] { return decode_next(); });
}

IoResult<std::optional<AudioFrame>> AacAdtsReader::decode_next() {
  if (!decoder_) return std::optional<AudioFrame>{};
  const ByteSpan data(file_.bytes.data(), file_.size);
  for (;;) {
    // Output is drained first. A packet is sent only when the decoder answers "again", and the
    // stream ends only on eof.
    auto frame = decoder_->receive_frame();
    if (frame) {
      // A frame the window rejects is dropped, and the loop asks the decoder for the next one.
      if (window_.trim(*frame)) return std::optional<AudioFrame>(std::move(*frame));
      continue;
    }
    if (frame.error().is_eof()) return std::optional<AudioFrame>{};
    if (!frame.error().is_again()) return io_codec_failure(std::move(frame.error()));

    if (pos_ < data.size()) {
      const auto h = find_next_adts(data, pos_);
      if (h && h->offset + h->frame_len <= data.size()) {
        CodecPacket p;
        // The payload starts after header_len bytes, so CRC bytes are never passed to the decoder.
        p.data.assign(data.begin() + static_cast<std::ptrdiff_t>(h->offset + h->header_len),
                      data.begin() + static_cast<std::ptrdiff_t>(h->offset + h->frame_len));
        pos_ = h->offset + h->frame_len;
        // The duration counts 1024 samples per raw block, in the 1/rate packet_time_base_.
        const std::int64_t duration = (static_cast<std::int64_t>(h->raw_blocks) + 1) * 1024;
        p.time_base = packet_time_base_;
        p.pts = next_pts_;
        p.duration = duration;
        // Advancing by each duration makes pts the sample count from the start, or from the
        // restart frame after a seek.
        next_pts_ += duration;
        if (auto s = decoder_->send_packet(std::move(p)); !s)
          return io_codec_failure(std::move(s.error()));
        continue;
      }
      // No further header, or a frame cut short by the end of the file.
      pos_ = data.size();
    }
    // Once the end-of-input packet has been sent, a further "again" ends the stream instead of
    // flushing twice.
    if (flushed_) return std::optional<AudioFrame>{};
    flushed_ = true;
    if (auto s = decoder_->send_packet(std::nullopt); !s)
      return io_codec_failure(std::move(s.error()));
  }
}

IoResult<std::array<std::uint8_t, 7>> adts_header_for(ByteSpan asc, std::size_t payload_len) {
  if (asc.size() < 2) return io_format_failure("invalid ASC");
  const unsigned object_type = asc[0] >> 3;
  // The ASC's first 13 bits hold the object type (5 bits), sampling index (4) and channels (4),
  // the inverse of the layout that open builds.
  const unsigned sf_index = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
  const unsigned channels = (asc[1] >> 3) & 15u;
  // The profile field holds object types 1..4 only; anything else would be
  // written as a different profile.
  if (object_type < 1 || object_type > 4 || sf_index == 15) return io_format_failure("invalid ASC");
  // The 13-bit frame_length covers the header plus the payload. For example, a 400-byte payload
  // gives 407; any payload over 8184 bytes fails.
  const std::size_t len = payload_len + 7;
  if (len > kMaxAdtsFrame) return io_format_failure("AAC packet too large for an ADTS frame");
  // Byte 1's low bit is set, which find_next_adts reads as a 7-byte header. The length is split 2
  // + 8 + 3 bits, as that function parses it.
  return std::array<std::uint8_t, 7>{
      0xFF,
      0xF1,
      static_cast<std::uint8_t>(((object_type - 1) << 6) | (sf_index << 2) | (channels >> 2)),
      static_cast<std::uint8_t>(((channels & 3) << 6) | ((len >> 11) & 3)),
      static_cast<std::uint8_t>((len >> 3) & 0xFF),
      static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F),
      0xFC,
  };
}

IoStatus write_one_packet_inner(ByteSpan asc, OutputFile& file, const CodecPacket& packet, Bytes& scratch) {
  auto header = adts_header_for(asc, packet.data.size());
  if (!header) return std::unexpected(header.error());
  // Header and payload go out in one write, straight to the file.
  scratch.assign(header->begin(), header->end());
  scratch.insert(scratch.end(), packet.data.begin(), packet.data.end());
  // A failed write returns before any flush.
  if (auto s = file.write_all(scratch.data(), scratch.size()); !s) return s;
  // Each packet is flushed as soon as it is written, so the sink always holds whole frames.
  return file.flush();
}

IoStatus AacAdtsWriter::initialize(const AudioFrameView& frame) {
  const AudioFormat f = frame.format();
  // The first non-empty frame must match the format given at create. On a mismatch the writer
  // reports it and fails before any encoder is opened.
  if (config_.input_format != f) {
    report_input_format_mismatch("AAC-ADTS writer", config_.input_format, f);
    return io_format_failure("AAC-ADTS writer input AudioFormat mismatch");
  }
  // The encoder takes float samples in 1024-sample frames, unless it reports its own frame size.
  auto stream = EncodedStream::open(f, SampleFormat::F32(true), kFrameSamples, [&](const AudioFormat& encoder_format) {
    return opened_encoder(ffmpeg_backend::AacEncoder::create({encoder_format, config_.bitrate}));
  });
  if (!stream) return std::unexpected(std::move(stream.error()));
  const ByteSpan asc = stream->encoder().extradata();
  // Without extradata, adts_header_for would have no ASC, so the failure comes here rather than at
  // the first packet.
  if (asc.empty())
    return io_codec_failure(CodecError::unsupported("AAC encoder did not provide ASC/extradata (need ffmpeg backend)"));
  // write_packet builds every header from this copy.
  asc_.assign(asc.begin(), asc.end());
  stream_.emplace(std::move(*stream));
  return {};
}

IoStatus AacAdtsWriter::write_packet(const CodecPacket& packet) {
  return write_one_packet_inner(asc_, output_, packet, scratch_);
}

IoStatus AacAdtsWriter::write_frame(const AudioFrameView& frame) {
  // Empty frames return before initialize, so the format is locked from the first frame that has
  // samples.
  if (frame.nb_samples() == 0) return {};
  if (!stream_)
    if (auto s = initialize(frame); !s) return s;
  return stream_->write(frame, [this](const CodecPacket& p) { return write_packet(p); });
}

IoStatus AacAdtsWriter::finalize() {
  // A writer that never received samples finishes with nothing written.
  if (!stream_) return {};
  // finish encodes the buffered rest and drains the encoder; its packets go out before the final
  // flush.
  if (auto s = stream_->finish([this](const CodecPacket& p) { return write_packet(p); }); !s) return s;
  return output_.flush();  // complete on disk now, not when the writer is dropped
}

}  // namespace kestrune
