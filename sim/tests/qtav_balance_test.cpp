// What the simulated qTAV balance answers to hand-made request payloads.
#include <gtest/gtest.h>

#include "sim/qtav_balance.h"

using namespace sim;
using qtav::Bytes;

namespace {

// A payload with command byte 1 and one-byte identifiers followed by inputs.
Bytes req(std::initializer_list<std::uint8_t> fields) {
  // Only the command byte is added; callers pass field-class bytes and their values just as they
  // go on the wire.
  Bytes p{0x01};
  p.insert(p.end(), fields);
  return p;
}

// answer() takes and returns bare payloads, without the length byte or the sum.
Bytes reply_of(QtavBalance& b, const Bytes& payload) { return b.answer(payload); }

}  // namespace

TEST(QtavBalance, WeightRecordCarriesValueDecimalsUnitSignKindAndStability) {
  QtavBalance b;
  b.state().load = 12.5;
  b.state().decimals = 2;
  b.state().unit = 3;
  const Bytes r = reply_of(b, req({0x09, 30}));
  // Bytes 2 to 6 match the codec test's pattern for 12.5; in the second half, -2 starts with 0xC0
  // there too.
  const Bytes expected{0x41, 0x48, 0x41, 0x48, 0x00, 0x00, 0x00, 0x20, 0x43, 0x43};
  EXPECT_EQ(r, expected);  // kind 3, stable, sign "+", unit kg

  b.state().load = -2;
  b.state().stable = false;
  const Bytes neg = reply_of(b, req({0x09, 30}));
  EXPECT_EQ(neg[2], 0xC0);
  EXPECT_EQ(neg[8], 0x83);  // sign "-", unit 3
  EXPECT_EQ(neg[9], 0x03);  // not stable
}

