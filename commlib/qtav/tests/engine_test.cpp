// The telegram engine on a recording link: framing rules of the exchange,
// transaction results, batching and its flush triggers.
#include "commlib/qtav/engine.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qtav {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records every frame and answers from a queue of reply frames (an empty
// queue answers with a time-out).
class RecordingLink final : public TelegramLink {
 public:
  // Each call records the frame, the time-out and the attempt count, then answers with the next
  // queued reply, copying at most reply.size() bytes.
  int exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply, std::uint32_t timeout_ms,
               int attempts) override {
    frames.emplace_back(frame.begin(), frame.end());
    timeouts.push_back(timeout_ms);
    attempt_counts.push_back(attempts);
    // An empty queue stands for a balance that did not answer.
    if (replies.empty()) return kLinkTimeout;
    Bytes r = replies.front();
    replies.pop_front();
    std::copy_n(r.begin(), std::min(r.size(), reply.size()), reply.begin());
    return 0;
  }
  bool is_serial() const override { return true; }
  void set_baud(int b) override { baud_ = b; }
  int baud() const override { return baud_; }
  void send_break() override {}

  std::vector<Bytes> frames;
  std::vector<std::uint32_t> timeouts;
  std::vector<int> attempt_counts;
  std::deque<Bytes> replies;
  int baud_ = 9600;
};

// The balance's answer: L, payload, sum.
Bytes answer(Bytes payload) {
  // L counts the payload plus one; the last byte is the 8-bit sum of L and the payload. For
  // example, the payload {0x41} gives {2, 0x41, 0x43}.
  Bytes f{static_cast<std::uint8_t>(payload.size() + 1)};
  f.insert(f.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (auto b : f) sum += b;
  f.push_back(static_cast<std::uint8_t>(sum));
  return f;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine.attach(&link); }
  TelegramEngine engine;
  RecordingLink link;
};

TEST_F(EngineTest, TransactSendsTheOperationFrameAndDecodes) {
  link.replies.push_back(answer({0x41, 0x21, 0x07}));
  std::uint8_t value = 0;
  EXPECT_EQ(engine.operation({id_field(91)}, {out_u8(value)}), kOk);
  EXPECT_EQ(value, 7);
  ASSERT_EQ(link.frames.size(), 1u);
  // The frame has L = 4, command 0x01, the two bytes of id 91 and the sum 4 + 1 + 9 + 91 = 105.
  EXPECT_EQ(link.frames[0], (Bytes{0x04, 0x01, 0x09, 91, static_cast<std::uint8_t>(4 + 1 + 9 + 91)}));
  EXPECT_EQ(link.timeouts[0], kDefaultReplyTimeoutMs);
  // Without settings, each telegram gets the default reply time-out and 3 attempts.
  EXPECT_EQ(link.attempt_counts[0], 3);
}

TEST_F(EngineTest, ResultTable) {
  struct Case {
    const char* name;
    std::uint8_t command;
    std::deque<Bytes> replies;
    int result;
  } cases[] = {
      {"bit 0x20 sends nothing", 0x21, {}, kNotSent},
      {"time-out", 0x01, {}, kLinkBase + kLinkTimeout},
      {"error byte 0x97", 0x01, {answer({0x97})}, 105},
      {"balance error 42", 0x01, {answer({0xD0, 0x22, 0x00, 0x2A})}, 42},
      {"short reply", 0x01, {answer({0x41})}, kFieldLength},
      {"reply to another command", 0x01, {answer({0x42, 0x21, 0x01})}, kUnexpectedReply},
      {"trailing status", 0x01, {answer({0x41, 0x21, 0x01, 0x01, 0x05})}, kStatusBase + 5},
  };
  for (const Case& c : cases) {
    link.frames.clear();
    link.replies = c.replies;
    std::uint8_t value = 0;
    const InField in[] = {id_field(53)};
    const OutField out[] = {out_u8(value)};
    EXPECT_EQ(engine.transact(c.command, in, out), c.result) << c.name;
    EXPECT_EQ(engine.last_result(), c.result) << c.name;
    // Only kNotSent leaves the link untouched; every other result sent exactly one frame.
    EXPECT_EQ(link.frames.size(), c.result == kNotSent ? 0u : 1u) << c.name;
  }
}

