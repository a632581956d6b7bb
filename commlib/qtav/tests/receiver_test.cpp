// The receive state machine, fed byte by byte.
#include "commlib/qtav/receiver.h"

#include <gtest/gtest.h>

#include <vector>

namespace qtav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds bytes; returns the results of the frames that ended.
std::vector<int> feed_all(FrameReceiver& rx, const Bytes& bytes) {
  // Each feed that ends a frame adds its result. Bytes of a frame still in progress add nothing,
  // so an incomplete frame leaves the vector empty.
  std::vector<int> results;
  for (std::uint8_t b : bytes)
    if (auto f = rx.feed(b)) results.push_back(f->result);
  return results;
}

// Each case gets a fresh receiver, so no state carries over between cases. The expected vector
// holds one result per ended frame, in order: "two frames" expects {0, 0}, and "incomplete"
// expects none.
TEST(Receiver, FrameTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<int> results;
  } cases[] = {
      {"intact", {0x04, 0x41, 0x21, 0x05, 0x6B}, {0}},
      {"shortest", {0x02, 0x41, 0x43}, {0}},
      {"bad sum", {0x04, 0x41, 0x21, 0x05, 0x6C}, {kLinkChecksumError}},
      {"first byte lacks 0x40", {0x02, 0x90, 0x92}, {kLinkUnexpectedFirstByte}},
      {"length 0", {0x00}, {kLinkFrameError}},
      {"length 1", {0x01}, {kLinkFrameError}},
      {"length 255", {0xFF}, {kLinkFrameError}},
      {"two frames", {0x02, 0x41, 0x43, 0x02, 0x41, 0x43}, {0, 0}},
      {"incomplete", {0x04, 0x41, 0x21}, {}},
  };
  for (const Case& c : cases) {
    FrameReceiver rx;
    EXPECT_EQ(feed_all(rx, c.bytes), c.results) << c.name;
  }
}

// The ended frame keeps its bytes, and its first five must equal what was fed. frames() counts
// ended frames: one here.
TEST(Receiver, KeepsTheFrameBytes) {
  FrameReceiver rx;
  std::optional<ReceivedFrame> frame;
  for (std::uint8_t b : Bytes{0x04, 0x41, 0x21, 0x05, 0x6B}) frame = rx.feed(b);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Bytes(frame->bytes.begin(), frame->bytes.begin() + 5), (Bytes{0x04, 0x41, 0x21, 0x05, 0x6B}));
  EXPECT_EQ(rx.frames(), 1u);
}

// The byte after the rejected length is used up rather than taken as a new length. Only the
// following full frame ends, with 0.
TEST(Receiver, BadLengthDropsTheNextByteThenResyncs) {
  FrameReceiver rx;
  EXPECT_EQ(feed_all(rx, {0x00, 0x02}), std::vector<int>{kLinkFrameError});
  EXPECT_EQ(rx.state(), FrameReceiver::AwaitLength);
  EXPECT_EQ(feed_all(rx, {0x02, 0x41, 0x43}), std::vector<int>{0});
}

// Once bytes beyond the length have arrived, a gap ends the frame with kLinkFrameError, and the
// next frame is received normally.
TEST(Receiver, GapInsideAStartedFrameBreaksIt) {
  FrameReceiver rx;
  feed_all(rx, {0x04, 0x41});
  auto broken = rx.gap();
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->result, kLinkFrameError);
  EXPECT_EQ(feed_all(rx, {0x02, 0x41, 0x43}), std::vector<int>{0});
}

// With only the length seen, a gap returns nothing and puts the receiver back to AwaitLength.
TEST(Receiver, GapAfterOnlyTheLengthDropsItSilently) {
  FrameReceiver rx;
  feed_all(rx, {0x04});
  EXPECT_FALSE(rx.gap());
  EXPECT_EQ(rx.state(), FrameReceiver::AwaitLength);
  EXPECT_FALSE(rx.gap());  // idle: nothing happens
}

// After reset() the partial frame is gone, so the next bytes start a new frame.
TEST(Receiver, ResetForgetsAPartialFrame) {
  FrameReceiver rx;
  feed_all(rx, {0x04, 0x41, 0x21});
  rx.reset();
  EXPECT_EQ(feed_all(rx, {0x02, 0x41, 0x43}), std::vector<int>{0});
}

}  // namespace
}  // namespace qtav
