// The serial link over a real pseudo-terminal: attempts, time-outs, broken
// frames, late replies and the abort flag.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "commlib/qtav/link.h"
#include "commlib/qtav/tests/pty_pair.h"

namespace qtav {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::PtyPair;
using test::reply_frame;

// Every exchange sends this request, and peers compare what they read against it.
const Bytes kFrame = {0x04, 0x01, 0x09, 0x1E, 0x2C};

// The link writes to one end of a pseudo-terminal. The reader thread hands each byte from the peer
// end to on_received. Trace lines and exhausted-attempt codes are collected under mutex_.
class SerialLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LinkHooks hooks;
    hooks.trace = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      traces_.emplace_back(line);
    };
    hooks.attempts_exhausted = [this](int code) {
      std::lock_guard lock(mutex_);
      errors_.push_back(code);
    };
    // The pointer lets a test set abort_ while an exchange is waiting.
    hooks.abort = &abort_;
    link_ = std::make_unique<SerialTelegramLink>(pty_, hooks);
    // The reader starts only after link_ exists, because its callback dereferences link_.
    pty_.start_reader([this](std::span<const std::uint8_t> bytes) { link_->on_received(bytes); });
  }
  // The reader is stopped here, before the fixture's members, link_ among them, are destroyed.
  void TearDown() override { pty_.stop_reader(); }

  // Runs `peer` on its own thread while the exchange runs here.
  int exchange_with(std::function<void()> peer, std::uint32_t timeout_ms, int attempts, Bytes* reply = nullptr) {
    // The flag starts false, so a silent peer keeps reading until this exchange returns.
    exchange_done_ = false;
    std::thread t(std::move(peer));
    std::array<std::uint8_t, 256> buffer{};
    int r = link_->exchange(kFrame, buffer, timeout_ms, attempts);
    exchange_done_ = true;
    t.join();
    // buffer[0] is taken as the length of the rest. For example, buffer[0] == 4 copies 5 bytes.
    if (reply) reply->assign(buffer.begin(), buffer.begin() + buffer[0] + 1);
    return r;
  }

  // Counts the frames the peer sees until the exchange is over and the line
  // has then stayed quiet for half a second.
  std::function<void()> silent_peer(int* frames) {
    // A read that times out after 500 ms comes back empty. The loop ends only on such silence
    // after the exchange is over, so late retry frames are still counted.
    return [this, frames] {
      for (;;) {
        if (!pty_.peer_read_frame(500).empty()) ++*frames;
        else if (exchange_done_) return;
      }
    };
  }

  PtyPair pty_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> exchange_done_{false};
  std::mutex mutex_;
  std::vector<std::string> traces_;
  std::vector<int> errors_;
  std::unique_ptr<SerialTelegramLink> link_;
};

TEST_F(SerialLinkTest, IntactReplyIsCopied) {
  const Bytes answer = reply_frame({0x41, 0x21, 0x07});
  Bytes reply;
  int r = exchange_with(
      [&] {
        EXPECT_EQ(pty_.peer_read_frame(), kFrame);
        pty_.peer_write(answer);
      },
      1000, 3, &reply);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(reply, answer);
  EXPECT_TRUE(traces_.empty());
  EXPECT_TRUE(errors_.empty());
}

// With a silent peer, 0 attempts behaves like 1: one frame and no retry trace. With 3 attempts,
// three frames go out and a retry is traced before each of the 2 later ones. Every case reports
// 311 through attempts_exhausted exactly once.
TEST_F(SerialLinkTest, AttemptsRetryTracesAndExhaustion) {
  struct Case {
    int attempts;
    int frames;
    std::size_t retries;
  } cases[] = {{0, 1, 0}, {1, 1, 0}, {3, 3, 2}};
  for (const Case& c : cases) {
    traces_.clear();
    errors_.clear();
    int frames = 0;
    int r = exchange_with(silent_peer(&frames), 60, c.attempts);
    EXPECT_EQ(r, kLinkTimeout) << c.attempts;
    EXPECT_EQ(frames, c.frames) << c.attempts;
    EXPECT_EQ(traces_, std::vector<std::string>(c.retries, "/* Retry */\n")) << c.attempts;
    EXPECT_EQ(errors_, std::vector<int>{311}) << c.attempts;
  }
}