TEST_F(EngineTest, SubAddressRule) {
  struct Case {
    const char* name;
    int address;
    int sub_address;
    int id;
    Bytes head;  // L and the address bytes
  } cases[] = {
      {"address 1, id 10 gets sub-address 1", 1, 0, 10, {0x06, 0xC1, 0x81}},
      {"address 1, id 92 does not", 1, 0, 92, {0x05, 0xC1}},
      {"address 1, id 0 does not", 1, 0, 0, {0x05, 0xC1}},
      {"address 1, id 90 does not", 1, 0, 90, {0x05, 0xC1}},
      {"no address, no sub-address", 0, 0, 10, {0x04}},
      {"sub-address set stays", 1, 3, 10, {0x06, 0xC1, 0x83}},
      {"address 20", 20, 0, 92, {0x05, 0xE4}},
  };
  for (const Case& c : cases) {
    link.frames.clear();
    engine.set_address(c.address);
    engine.set_sub_address(c.sub_address);
    engine.operation({id_field(c.id)}, {});
    ASSERT_EQ(link.frames.size(), 1u) << c.name;
    EXPECT_EQ(Bytes(link.frames[0].begin(), link.frames[0].begin() + static_cast<long>(c.head.size())), c.head)
        << c.name;
    EXPECT_EQ(engine.sub_address(), c.sub_address) << c.name;
  }
}

TEST_F(EngineTest, SettingsClamp) {
  engine.set_attempts(20);
  // Attempts are clamped to 0 through 15, and the reply time-out is clamped to kMaxReplyTimeoutMs.
  EXPECT_EQ(engine.attempts(), 15);
  engine.set_attempts(-1);
  EXPECT_EQ(engine.attempts(), 0);
  engine.set_reply_timeout(5000);
  EXPECT_EQ(engine.reply_timeout(), kMaxReplyTimeoutMs);
  engine.set_sub_address(16);
  // Sub-address 16 is not taken, so sub_address() reads 0.
  EXPECT_EQ(engine.sub_address(), 0);
  engine.set_zero_bytes(7);
  link.replies.push_back(answer({0x41}));
  engine.operation({id_field(1)}, {});
  // The plain frame of id 1 is 5 bytes; zero bytes 7 add only 4.
  EXPECT_EQ(link.frames[0].size(), 5u + 4u);
}

TEST_F(EngineTest, BatchCollectsAndFlushesAtTheNextAnsweredTelegram) {
  engine.batch_request(1);
  engine.batch_flush(1);
  const InField a[] = {id_field(1804), u8_field(1)};
  const InField b[] = {id_field(1805), u8_field(2)};
  const InField c[] = {id_field(1806), u8_field(3)};
  EXPECT_EQ(engine.transact(1, a, {}), kOk);
  EXPECT_EQ(engine.transact(1, b, {}), kOk);
  EXPECT_EQ(engine.transact(1, c, {}), kOk);
  // While batching, each transact returns kOk at once and sends nothing.
  EXPECT_TRUE(link.frames.empty());
  link.replies.push_back(answer({0x41}));
  // The operation needs an answer, so the batch goes out first and takes the first queued reply;
  // the operation takes the second.
  link.replies.push_back(answer({0x41, 0x21, 0x09}));
  std::uint8_t value = 0;
  EXPECT_EQ(engine.operation({id_field(53)}, {out_u8(value)}), kOk);
  ASSERT_EQ(link.frames.size(), 2u);
  // The frame without L and the sum holds command byte 0x01 once, then each telegram in order,
  // with id 1804 as 0x07 0x0C (7*256 + 12).
  const Bytes batch = {0x01, 0x0A, 0x07, 0x0C, 0x21, 1, 0x0A, 0x07, 0x0D, 0x21, 2, 0x0A, 0x07, 0x0E, 0x21, 3};
  EXPECT_EQ(Bytes(link.frames[0].begin() + 1, link.frames[0].end() - 1), batch);
  // The batch frame waits with kBatchReplyTimeoutMs, and the operation after it with the default.
  EXPECT_EQ(link.timeouts[0], kBatchReplyTimeoutMs);
  EXPECT_EQ(link.timeouts[1], kDefaultReplyTimeoutMs);
  EXPECT_EQ(value, 9);
}

