/*
 * Tests FrameWindow, a view that narrows an AudioFrame to a sample range without copying it. A
 * frame with known values is wrapped with over(), then narrowed with show(start, count). The test
 * checks the sample count, the pts shifted by the start, the plane contents in planar and
 * interleaved layouts, and clamping when the range runs past the end. A second test checks that
 * over() refuses a frame whose plane sizes disagree with its format.
 */
#include "base/frame_window.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrune {
namespace {

// Ten stereo 16-bit samples whose value is their index (left) and its
// negative (right).
AudioFrame counting_frame(bool planar) {
  // Ten 2-byte stereo samples: each planar plane holds 20 bytes, and the single interleaved plane
  // holds 40.
  auto f = AudioFrame::new_alloc(AudioFormat{48000, SampleFormat::I16(planar), 2, 0x3}, 10);
  for (std::int16_t i = 0; i < 10; ++i) {
    const std::int16_t l = i, r = static_cast<std::int16_t>(-i);
    if (planar) {
      // In the planar layout, sample i of a channel sits at byte 2*i of that channel's own plane.
      std::memcpy(f->planes()[0].data() + 2 * i, &l, 2);
      std::memcpy(f->planes()[1].data() + 2 * i, &r, 2);
    } else {
      // In the interleaved layout, sample i takes 4 bytes: left at 4*i and right at 4*i+2.
      std::memcpy(f->planes()[0].data() + 4 * i, &l, 2);
      std::memcpy(f->planes()[0].data() + 4 * i + 2, &r, 2);
    }
  }
  // A pts of 100 lets the window test see the start offset added, e.g. 104 after show(4, 3).
  f->set_pts(100);
  return std::move(*f);
}

// Reads the i-th 16-bit value of a plane, whatever the channel. In interleaved data, index 2k is
// the left and 2k+1 the right value of sample k. memcpy lets any byte offset be read without
// alignment concerns.
std::int16_t sample_at(ByteSpan plane, std::size_t i) {
  std::int16_t v;
  std::memcpy(&v, plane.data() + 2 * i, 2);
  return v;
}

TEST(FrameWindow, ShowsTheSamplesAskedForWithTheirPtsAndClampsAtTheEnd) {
  for (bool planar : {true, false}) {
    SCOPED_TRACE(planar ? "planar" : "interleaved");
    const AudioFrame frame = counting_frame(planar);
    auto w = FrameWindow::over(frame);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->nb_samples(), 10u);
    w->show(4, 3);
    EXPECT_EQ(w->nb_samples(), 3u);
    // The pts moves by the window start: 100 + 4.
    EXPECT_EQ(w->pts(), 104);
    EXPECT_EQ(w->format(), frame.format());
    if (planar) {
      EXPECT_EQ(sample_at(*w->plane(0), 0), 4);
      // Plane 1 holds the negated indices, so window sample 2 is frame sample 6, stored as -6.
      EXPECT_EQ(sample_at(*w->plane(1), 2), -6);
    } else {
      // Three interleaved stereo samples of 2 bytes each give 3 * 2 * 2 = 12 bytes.
      ASSERT_EQ(w->plane(0)->size(), 12u);
      EXPECT_EQ(sample_at(*w->plane(0), 0), 4);
      // Value 5 is the right channel of window sample 2, that is frame sample 6, stored as -6.
      EXPECT_EQ(sample_at(*w->plane(0), 5), -6);
    }
    w->show(8, 5);  // runs past the end: the last two
    EXPECT_EQ(w->nb_samples(), 2u);
    EXPECT_EQ(sample_at(*w->plane(0), 0), 8);
    w->show(12, 5);  // starts past the end: nothing
    EXPECT_EQ(w->nb_samples(), 0u);
    EXPECT_TRUE(w->plane(0)->empty());
    // A stereo frame has only planes 0 and 1, so asking for plane 2 yields a value that tests
    // false.
    EXPECT_FALSE(w->plane(2));
  }
}

TEST(FrameWindow, RefusesAFrameWhosePlanesDoNotMatchItsFormat) {
  AudioFrame frame = counting_frame(true);
  // Plane 1 is cut to 6 bytes while the format still implies 10 samples * 2 bytes = 20, which is
  // the mismatch the message must report.
  frame.planes()[1].resize(6);
  auto w = FrameWindow::over(frame);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message.find("plane 1: expected 20 bytes, got 6"), std::string::npos) << w.error().message;
}

}  // namespace
}  // namespace kestrune
