// The information, parameter, adjustment and setting operations against the
// simulated balance over loopback TCP.
#include <gtest/gtest.h>

#include <functional>

#include "commlib/qtav/tests/info_fixture.h"

namespace qtav {
namespace {

using test::Ids;
using test::InfoTest;

// The edge cases of the operations: what each sends and gives.
TEST_F(InfoTest, EdgeCases) {
  // Ids of the refresh that follows an accepted write: the balance data, status and weight-kind
  // reads that ParameterWrites lists.
  const Ids refresh = {53, 53, 10, 11, 12, 14, 13, 11, 12, 30, 48, 53, 53, 30};
  // `head` is taken by value, so each case gets its own copy with the refresh appended.
  auto with_refresh = [&](Ids head) {
    head.insert(head.end(), refresh.begin(), refresh.end());
    return head;
  };
  // Each case starts from a default simulated state changed by `setup`; `run` gives an int
  // compared with `result`, and `sent` is the exact id log it must produce.
  struct Case {
    const char* name;
    std::function<void(sim::QtavState&)> setup;
    std::function<int(Information&)> run;  // before it, the log is cleared
    int result;
    Ids sent;
  } cases[] = {
      {"parameter 40 := 1, accepted: masks through id 84",
       [](sim::QtavState& s) { s.parameter_masks[3] = 8; },
       [](Information& i) {
         // The mask is returned only if the write returned 1 and the read returned 0; otherwise
         // -1, so a failed step can never match the expected 8.
         std::uint32_t mask = 0;
         return i.write_parameter(40, 1) == 1 && i.read_parameter_mask(3, mask) == 0 ? static_cast<int>(mask) : -1;
       },
       8, {86, 84}},
      {"parameter 40 := 2: masks through id 85, value 2 gives 2",
       [](sim::QtavState& s) { s.parameters[3] = {2, 0}; },
       [](Information& i) {
         std::uint32_t mask = 0;
         // With parameter 40 at 2, the mask comes from parameter 3's value instead of the stored
         // mask: value 2 gives 1 << 1 = 2 (the interpreter table shows value 3 giving 1 << 2).
         return i.write_parameter(40, 2) == 1 && i.read_parameter_mask(3, mask) == 0 ? static_cast<int>(mask) : -1;
       },
       2, {86, 85}},
      {"parameter 7 accepted: data, status and kind again", [](sim::QtavState&) {},
       [](Information& i) { return i.write_parameter(7, 1); }, 1, with_refresh({86})},
      {"parameter 7 refused with 3: nothing more", [](sim::QtavState& s) { s.parameter_refusals[7] = 3; },
       [](Information& i) { return i.write_parameter(7, 1); }, -3, {86}},
      {"confirmation while not waiting: unsent", [](sim::QtavState& s) { s.adjustment_code = 119; },
       [](Information& i) { return i.start_adjustment(kAdjustConfirm); }, 1, {53, 53, 30, 48}},
      {"another code while idle: id 40", [](sim::QtavState&) {},
       [](Information& i) { return i.start_adjustment(112); }, 0, {53, 53, 30, 48, 40, 53, 53, 53, 53, 30, 48}},
      {"configuration value 0: unsent", [](sim::QtavState&) {}, [](Information& i) { return i.write_config_l(0); },
       0, {}},
      {"configuration value 257: unsent", [](sim::QtavState&) {},
       [](Information& i) { return i.write_config_l(257); }, 0, {}},
      {"six ranges: four read", [](sim::QtavState& s) { s.ranges.assign(6, {0.0, 1.0, 0.1, 0.1}); },
       [](Information& i) { return i.read_balance_data() == 0 ? i.balance_data().descriptor[7] : -1; }, 4,
       {53, 53, 10, 11, 12, 14, 13, 11, 12, 14, 13, 11, 12, 14, 13, 11, 12, 14, 13, 11, 12}},
      {"US value: written, then data, status and kind", [](sim::QtavState&) {},
       [](Information& i) { return i.write_us_value(2); }, 1, with_refresh({45})},
  };
  // Every case resets the simulated state to default before its setup, so the parameter refusals,
  // ranges and adjustment codes of one case cannot reach the next.
  for (const Case& c : cases) {
    sim.update([&](sim::QtavState& s) {
      s = sim::QtavState{};
      c.setup(s);
    });
    // Setting parameter 40 back to 0 through the balance clears the kept value that the first two
    // cases change, which would otherwise choose the mask read. The log is cleared afterwards so
    // only `run`'s telegrams are compared.
    ASSERT_EQ(info().write_parameter(40, 0), 1);
    sim.clear_log();
    // The case name is streamed so a failing row can be identified inside the loop.
    EXPECT_EQ(c.run(info()), c.result) << c.name;
    EXPECT_EQ(sim.identifiers(), c.sent) << c.name;
  }
}

// Each case starts with the text "stale", so a passing case proves the read overwrote it. The
// simulated state is reset after each case, not before.
TEST_F(InfoTest, IdentityTexts) {
  struct Case {
    const char* name;
    std::function<void(sim::QtavState&)> setup;
    std::function<int(Information&, std::string&)> read;
    int result;
    const char* text;
  } cases[] = {
      {"version", [](sim::QtavState&) {}, [](Information& i, std::string& t) { return i.read_version(0, t); }, 0,
       "014001"},
      {"version nibbles above 9", [](sim::QtavState& s) { s.version[0] = 0xAB; },
       [](Information& i, std::string& t) { return i.read_version(0, t); }, 0, ":;4001"},
      {"serial", [](sim::QtavState&) {}, [](Information& i, std::string& t) { return i.read_serial_number(0, t); }, 0,
       "1234567890"},
      {"model", [](sim::QtavState&) {}, [](Information& i, std::string& t) { return i.read_model_text(0, t); }, 0,
       "QX 220"},
      {"long model cut to 20", [](sim::QtavState& s) { s.model = std::string(40, 'M'); },
       [](Information& i, std::string& t) { return i.read_model_text(0, t); }, 0, "MMMMMMMMMMMMMMMMMMMM"},
      {"info text", [](sim::QtavState&) {}, [](Information& i, std::string& t) { return i.read_info_text(0, t); }, 0,
       "SIM BALANCE     "},
      {"on", [](sim::QtavState& s) { s.on_off = 3; }, [](Information& i, std::string& t) { return i.read_on_off_state(t); },
       0, "ON"},
      {"off", [](sim::QtavState& s) { s.on_off = 0; },
       [](Information& i, std::string& t) { return i.read_on_off_state(t); }, 0, "OFF"},
      {"hex info", [](sim::QtavState&) {}, [](Information& i, std::string& t) { return i.read_hex_info(t); }, 0, "3A"},
  };
  for (const Case& c : cases) {
    sim.update([&](sim::QtavState& s) { c.setup(s); });
    std::string text = "stale";
    EXPECT_EQ(c.read(info(), text), c.result) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    sim.update([](sim::QtavState& s) { s = sim::QtavState{}; });
  }
  // Runs after the loop's last reset, so 7 comes from the default state.
  EXPECT_EQ(info().read_info_byte(), 7);
}

// The sub-address applies only to its own telegram: the next frame goes out with 0 and the engine
// is back at 0 afterwards.
TEST_F(InfoTest, SubAddressOnlyForItsTelegram) {
  std::string text;
  info().read_version(3, text);
  info().read_serial_number(0, text);
  auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].sub_address, 3);
  EXPECT_EQ(frames[1].sub_address, 0);
  EXPECT_EQ(engine().sub_address(), 0);
}

