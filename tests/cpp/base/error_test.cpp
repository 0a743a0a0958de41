/*
 * Tests the display text of codec, I/O and runner errors and how wrapping nests them. A wrapped
 * error keeps the innermost kind, the shared cause object and the origin, and equality compares
 * what an error says rather than where it came from. The ffmpeg helpers must map the EOF and
 * EAGAIN codes to their own errors and every other code to Other with the libavutil text.
 */
#include "base/codec_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "base/ffmpeg_util.hpp"
#include "io/io.hpp"
#include "base/runner_error.hpp"
#include "dsp/resample.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace kestrune {
namespace {

// An Other error shows its text with no prefix, while every other kind adds its own label.
TEST(ErrorDisplay, CodecErrorTexts) {
  EXPECT_EQ(CodecError::again().to_string(), "again (EAGAIN): need to drive codec state machine");
  EXPECT_EQ(CodecError::eof().to_string(), "end of stream (EOF)");
  EXPECT_EQ(CodecError::invalid_state("already flushed").to_string(), "invalid state: already flushed");
  EXPECT_EQ(CodecError::invalid_data("x").to_string(), "invalid data: x");
  EXPECT_EQ(CodecError::unsupported("no lame").to_string(), "unsupported: no lame");
  EXPECT_EQ(CodecError::other("free text").to_string(), "free text");
}

// Each wrapping layer adds its own label in front, so a runner error around an I/O error reads "io
// error: format error: …".
TEST(ErrorDisplay, IoAndRunnerWrapping) {
  EXPECT_EQ(AudioIOError::format("not RIFF").to_string(), "format error: not RIFF");
  EXPECT_EQ(AudioIOError::short_read().to_string(), "io error: failed to fill whole buffer");
  EXPECT_EQ(AudioIOError::from_codec(CodecError::eof()).to_string(), "codec error: end of stream (EOF)");
  EXPECT_EQ(RunnerError::invalid_state("x").to_string(), "invalid state: x");
  EXPECT_EQ(RunnerError::invalid_data("y").to_string(), "invalid data: y");
  EXPECT_EQ(RunnerError::from_codec(CodecError::eof()).to_string(), "codec error: end of stream (EOF)");
  EXPECT_EQ(RunnerError::from_io(AudioIOError::format("not RIFF")).to_string(),
            "io error: format error: not RIFF");
}

// A cause that counts its live copies (none may outlive the last error).
struct CountedCause final : ErrorCause {
  // Counts through the referenced int: +1 on construction, −1 on destruction, so `live` tells how
  // many cause objects exist.
  explicit CountedCause(int& live) : live(live) { ++live; }
  ~CountedCause() override { --live; }
  int& live;
};

// Only one CountedCause is ever made; every wrapper must share it (live stays 1) and release it
// once the errors leave the scope (live back to 0).
TEST(ErrorChain, WrappingKeepsTheOriginalKindTextAndCause) {
  int live = 0;
  {
    CodecError bad = CodecError::invalid_data("bad header");
    bad.cause = std::make_shared<CountedCause>(live);
    const ErrorCause* cause = bad.cause.get();

    // A stage names the node; a file layer, then a runner wraps that.
    CodecError named = CodecError::context("node dec push error: ", bad);
    // Three wrappings deep (runner, I/O, codec context), so `top.inner->inner->inner` reaches the
    // InvalidData kind of the original error.
    RunnerError top = RunnerError::from_io(AudioIOError::from_codec(named));
    EXPECT_EQ(named.kind, Error::Kind::InvalidData);
    EXPECT_TRUE(named.is_context());
    EXPECT_EQ(named.message, "node dec push error: invalid data: bad header");
    EXPECT_EQ(named.to_string(), named.message);
    EXPECT_EQ(top.to_string(), "io error: codec error: node dec push error: invalid data: bad header");
    // Both the context error and the runner error point to the same cause object and report the
    // original `bad` as their origin.
    for (const Error* e : {static_cast<const Error*>(&named), static_cast<const Error*>(&top)}) {
      EXPECT_EQ(e->cause.get(), cause);
      EXPECT_EQ(e->origin(), bad);
    }
    EXPECT_EQ(top.inner->inner->inner->kind, Error::Kind::InvalidData);
    EXPECT_EQ(*top.io, AudioIOError::from_codec(named));
    // `top` was built from an I/O error, so only its `io` member is set and `codec` stays null.
    EXPECT_EQ(top.codec, nullptr);
    EXPECT_EQ(live, 1);
    // Equality is about what the error says, not where it came from.
    EXPECT_EQ(bad, CodecError::invalid_data("bad header"));
    EXPECT_EQ(named, CodecError::context("node dec push error: ", CodecError::invalid_data("bad header")));
    // A context error does not equal a flat InvalidData whose message holds the same joined text,
    // yet a context over Other equals a flat Other with the joined text.
    EXPECT_NE(named, CodecError::invalid_data("node dec push error: invalid data: bad header"));
    EXPECT_EQ(CodecError::context("node dec push error: ", CodecError::other("boom")),
              CodecError::other("node dec push error: boom"));
    EXPECT_NE(AudioIOError::from_codec(CodecError::eof()), AudioIOError::from_codec(CodecError::again()));
  }
  EXPECT_EQ(live, 0);
}

// A label is added only where the text does not already begin with it, so "codec error: from
// elsewhere" is not labelled twice; ENOSPC shows the system text after "io error: ".
TEST(ErrorChain, PrefixesAppearOnce) {
  struct Case {
    Error e;
    const char* text;
  };
  const Case cases[] = {
      {RunnerError::from_io(AudioIOError::from_errno(ENOSPC)), "io error: No space left on device"},
      {RunnerError::from_io(AudioIOError::short_write()), "io error: failed to write whole buffer"},
      {RunnerError::from_io(AudioIOError::format("not RIFF")), "io error: format error: not RIFF"},
      {RunnerError::from_codec(CodecError::other("codec error: from elsewhere")), "codec error: from elsewhere"},
      {AudioIOError::from_codec(CodecError::other("text")), "codec error: text"},
      {RunnerError::from_io(AudioIOError::from_codec(CodecError::eof())), "io error: codec error: end of stream (EOF)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

// The frame model and the resampler word their errors themselves; they are
// the one error value all the same, so a wrapping layer keeps their kind.
TEST(ErrorDisplay, LayersWithTheirOwnWords) {
  struct Case {
    Error e;
    Error::Kind kind;
    const char* text;
  };
  using K = Error::Kind;
  // A context wrapper keeps the kind of what it wraps, here Unsupported from the resampler.
  const Case cases[] = {
      {AudioError::invalid_time_base(1, 0), K::InvalidData, "invalid time_base: 1/0"},
      {AudioError::invalid_plane_count(1, 2), K::InvalidData, "invalid plane count: expected 1, got 2"},
      {AudioError::invalid_plane_size(1, 16, 12), K::InvalidData,
       "invalid plane size for plane 1: expected 16 bytes, got 12"},
      {AudioError::invalid_format("missing plane"), K::InvalidData, "invalid audio format: missing plane"},
      {ResampleError::invalid_sample_rate(), K::InvalidData, "invalid sample_rate"},
      {ResampleError::unsupported("x"), K::Unsupported, "unsupported format: x"},
      {ResampleError::backend("y"), K::Other, "backend error: y"},
      {CodecError::context("ffmpeg resample failed: ", ResampleError::unsupported("x")), K::Unsupported,
       "ffmpeg resample failed: unsupported format: x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.kind, c.kind) << c.text;
    EXPECT_EQ(c.e.to_string(), c.text);
  }
  EXPECT_EQ(AudioError::invalid_format("missing plane").message, "missing plane");
  EXPECT_TRUE(AudioError::invalid_format("missing plane").is_invalid_format());
  EXPECT_FALSE(AudioError::invalid_time_base(1, 0).is_invalid_format());
  // Same kind and message, other words: not the same error.
  EXPECT_NE(ResampleError::invalid_sample_rate(), CodecError::invalid_data("invalid sample_rate"));
  // Same kind and message but a different wording layer still compares unequal.
  EXPECT_NE(ResampleError::unsupported("x"), CodecError::unsupported("x"));
}

// `ff_check` accepts 0 and positive codes.
TEST(FfmpegUtil, ErrorRule) {
  using namespace ffmpeg_backend;
  EXPECT_EQ(ff_error(AVERROR_EOF), CodecError::eof());
  EXPECT_EQ(ff_error(AVERROR(EAGAIN)), CodecError::again());
  EXPECT_TRUE(ff_check(0));
  EXPECT_TRUE(ff_check(7));
  // Any other code, including an arbitrary negative one, maps to Other carrying exactly the text
  // `av_strerror` writes into a zeroed buffer.
  for (int code : {AVERROR_INVALIDDATA, AVERROR(ENOMEM), -123456789}) {
    char buf[256] = {};
    av_strerror(code, buf, sizeof buf);
    EXPECT_EQ(ff_err_to_string(code), buf);
    EXPECT_EQ(ff_error(code), CodecError::other(buf));
  }
}

}  // namespace
}  // namespace kestrune