TEST_F(EngineTest, BatchFlushTriggers) {
  engine.batch_request(1);
  engine.batch_flush(1);
  const InField small[] = {id_field(1804), u8_field(1)};
  // Another command byte sends the collected batch first.
  engine.transact(1, small, {});
  // A different command byte sends the collected 0x01 batch first and starts a new batch with
  // command 2.
  engine.transact(2, small, {});
  EXPECT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(link.frames[0][1], 0x01);
  // Reaching 253 bytes sends the batch first.
  engine.batch_request(2);
  link.frames.clear();
  const std::string text(60, 'x');
  const InField big[] = {id_field(1804), text_field(text)};
  // Four telegrams with 60-character texts would pass 253 bytes, so the batch goes out before that
  // and stays under 255.
  for (int i = 0; i < 4; ++i) engine.transact(1, big, {});
  ASSERT_EQ(link.frames.size(), 1u);
  EXPECT_LT(link.frames[0].size(), 255u);
  // batch_request(2) sends what is left, and batching turned off sends at once.
  link.frames.clear();
  EXPECT_GT(engine.batch_fill(), 0u);
  engine.batch_request(2);
  EXPECT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(engine.batch_fill(), 0u);
  // batch_flush(0) answers 1 while batching is on; afterwards the next telegram is sent on its
  // own.
  EXPECT_EQ(engine.batch_flush(0), 1);
  engine.transact(1, small, {});
  EXPECT_EQ(link.frames.size(), 2u);
}

// A batch is sent before it would grow past what one frame carries on the
// wire (with the address and zero bytes of the frame), never lost.
TEST_F(EngineTest, BatchNeverGrowsPastOneFrame) {
  struct Case {
    const char* name;
    int address;
    int zero_bytes;
    // The second text fills the merged batch to just below the frame limit, once for a plain frame
    // and once with the address and zero bytes, so it must be split into two frames.
    std::size_t second_text;  // makes the merged batch 252 or 248 bytes
  } cases[] = {
      {"plain frame of 254 bytes", 0, 0, 179},
      {"address and zero bytes", 1, 4, 175},
  };
  for (const Case& c : cases) {
    TelegramEngine e;
    RecordingLink l;
    e.attach(&l);
    e.set_address(c.address);
    e.set_zero_bytes(c.zero_bytes);
    e.batch_request(1);
    e.batch_flush(1);
    const std::string first(63, 'a');
    const std::string second(c.second_text, 'b');
    const InField one[] = {id_field(1804), text_field(first)};
    const InField two[] = {id_field(1804), text_field(second)};
    e.transact(1, one, {});
    e.transact(1, two, {});
    e.batch_request(2);
    ASSERT_EQ(l.frames.size(), 2u) << c.name;
    // Neither frame on the wire may exceed kMaxWireFrame.
    for (const Bytes& f : l.frames) EXPECT_LE(f.size(), kMaxWireFrame) << c.name;
  }
}

TEST_F(EngineTest, BatchingIsOnlyTurnedOnWhenRequested) {
  // Without batch_request, batch_flush(1) returns 0 and telegrams are still sent at once.
  EXPECT_EQ(engine.batch_flush(1), 0);
  const InField small[] = {id_field(1804), u8_field(1)};
  engine.transact(1, small, {});
  EXPECT_EQ(link.frames.size(), 1u);
  EXPECT_EQ(engine.batch_request(1), 0);
  EXPECT_EQ(engine.batch_request(0), 1);
}

TEST_F(EngineTest, AbortFailsTelegramsUntilCleared) {
  engine.request_abort();
  std::uint8_t value = 0;
  // With an abort pending, the telegram fails as a time-out and nothing reaches the link.
  EXPECT_EQ(engine.operation({id_field(53)}, {out_u8(value)}), kLinkBase + kLinkTimeout);
  EXPECT_TRUE(link.frames.empty());
  engine.clear_abort();
  link.replies.push_back(answer({0x41, 0x21, 0x01}));
  EXPECT_EQ(engine.operation({id_field(53)}, {out_u8(value)}), kOk);
}

TEST_F(EngineTest, RecoverAddsTheLinkBase) {
  std::array<std::uint8_t, 256> reply{};
  reply.fill(0xAA);
  const Bytes payload = {0x10, 0xDF, 0x00};
  // The time-out result gains kLinkBase, and the first reply byte is set to 0 over the 0xAA fill.
  EXPECT_EQ(engine.transact_recover(reply, payload), kLinkBase + kLinkTimeout);
  EXPECT_EQ(reply[0], 0);
  // The frame wraps the payload in L = 4 and the sum 4 + 0x10 + 0xDF + 0 = 0xF3.
  EXPECT_EQ(link.frames[0], (Bytes{0x04, 0x10, 0xDF, 0x00, 0xF3}));
  // A 254-byte payload would need L = 255, so it fails as a frame error.
  EXPECT_EQ(engine.transact_recover(reply, Bytes(254, 1)), kLinkBase + kLinkFrameError);
}

}  // namespace
}  // namespace qtav
