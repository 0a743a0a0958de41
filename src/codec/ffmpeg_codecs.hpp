// The FFmpeg-backed codecs, one row each: what sets one codec apart from
// another is data, the behaviour is FfmpegDecoder's and FfmpegEncoder's.
// A new codec, or another FFmpeg implementation to try first, is a change
// to a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "codec/decoder/ffmpeg_decoder.hpp"
#include "codec/encoder/ffmpeg_encoder.hpp"

namespace kestrune::ffmpeg_backend {

// ---- Decoders. Configuration bytes, where a codec takes them: AAC the
// AudioSpecificConfig (without it every packet must carry its ADTS header);
// Opus the OpusHead as a demuxer delivers it (without it: no pre-skip, no
// output gain, channel mapping 0); FLAC the STREAMINFO block (without it
// FFmpeg relies on the frame headers). MP3 takes one frame per packet.

inline constexpr FfmpegDecoderSpec kAacDecoderSpec{
    .label = "aac(ffmpeg)", .ffmpeg_names = {"aac", nullptr}, .not_found = "FFmpeg AAC decoder not found"};
inline constexpr FfmpegDecoderSpec kMp3DecoderSpec{
    .label = "mp3(ffmpeg)", .ffmpeg_names = {"mp3", nullptr}, .not_found = "FFmpeg MP3 decoder not found"};
// The MP3 file reader's: FFmpeg's floating-point decoder, faster than the
// fixed-point one and free of its rounding state, which carries from frame
// to frame and keeps a decode restarted by a seek one step off a full one.
inline constexpr FfmpegDecoderSpec kMp3FloatDecoderSpec{
    .label = "mp3(ffmpeg)", .ffmpeg_names = {"mp3float", "mp3"}, .not_found = "FFmpeg MP3 decoder not found"};
inline constexpr FfmpegDecoderSpec kFlacDecoderSpec{
    .label = "flac(ffmpeg)", .ffmpeg_names = {"flac", nullptr}, .not_found = "FFmpeg FLAC decoder not found"};
inline constexpr FfmpegDecoderSpec kOpusDecoderSpec{
    .label = "opus(ffmpeg)", .ffmpeg_names = {"libopus", "opus"}, .not_found = "FFmpeg Opus decoder not found"};

using AacDecoder = FfmpegDecoderOf<kAacDecoderSpec>;
using Mp3Decoder = FfmpegDecoderOf<kMp3DecoderSpec>;
using Mp3FloatDecoder = FfmpegDecoderOf<kMp3FloatDecoderSpec>;
using FlacDecoder = FfmpegDecoderOf<kFlacDecoderSpec>;
using OpusDecoder = FfmpegDecoderOf<kOpusDecoderSpec>;

// ---- Encoders. AAC writes raw access units (no ADTS header); MP3 is LAME
// through FFmpeg; Opus runs at 48 kHz only.

inline constexpr FfmpegEncoderSpec kAacEncoderSpec{
    .label = "aac(ffmpeg)",
    .component = "AacEncoder",
    .ffmpeg_names = {"aac", nullptr},
    .not_found = "FFmpeg AAC encoder not found",
    .missing_format = "AacEncoder missing input_format",
    .null_plane = "ffmpeg frame plane is null",
    .null_data = "ffmpeg frame data[0] is null",
    .tuning = FfmpegEncoderSpec::Tuning::BitRate,
    .requires_48k = false,
    .frame_samples = 1024,
    .zero_non_finite = true,
};
inline constexpr FfmpegEncoderSpec kMp3EncoderSpec{
    .label = "mp3(ffmpeg)",
    .component = "Mp3Encoder",
    .ffmpeg_names = {"libmp3lame", "mp3"},
    .not_found = "FFmpeg MP3 encoder not found",
    .missing_format = "Mp3Encoder missing input_format",
    .null_plane = "ffmpeg plane is null",
    .null_data = "ffmpeg data[0] is null",
    .tuning = FfmpegEncoderSpec::Tuning::BitRate,
    .requires_48k = false,
    .frame_samples = 1152,
    .zero_non_finite = true,
};
inline constexpr FfmpegEncoderSpec kFlacEncoderSpec{
    .label = "flac(ffmpeg)",
    .component = "FlacEncoder",
    .ffmpeg_names = {"flac", nullptr},
    .not_found = "FFmpeg FLAC encoder not found",
    .missing_format = "FlacEncoder missing input_format",
    .null_plane = "ffmpeg plane is null",
    .null_data = "ffmpeg data[0] is null",
    .tuning = FfmpegEncoderSpec::Tuning::CompressionLevel,
    .requires_48k = false,
    .frame_samples = std::nullopt,  // any frame size
};
inline constexpr FfmpegEncoderSpec kOpusEncoderSpec{
    .label = "opus(ffmpeg)",
    .component = "OpusEncoder",
    .ffmpeg_names = {"libopus", "opus"},
    .not_found = "FFmpeg Opus encoder not found (try libopus)",
    .missing_format = "OpusEncoder missing input_format",
    .null_plane = "ffmpeg frame plane is null",
    .null_data = "ffmpeg frame data[0] is null",
    .tuning = FfmpegEncoderSpec::Tuning::BitRate,
    .requires_48k = true,
    .frame_samples = 960,
};

using AacEncoderConfig = BitRateEncoderConfig;
using Mp3EncoderConfig = BitRateEncoderConfig;
using OpusEncoderConfig = BitRateEncoderConfig;

using AacEncoder = FfmpegEncoderOf<kAacEncoderSpec, AacEncoderConfig>;
using Mp3Encoder = FfmpegEncoderOf<kMp3EncoderSpec, Mp3EncoderConfig>;
using FlacEncoder = FfmpegEncoderOf<kFlacEncoderSpec, FlacEncoderConfig>;
using OpusEncoder = FfmpegEncoderOf<kOpusEncoderSpec, OpusEncoderConfig>;

}  // namespace kestrune::ffmpeg_backend