// With the simulator stopped, text reads return 1 and empty the output string. The engine's
// sub-address is restored even after a failed read with sub-address 2, and read_info_byte signals
// the failure with -1.
TEST_F(InfoTest, FailedReadsGiveEmptyTextsAndFailure) {
  sim.stop();
  std::string text = "stale";
  EXPECT_EQ(info().read_on_off_state(text), 1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(info().read_model_text(2, text), 1);
  EXPECT_EQ(engine().sub_address(), 0);
  EXPECT_EQ(info().read_info_byte(), -1);
}

// With 2 decimals, text11 to text14 hold the four values of a range tuple in order, each formatted
// with a leading space, for example the first value 100.0 of range 1 as " 100.00". Unit 2 gives
// "g".
TEST_F(InfoTest, BalanceDataTexts) {
  sim.update([](sim::QtavState& s) {
    s.data_decimals = 2;
    s.data_unit = 2;
    s.ranges = {{0.5, 100.0, 0.01, 0.1}, {100.0, 220.0, 0.1, 1.0}};
  });
  ASSERT_EQ(info().read_balance_data(), 0);
  const BalanceData& d = info().balance_data();
  EXPECT_EQ(d.unit_text, "g");
  EXPECT_EQ(d.descriptor[7], 2);
  EXPECT_EQ(d.last_text, " 220.00");
  // Without high resolution the lowest value 0.5 is not shown; it appears as " 0.00".
  EXPECT_EQ(d.first_text, " 0.00");  // gated: no high resolution
  EXPECT_EQ(d.ranges[0].text14, " 0.10");
  EXPECT_EQ(d.ranges[0].gated14, " 0.00");
  EXPECT_EQ(d.ranges[1].text13, " 0.10");
  EXPECT_EQ(d.ranges[1].text11, " 100.00");
  EXPECT_EQ(d.ranges[1].text12, " 220.00");
  // The log holds 53, 53 and 10, then one group of 14, 13, 11 and 12 for each of the two ranges.
  EXPECT_EQ((Ids{53, 53, 10, 11, 12, 14, 13, 11, 12, 14, 13, 11, 12}), sim.identifiers());
  EXPECT_FALSE(info().balance_data_stale());
}

TEST_F(InfoTest, BalanceDataWithHighResolution) {
  sim.update([](sim::QtavState& s) {
    s.high_resolution = true;
    s.ranges = {{0.5, 100.0, 0.01, 0.1}};
  });
  std::string text;
  // Formatting a weight reply with the simulator's status is what makes the balance learn high
  // resolution; the read after it then shows 0.5 as " 0.500" instead of gating it.
  balance().format_weight_reply(text, nullptr, nullptr, 30, kModeSingle, nullptr, 0);
  ASSERT_TRUE(balance().high_resolution());
  ASSERT_EQ(info().read_balance_data(), 0);
  EXPECT_EQ(info().balance_data().first_text, " 0.500");
  EXPECT_EQ(info().balance_data().ranges[0].gated11, " 0.500");
}

TEST_F(InfoTest, SixRangesAreCappedAtFour) {
  sim.update([](sim::QtavState& s) { s.ranges.assign(6, {0.0, 10.0, 0.1, 1.0}); });
  ASSERT_EQ(info().read_balance_data(), 0);
  EXPECT_EQ(info().balance_data().descriptor[7], 4);
  EXPECT_EQ(count(14), 4u);
  // The last id-12 telegram carries 3, so ranges 0 to 3 are read and 4 and 5 never are.
  EXPECT_EQ(numbers(12), (std::vector<std::uint32_t>{3}));  // range 3 is the last one read
}

TEST_F(InfoTest, FailedRangeStopsTheRead) {
  sim.update([](sim::QtavState& s) { s.ranges.assign(2, {0.0, 10.0, 0.1, 1.0}); });
  ASSERT_EQ(info().read_balance_data(), 0);
  sim::Fault refuse;
  refuse.kind = sim::Fault::Kind::ErrorReply;
  refuse.value = 0x90;
  refuse.identifier = 13;
  sim.inject(refuse);
  EXPECT_EQ(info().read_balance_data(), 1);
  // The first read sends 14 for both ranges. The second read stops when range 0's 13 is refused,
  // so range 1's 14 is never sent.
  EXPECT_EQ(count(14), 3u);  // both ranges the first time, range 0 the second
}

TEST_F(InfoTest, ParameterWrites) {
  // 7 accepted: the data, the status and the weight kind are read again.
  EXPECT_EQ(info().write_parameter(7, 2), 1);
  // An accepted write returns 1 and is followed by the full refresh.
  EXPECT_EQ(sim.identifiers(), (Ids{86, 53, 53, 10, 11, 12, 14, 13, 11, 12, 30, 48, 53, 53, 30}));
  // 7 refused with 3: nothing is read again.
  sim.clear_log();
  sim.update([](sim::QtavState& s) { s.parameter_refusals[7] = 3; });
  // A refusal comes back as the negated refusal code (3 gives -3) with no refresh; a telegram that
  // fails altogether gives 0.
  EXPECT_EQ(info().write_parameter(7, 2), -3);
  EXPECT_EQ(sim.identifiers(), (Ids{86}));
  // A failed telegram.
  sim.stop();
  EXPECT_EQ(info().write_parameter(9, 1), 0);
}

TEST_F(InfoTest, KeptParameter40ChoosesTheMaskRead) {
  sim.update([](sim::QtavState& s) {
    s.parameters[12] = {2, 0};
    s.parameter_masks[12] = 0x00010203;
  });
  std::uint32_t mask = 0;
  // The kept value of parameter 40 chooses the mask read. At 2 it goes through id 85 and derives
  // the mask from parameter 12's value 2; at 1 it goes through id 84 and returns the stored
  // 0x00010203 unchanged.
  ASSERT_EQ(info().write_parameter(40, 2), 1);
  EXPECT_EQ(info().read_parameter_mask(12, mask), 0);
  EXPECT_EQ(mask, 2u);
  EXPECT_EQ(count(85), 1u);

  ASSERT_EQ(info().write_parameter(40, 1), 1);
  EXPECT_EQ(info().read_parameter_mask(12, mask), 0);
  EXPECT_EQ(mask, 0x00010203u);
  EXPECT_EQ(count(84), 1u);

  // A refused write keeps the value the balance still has.
  sim.update([](sim::QtavState& s) { s.parameter_refusals[40] = 5; });
  EXPECT_EQ(info().write_parameter(40, 2), -5);
  // A refused write does not change the kept value, which stays at the 1 the balance still has.
  EXPECT_EQ(balance().kept_parameter_40(), 1);
}

TEST_F(InfoTest, MaskOfAnUnsetParameterFails) {
  std::uint32_t mask = 99;
  // A failed read sets the mask to 0, overwriting the 99 it held.
  EXPECT_EQ(info().read_parameter_mask(50, mask), 1);
  EXPECT_EQ(mask, 0u);
  sim.update([](sim::QtavState& s) { s.parameters[50] = {200, 0}; });
  EXPECT_EQ(info().read_parameter_mask(50, mask), 0);
  EXPECT_EQ(mask, 0u);  // no bit for values beyond 32
}

TEST_F(InfoTest, ParameterPair) {
  sim.update([](sim::QtavState& s) { s.parameters[3] = {4, 9}; });
  int second = 0;
  // The first value is the return value and the second comes through the reference.
  EXPECT_EQ(info().read_parameter_pair(3, second), 4);
  EXPECT_EQ(second, 9);
}

TEST_F(InfoTest, ConfigurationBlock) {
  sim.update([](sim::QtavState& s) { s.config_block[14] = 4; });
  // The stored byte 4 reads back as 5. A write of 256 stores 255, so the balance keeps the value
  // minus one.
  EXPECT_EQ(info().read_config_l(), 5);
  EXPECT_EQ(info().write_config_l(0), 0);
  EXPECT_EQ(info().write_config_l(257), 0);
  // Values 0 and 257 are refused without a telegram; the one id-5 telegram comes from the read.
  EXPECT_EQ(count(5), 1u);
  EXPECT_EQ(info().write_config_l(256), 1);
  EXPECT_EQ(info().write_config_y(63), 1);
  EXPECT_EQ(sim.state().config_block[14], 255);
  EXPECT_EQ(sim.state().config_block[15], 63);
  // config_y_value is static and returns the last Y value written.
  EXPECT_EQ(Information::config_y_value(), 63);
}

TEST_F(InfoTest, UsAndScOperations) {
  EXPECT_EQ(info().write_us_value(4), 1);
  // A US write returns 1 and is followed by the same refresh as an accepted parameter write.
  EXPECT_EQ(sim.identifiers(), (Ids{45, 53, 53, 10, 11, 12, 14, 13, 11, 12, 30, 48, 53, 53, 30}));
  EXPECT_EQ(info().read_us_value(), 4);
  sim.clear_log();
  EXPECT_EQ(info().sc_s_operation(), 0);
  EXPECT_EQ(sim.identifiers().front(), 71);
  sim.clear_log();
  EXPECT_EQ(info().sc_r_operation(), 0);
  EXPECT_EQ(sim.identifiers(), (Ids{86, 70}));
  sim.clear_log();
  sim.update([](sim::QtavState& s) { s.parameter_refusals[0] = 1; });
  EXPECT_EQ(info().sc_r_operation(), 1);
  // When the id-86 step is refused, sc_r_operation returns 1 and id 70 is never sent.
  EXPECT_EQ(sim.identifiers(), (Ids{86}));
}

TEST_F(InfoTest, ModelFamilyAndMemory) {
  int family = -1;
  EXPECT_EQ(info().read_model_family(family), 0);
  EXPECT_EQ(family, 2);
  sim.update([](sim::QtavState& s) { s.family_bytes = {6, 0, 99}; });
  EXPECT_EQ(info().read_model_family(family), 0);
  EXPECT_EQ(family, 1);
  std::uint8_t bytes[251] = {};
  // Lengths 0 and 251 are refused with kMemoryBadLength; 40 is accepted.
  EXPECT_EQ(info().read_memory(0x1E39, bytes, 0), kMemoryBadLength);
  EXPECT_EQ(info().read_memory(0x1E39, bytes, 251), kMemoryBadLength);
  EXPECT_EQ(info().read_memory(0x1E39, bytes, 40), 0);  // longer than the old 23-byte answer
  EXPECT_EQ(bytes[0], 6);
  sim.stop();
  EXPECT_NE(info().read_model_family(family), 0);
  // A failed read returns nonzero and resets the family to 0.
  EXPECT_EQ(family, 0);
}

TEST_F(InfoTest, RangeNumberAndValue) {
  sim.update([](sim::QtavState& s) { s.ranges = {{0.0, 220.0, 0.001, 0.01}}; });
  BalanceNumber number{};
  EXPECT_EQ(info().read_range_number(number, 0), 0);
  EXPECT_DOUBLE_EQ(commlib::number_to_double(number), 220.0);
  std::uint32_t value = 0;
  EXPECT_EQ(info().read_range_value(value, 0), 0);
  // The upper limit 220.0 comes back as the integer 220000 from read_range_value, next to the
  // number form.
  EXPECT_EQ(value, 220000u);
  EXPECT_EQ(numbers(4098), (std::vector<std::uint32_t>{5}));
  // Range 3 does not exist in the one-range state, so the read fails with 1.
  EXPECT_EQ(info().read_range_value(value, 3), 1);
}

TEST_F(InfoTest, Adjustment) {
  int b5 = 0, b6 = 0;
  EXPECT_EQ(info().adjustment_state(b5, b6), 0);
  // The confirmation needs the waiting state: refused without a telegram.
  sim.clear_log();
  // The confirmation is refused with 1 and sends no id 40, because no adjustment is waiting.
  EXPECT_EQ(info().start_adjustment(kAdjustConfirm), 1);
  EXPECT_EQ(count(40), 0u);
  // Another code while idle starts it.
  EXPECT_EQ(info().start_adjustment(119), 0);
  EXPECT_EQ(numbers(40), (std::vector<std::uint32_t>{119}));
  EXPECT_TRUE(info().adjusting());
  // Running, not yet waiting: state 1; a second start is refused unsent.
  sim.clear_log();
  // While an adjustment runs, a second start is refused and unsent.
  EXPECT_EQ(info().start_adjustment(118), 1);
  EXPECT_EQ(count(40), 0u);
  EXPECT_EQ(info().read_adjusting_bit(), 1);
  // The condition does the polling and the body is empty; the bound of five polls makes a stuck
  // simulator fail the next expectation instead of hanging.
  for (int i = 0; i < 5 && info().adjustment_state(b5, b6) != 2; ++i) {
  }
  EXPECT_EQ(info().adjustment_state(b5, b6), 2);
  EXPECT_EQ(b5, 0x81);
  // b6 echoes the code that started the adjustment, 119.
  EXPECT_EQ(b6, 119);
  EXPECT_EQ(info().start_adjustment(kAdjustConfirm), 0);
  EXPECT_EQ(sim.state().adjustment_code, 0);
  EXPECT_EQ(info().cancel_adjustment(), 0);
  EXPECT_FALSE(info().adjusting());
}

TEST_F(InfoTest, KeyboardErrorAndDraftShield) {
  EXPECT_EQ(info().lock_keyboard(), 0);
  EXPECT_TRUE(sim.state().keyboard_locked);
  EXPECT_EQ(info().unlock_keyboard(), 0);
  EXPECT_FALSE(sim.state().keyboard_locked);
  EXPECT_EQ(info().clear_balance_error(), 0);
  EXPECT_EQ(count(65), 1u);

  struct Case {
    int id;
    std::function<int(Information&)> op;
    std::vector<std::uint32_t> fields;
  } cases[] = {
      {162, [](Information& i) { return i.draft_shield_o(9); }, {1, 0}},
      {163, [](Information& i) { return i.draft_shield_c(15); }, {7, 0}},
      {165, [](Information& i) { return i.draft_shield_i(31); }, {15, 0}},
      {164, [](Information& i) { return i.draft_shield_k(6); }, {2, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.op(info()), 0) << c.id;
    EXPECT_EQ(numbers(c.id), c.fields) << c.id;
  }
  sim.update([](sim::QtavState& s) { s.draft_shield = 0x2A; });
  std::uint8_t shield = 0;
  EXPECT_EQ(info().read_draft_shield(shield), 0);
  // The draft shield byte comes back exactly as the simulator holds it.
  EXPECT_EQ(shield, 0x2A);
}

TEST_F(InfoTest, Settings) {
  sim.update([](sim::QtavState& s) {
    s.settings[257] = {0x01020304, 7, "label"};
    s.settings[269] = {5, 0, "balance text"};
  });
  std::uint32_t value = 0;
  int byte = 0;
  EXPECT_EQ(info().read_setting_number(value, byte, 257), 0);
  EXPECT_EQ(value, 0x01020304u);
  EXPECT_EQ(byte, 7);
  std::string text;
  EXPECT_EQ(info().read_setting_text(value, text, 269), 0);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(text, "balance text");

  EXPECT_EQ(info().write_setting_number(1609, 3), 0);
  EXPECT_EQ(sim.state().settings.at(1609).byte, 3);
  EXPECT_EQ(info().write_setting_text(1610, "new"), 0);
  EXPECT_EQ(sim.state().settings.at(1610).text, "new");
  EXPECT_EQ(info().write_setting_text(1610, ""), 0);
  // An empty text is sent as a single zero byte in the second field of telegram 1305.
  EXPECT_EQ(sent(1305).back().at(1).value, (sim::qtav::Bytes{0}));
  sim.clear_log();
  EXPECT_EQ(info().write_setting_text(1610, std::string(62, 'x')), 0);
  // The text's length is carried in the field type, 0x40 plus 62; 63 characters are refused with 1
  // and nothing is sent.
  EXPECT_EQ(sent(1305).back().at(1).type, 0x40 + 62);
  sim.clear_log();
  EXPECT_EQ(info().write_setting_text(1610, std::string(63, 'x')), 1);
  EXPECT_EQ(count(1305), 0u);

  EXPECT_EQ(info().write_setting_label(1, "abc"), 0);
  // Labels are padded with spaces to six characters ("abc" gives "abc   ") and longer ones are cut
  // to six ("toolongtext" gives "toolon").
  EXPECT_EQ(sim.state().setting_label, "abc   ");
  EXPECT_EQ(numbers(1834), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(info().write_setting_label(0, "toolongtext"), 0);
  EXPECT_EQ(sim.state().setting_label, "toolon");

  EXPECT_EQ(info().setting_command_1291(4), 0);
  EXPECT_EQ(numbers(1291), (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(info().setting_command_1292(0), 0);
  EXPECT_EQ(count(1292), 1u);
  EXPECT_EQ(info().send_batch_mode(1), 0);
  EXPECT_EQ(numbers(1832), (std::vector<std::uint32_t>{1}));
}

TEST_F(InfoTest, EstablishmentReadsTheBalanceData) {
  kEngineTable.close(ctx);
  sim.update([](sim::QtavState& s) { s.ranges = {{0.0, 50.0, 0.01, 0.1}}; });
  ASSERT_EQ(open(), 1);
  // After reopening, the new 50.0 range appears in last_text, so establishment itself reads the
  // balance data again.
  EXPECT_EQ(info().balance_data().last_text, " 50.000");
}

}  // namespace
}  // namespace qtav