TEST(QtavBalance, StatusRecordTable) {
  struct Case {
    const char* name;
    void (*set)(QtavState&);
    std::array<std::uint8_t, 8> status;
  };
  // Every case builds a fresh balance, so a setting cannot carry over into the next row.
  const Case cases[] = {
      {"ready and stable", [](QtavState&) {}, {0, 0, 0x01, 0x08, 0, 0, 0, 0}},
      {"error 254", [](QtavState& s) { s.balance_error = 254; }, {0x54, 0x01, 0x11, 0x08, 0, 0, 0, 0}},
      {"error 12", [](QtavState& s) { s.balance_error = 12; }, {0x12, 0x00, 0x11, 0x08, 0, 0, 0, 0}},
      {"overload", [](QtavState& s) { s.overload = true; }, {0, 0, 0x01, 0x0A, 0, 0, 0, 0}},
      {"underload", [](QtavState& s) { s.underload = true; }, {0, 0, 0x01, 0x0C, 0, 0, 0, 0}},
      {"not ready", [](QtavState& s) { s.ready = false; }, {0, 0, 0x00, 0x09, 0, 0, 0, 0}},
      {"unstable", [](QtavState& s) { s.stable = false; }, {0, 0, 0x01, 0x00, 0, 0, 0, 0}},
      {"high resolution", [](QtavState& s) { s.high_resolution = true; }, {0, 0, 0x41, 0x08, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    QtavBalance b;
    c.set(b.state());
    const Bytes r = reply_of(b, req({0x09, 48}));
    // Ten bytes: a leading byte, the 0x48 class byte, then the eight status bytes compared below.
    ASSERT_EQ(r.size(), 10u) << c.name;
    EXPECT_EQ(r[1], 0x48) << c.name;
    EXPECT_EQ(Bytes(r.begin() + 2, r.end()), Bytes(c.status.begin(), c.status.end())) << c.name;
  }
}

TEST(QtavBalance, SeveralIdentifiersInOneTelegramAnswerInOrder) {
  QtavBalance b;
  const Bytes r = reply_of(b, req({0x09, 31, 0x21, 0x02, 0x09, 48}));
  // Identifier 31 takes a one-byte input; each of the two 9-byte records starts with 0x48, at
  // offsets 1 and 10.
  ASSERT_EQ(r.size(), 1u + 9 + 9);
  EXPECT_EQ(r[1], 0x48);
  EXPECT_EQ(r[10], 0x48);
}

TEST(QtavBalance, ConnectionEstablishmentAnswers) {
  QtavBalance b;
  EXPECT_EQ(reply_of(b, req({0x09, 92, 0x21, 0x02})), (Bytes{0x41}));
  // The same balance is used throughout, so the speed set by identifier 92 holds for the later
  // requests.
  EXPECT_EQ(b.state().speed_code, 2);
  EXPECT_EQ(reply_of(b, req({0x09, 91})), (Bytes{0x41, 0x21, 0x80}));
  const Bytes version = reply_of(b, req({0x09, 0}));
  EXPECT_EQ(Bytes(version.begin(), version.begin() + 5), (Bytes{0x41, 0x4A, 0x01, 0x40, 0x01}));
  EXPECT_EQ(reply_of(b, req({0x09, 54})), (Bytes{0x41, 0x21, 0x01}));
  EXPECT_EQ(reply_of(b, Bytes{0x01}), (Bytes{0x41, 0x21, 0x01}));  // the bare command
  const Bytes a = reply_of(b, req({0x09, 53}));
  const Bytes c = reply_of(b, req({0x09, 53}));
  EXPECT_NE(a, c);  // a new measuring value with every read
  EXPECT_EQ(reply_of(b, req({0x09, 65})), (Bytes{0x41}));
  const Bytes d = reply_of(b, req({0x09, 10}));
  EXPECT_EQ(d, (Bytes{0x41, 0x48, 0, 0, 0, 0, 0, 3, 3, 1}));
  const Bytes last = reply_of(b, req({0x09, 12, 0x21, 0x00}));
  EXPECT_EQ(last[1], 0x35);
  EXPECT_EQ(reply_of(b, req({0x09, 12, 0x21, 0x05})), (Bytes{kErrNotNow}));  // no such range
}

TEST(QtavBalance, RestartBringsTheSpeedBackAndMakesItReady) {
  QtavBalance b;
  b.state().speed_code = 3;
  b.state().ready_mode = 2;
  EXPECT_EQ(reply_of(b, req({0x09, 88, 0x21, 0x01})), (Bytes{0x41}));
  // A restart sets speed_code back to 0 and ready_mode to 1, and counts itself in restarts.
  EXPECT_EQ(b.state().speed_code, 0);
  EXPECT_EQ(b.state().ready_mode, 1);
  EXPECT_EQ(b.state().restarts, 1);
}

TEST(QtavBalance, TareZeroAndPresetTare) {
  QtavBalance b;
  b.state().load = 5.0;
  EXPECT_EQ(reply_of(b, req({0x09, 20})), (Bytes{0x41}));
  EXPECT_EQ(b.net(), 0.0);
  EXPECT_EQ(b.value_kind(), 5);
  b.state().load = 7.0;
  // The tare taken at load 5 stays, so the net follows the load: 7 - 5 = 2.
  EXPECT_EQ(b.net(), 2.0);
  EXPECT_EQ(reply_of(b, req({0x09, 19, 0x21, 0x00})), (Bytes{0x41}));  // clear the tare memory
  EXPECT_EQ(b.value_kind(), 3);
  EXPECT_EQ(reply_of(b, req({0x09, 24})), (Bytes{0x41}));               // zero
  EXPECT_EQ(b.net(), 0.0);

  const Bytes preset = req({0x09, 29, 0x21, 0x01, 0x35, 0x3F, 0x80, 0, 0, 0});  // preset tare 1 := 1
  EXPECT_EQ(reply_of(b, preset), (Bytes{0x41}));
  EXPECT_EQ(b.value_kind(), 6);
  // After zeroing at load 7 the net is 0, and a preset tare of 1 makes it -1.
  EXPECT_EQ(b.net(), -1.0);
  const Bytes negative = req({0x09, 29, 0x21, 0x02, 0x35, 0xC0, 0, 0, 0, 0});
  // A negative preset is refused with the 0xD0 error reply carrying the two-byte number 3, and the
  // balance is not changed.
  EXPECT_EQ(reply_of(b, negative), (Bytes{0xD0, 0x22, 0x00, 0x03}));

  b.state().overload = true;
  // Taring is refused while the balance is overloaded.
  EXPECT_EQ(reply_of(b, req({0x09, 20})), (Bytes{kErrNotNow}));
}

TEST(QtavBalance, ParametersWithRefusalCodes) {
  QtavBalance b;
  b.state().parameters[40] = {1, 9};
  b.state().parameter_refusals[7] = 3;
  EXPECT_EQ(reply_of(b, req({0x09, 85, 0x21, 40})), (Bytes{0x41, 0x21, 1, 0x21, 9}));
  EXPECT_EQ(reply_of(b, req({0x09, 86, 0x21, 5, 0x21, 2})), (Bytes{0x41, 0x22, 0, 0}));
  EXPECT_EQ(b.state().parameters[5][0], 2);
  // A write answers with a two-byte refusal code: 0 stores the value, while the refusal code 3 for
  // parameter 7 leaves it unstored.
  EXPECT_EQ(reply_of(b, req({0x09, 86, 0x21, 7, 0x21, 2})), (Bytes{0x41, 0x22, 0, 3}));
  EXPECT_EQ(b.state().parameters.count(7), 0u);
  b.state().parameter_masks[12] = 0x01020304;
  // The mask 0x01020304 comes back least significant byte first.
  EXPECT_EQ(reply_of(b, req({0x09, 84, 0x21, 12})), (Bytes{0x41, 0x24, 4, 3, 2, 1}));
}

TEST(QtavBalance, SettingsWithTwoByteIdentifiers) {
  QtavBalance b;
  // id 1289 (0x0509): setting 3 := 7; id 1290 (0x050A) reads it back
  EXPECT_EQ(reply_of(b, req({0x0A, 0x05, 0x09, 0x22, 0x00, 0x03, 0x21, 0x07})), (Bytes{0x41}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x05, 0x0A, 0x22, 0x00, 0x03})),
            (Bytes{0x41, 0x24, 0, 0, 0, 0, 0x21, 0x07}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x05, 0x19, 0x22, 0x00, 0x03, 0x42, 'h', 'i'})), (Bytes{0x41}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x05, 0x1A, 0x22, 0x00, 0x03})),
            (Bytes{0x41, 0x24, 0, 0, 0, 0, 0x42, 'h', 'i'}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x01, 0x06})), (Bytes{0x41, 0x21, 3}));  // id 262: on
}