// The last byte is XORed with 0x55, so the first attempt fails its sum check. The single retry is
// traced, the second reply is accepted, and no exhaustion is reported.
TEST_F(SerialLinkTest, SecondAttemptSucceedsAfterABadSum) {
  Bytes bad = reply_frame({0x41, 0x21, 0x07});
  bad.back() ^= 0x55;
  int r = exchange_with(
      [&] {
        pty_.peer_read_frame();
        pty_.peer_write(bad);
        pty_.peer_read_frame();
        pty_.peer_write(reply_frame({0x41, 0x21, 0x07}));
      },
      1000, 3);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(traces_, std::vector<std::string>{"/* Retry */\n"});
  EXPECT_TRUE(errors_.empty());
}

// With one attempt, each broken reply's result is returned as the exchange's result. The 50 ms
// pause lets the line go quiet before the next case.
TEST_F(SerialLinkTest, BrokenRepliesEndTheAttemptWithTheirFlag) {
  struct Case {
    const char* name;
    Bytes reply;
    int result;
  } cases[] = {
      {"bad sum", {0x03, 0x41, 0x07, 0x00}, kLinkChecksumError},
      {"unexpected first byte", {0x02, 0x10, 0x12}, kLinkUnexpectedFirstByte},
      {"bad length", {0xFF}, kLinkFrameError},
      {"gap inside a frame", {0x05, 0x41, 0x21}, kLinkFrameError},
  };
  for (const Case& c : cases) {
    int r = exchange_with(
        [&] {
          pty_.peer_read_frame();
          pty_.peer_write(c.reply);
        },
        3000, 1);
    EXPECT_EQ(r, c.result) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The first exchange gives up after 80 ms, and the reply comes at 250 ms. The 300 ms sleep lets it
// arrive before the second exchange starts, and the second exchange must still return its own
// reply.
TEST_F(SerialLinkTest, LateReplyDoesNotCompleteTheNextTelegram) {
  int r = exchange_with(
      [&] {
        pty_.peer_read_frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        pty_.peer_write(reply_frame({0x41, 0x21, 0x01}));
      },
      80, 1);
  EXPECT_EQ(r, kLinkTimeout);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Bytes reply;
  r = exchange_with(
      [&] {
        pty_.peer_read_frame();
        pty_.peer_write(reply_frame({0x41, 0x21, 0x02}));
      },
      1000, 1, &reply);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(reply, reply_frame({0x41, 0x21, 0x02}));
}

// The next exchange starts at once; the reply the last one missed comes
// while the line settles and completes nothing.
TEST_F(SerialLinkTest, AReplyLaterThanTheTimeOutDoesNotAnswerTheNextExchangeStartedAtOnce) {
  std::thread peer([&] {
    pty_.peer_read_frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    pty_.peer_write(reply_frame({0x41, 0x21, 0x01}));
    if (!pty_.peer_read_frame().empty()) pty_.peer_write(reply_frame({0x41, 0x21, 0x02}));
  });
  std::array<std::uint8_t, 256> buffer{};
  EXPECT_EQ(link_->exchange(kFrame, buffer, 80, 1), kLinkTimeout);
  EXPECT_EQ(link_->exchange(kFrame, buffer, 1000, 1), 0);
  peer.join();
  // The buffer must hold the second reply, not the late first one.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + buffer[0] + 1), reply_frame({0x41, 0x21, 0x02}));
}

// Setting abort_ and calling wake() ends the wait. The result is kLinkTimeout with one frame sent,
// no retry and no exhaustion report. The 15 s bound sits under the 20 s time-out, so the test
// fails if the wait ran its full length.
TEST_F(SerialLinkTest, AbortEndsTheWaitWithoutExhaustion) {
  int frames = 0;
  auto start = std::chrono::steady_clock::now();
  int r = exchange_with(
      [&] {
        if (!pty_.peer_read_frame().empty()) ++frames;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abort_ = true;
        link_->wake();
      },
      20000, 3);
  EXPECT_EQ(r, kLinkTimeout);
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(errors_.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A frame of 254 bytes is refused with kLinkFrameError, and the peer sees nothing within 100 ms.
TEST_F(SerialLinkTest, OverlongFrameIsNotSent) {
  Bytes frame(254, 0x01);
  std::array<std::uint8_t, 256> reply{};
  EXPECT_EQ(link_->exchange(frame, reply, 100, 1), kLinkFrameError);
  EXPECT_TRUE(pty_.peer_read_frame(100).empty());
}

}  // namespace
}  // namespace qtav
