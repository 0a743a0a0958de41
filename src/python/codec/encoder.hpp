// Python Encoder, its five configuration classes and make_encoder_node.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "codec/encoder/chunked_encoder.hpp"
#include "codec/encoder/encoder_interface.hpp"
#include "python/base/format.hpp"
#include "python/guards.hpp"

namespace kestrune::python {

namespace py = pybind11;

struct WavEncoderConfigPy {
  std::optional<AudioFormat> input_format;
  std::size_t chunk_samples = 1024;
};
struct AacEncoderConfigPy {
  std::optional<AudioFormat> input_format;
  std::size_t chunk_samples = 1024;
  std::optional<std::uint32_t> bitrate;
};
struct Mp3EncoderConfigPy {
  std::optional<AudioFormat> input_format;
  std::size_t chunk_samples = 1152;
  std::optional<std::uint32_t> bitrate = 128000;
};
struct FlacEncoderConfigPy {
  std::optional<AudioFormat> input_format;
  std::size_t chunk_samples = 4096;
  std::optional<std::int32_t> compression_level;
};
struct OpusEncoderConfigPy {
  std::optional<AudioFormat> input_format;
  std::size_t chunk_samples = 960;
  std::optional<std::uint32_t> bitrate = 96000;
};

// PCM in (buffered in a FIFO in the locked layout), packets out; nothing is
// encoded until a packet is taken.
class Encoder : public Exclusive {
 public:
  Encoder(const std::string& codec, py::handle config);

  void put_frame(py::handle pcm, std::optional<std::int64_t> pts, std::optional<AudioFormat> format);
  void reset();
  py::object get_frame(bool force);
  py::object get_packet(bool force);
  std::size_t pending_samples() const;
  const char* state() const;

  const std::string& codec() const { return codec_; }
  std::size_t chunk_samples() const { return chunk_samples_; }

 private:
  std::optional<CodecPacket> take(bool force);
  // Encodes what `force` asks for and pops one packet; runs without the
  // interpreter lock.
  std::optional<CodecPacket> encode_and_pop(bool force);
  // The input FIFO for the locked format `f`; opens the encoder with it.
  ChunkedEncoder new_input(const CoreFormat& f);

  // The input FIFO (frames of the size the encoder takes); present once the
  // format is locked.
  std::optional<ChunkedEncoder> input_;
  std::string codec_;
  PacketQueue out_q_;
  std::optional<CoreFormat> locked_format_;
  std::optional<SampleType> locked_type_;
  BoxedEncoder encoder_;
  std::size_t chunk_samples_ = 0;
  bool flushed_ = false;
  bool format_fixed_ = false;
};

void bind_encoder(py::module_& m);

}  // namespace kestrune::python