TEST(QtavBalance, AdjustmentWaitsForItsConfirmation) {
  QtavBalance b;
  // With confirm_after 1, the first status read after the start is not yet waiting and the second
  // one is.
  b.state().adjustment_confirm_after = 1;
  EXPECT_EQ(reply_of(b, req({0x09, 40, 0x21, 114})), (Bytes{kErrNotNow}));  // nothing to confirm
  EXPECT_EQ(reply_of(b, req({0x09, 40, 0x21, 3})), (Bytes{0x41}));
  Bytes s = reply_of(b, req({0x09, 48}));
  EXPECT_EQ(s[4] & 0x08, 0x08);  // status byte 2 bit 3
  EXPECT_EQ(s[5] & 0x40, 0x40);  // status byte 3 bit 6
  EXPECT_EQ(s[7], 0x00);         // not yet waiting
  EXPECT_EQ(s[8], 3);
  s = reply_of(b, req({0x09, 48}));
  EXPECT_EQ(s[7], 0x81);  // waits for the confirmation
  // The confirmation code 114 is refused before an adjustment starts and accepted once the balance
  // waits; then the status bit clears.
  EXPECT_EQ(reply_of(b, req({0x09, 40, 0x21, 114})), (Bytes{0x41}));
  s = reply_of(b, req({0x09, 48}));
  EXPECT_EQ(s[4] & 0x08, 0);
}

TEST(QtavBalance, DraftShieldKeyboardAndErrorClear) {
  QtavBalance b;
  EXPECT_EQ(reply_of(b, req({0x09, 162, 0x21, 5, 0x21, 0})), (Bytes{0x41}));
  EXPECT_EQ(reply_of(b, req({0x09, 160})), (Bytes{0x41, 0x21, 5}));
  EXPECT_EQ(reply_of(b, req({0x09, 163, 0x21, 5, 0x21, 0})), (Bytes{0x41}));
  EXPECT_EQ(b.state().draft_shield, 0);
  EXPECT_EQ(reply_of(b, req({0x09, 97, 0x21, 1})), (Bytes{0x41}));
  EXPECT_TRUE(b.state().keyboard_locked);
  b.state().balance_error = 30;
  // Identifier 65 also clears a pending balance error.
  reply_of(b, req({0x09, 65}));
  EXPECT_EQ(b.state().balance_error, 0);
}

TEST(QtavBalance, KeyQueueAndFontMetrics) {
  QtavBalance b;
  const Bytes key_read = req({0x0A, 0x07, 0x0E});  // id 1806
  EXPECT_EQ(reply_of(b, key_read), (Bytes{0xD0, 0x22, 0x04, 0x3A}));  // 1082: no key
  b.state().keys = {0x0141, 10};
  // Keys come out oldest first, one per read: 0x0141, then 10.
  EXPECT_EQ(reply_of(b, key_read), (Bytes{0x41, 0x22, 0x01, 0x41}));
  EXPECT_EQ(reply_of(b, key_read), (Bytes{0x41, 0x22, 0x00, 0x0A}));
  // Each metrics query is counted in font_queries.
  EXPECT_EQ(reply_of(b, req({0x0A, 0x07, 0x22, 0x21, 24})), (Bytes{0x41, 0x22, 0, 12, 0x22, 0, 24}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x07, 0x22, 0x21, 12})), (Bytes{0x41, 0x22, 0, 8, 0x22, 0, 16}));
  EXPECT_EQ(b.state().font_queries, 2);
  // a text write (id 1815) is remembered
  EXPECT_EQ(reply_of(b, req({0x0A, 0x07, 0x17, 0x22, 0, 1, 0x22, 0, 2, 0x21, 1, 0x43, 'H', 'i', 0})),
            (Bytes{0x41}));
  EXPECT_EQ(b.state().display_texts, std::vector<std::string>{"Hi"});
}

TEST(QtavBalance, FileStoreCreatesWritesAndReads) {
  QtavBalance b;
  const Bytes ask = req({0x0A, 0x03, 0x0A, 0x21, 2, 0x42, 'p', '1', 0x22, 0, 0});
  // Reading before the file exists fails; then the file is created, two bytes are written at
  // offset 1, and a four-byte read from offset 0 shows them between zero bytes.
  EXPECT_EQ(reply_of(b, ask), (Bytes{0xD0, 0x22, 0x05, 0x5B}));  // 1371: no such file
  EXPECT_EQ(reply_of(b, req({0x0A, 0x03, 0x0C, 0x21, 2, 0x42, 'p', '1', 0x21, 0, 0x22, 0, 0, 0x22, 0, 0,
                             0x24, 0, 0, 0, 4})),
            (Bytes{0x41}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x03, 0x10, 0x21, 2, 0x42, 'p', '1', 0x24, 0, 0, 0, 1, 0x22, 0, 2, 0x21, 2,
                             0x42, 0xAB, 0xCD})),
            (Bytes{0x41}));
  EXPECT_EQ(reply_of(b, req({0x0A, 0x03, 0x0E, 0x21, 2, 0x42, 'p', '1', 0x24, 0, 0, 0, 0, 0x22, 0, 4, 0x21, 4})),
            (Bytes{0x41, 0x44, 0, 0xAB, 0xCD, 0}));
}

TEST(QtavBalance, MemoryReadAnswersTheModelFamilyBytes) {
  QtavBalance b;
  // after the frame reader took the sub-address byte 0x81 off
  const Bytes r = b.answer({0x11, 0xCA, 0x03, 0x1E, 0x39, 3});
  EXPECT_EQ(r, (Bytes{0x51, 0x40, 3, 6, 0, 100}));
  // The reply is one byte shorter than the L the test expects.
  EXPECT_EQ(r.size() + 1, 3u + 4);  // L = length + 4
}

TEST(QtavBalance, UnknownAndMalformedRequests) {
  QtavBalance b;
  // Command byte 0x02 and identifier 250 are unknown; a cut-short field or a missing input gives
  // kErrBadField instead.
  EXPECT_EQ(b.answer({0x02}), (Bytes{kErrUnknown}));
  EXPECT_EQ(b.answer(req({0x09, 250})), (Bytes{kErrUnknown}));
  EXPECT_EQ(b.answer(req({0x22, 0x01})), (Bytes{kErrBadField}));
  EXPECT_EQ(b.answer(req({0x09, 85})), (Bytes{kErrBadField}));  // input missing
}
