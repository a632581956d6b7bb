// The display terminal's "DT" sub-commands and the operations of "D", "KB"
// and "DG" against the simulated balance's display over loopback TCP.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "commlib/qtav/tests/info_fixture.h"

namespace qtav {
namespace {

using test::Ids;
using test::InfoTest;
using Numbers = std::vector<std::uint32_t>;

class DisplayTest : public InfoTest {
 protected:
  // Each key goes to the simulated balance's key queue in the given order, so later reads see them
  // first-in first-out.
  void keys(std::initializer_list<std::uint16_t> pressed) {
    for (std::uint16_t k : pressed) sim.press_key(k);
  }
  // The text fields (without their NUL) of every text write, in order.
  std::vector<std::string> texts_written() const {
    std::vector<std::string> texts;
    for (const auto& fields : sent(1815)) {
      std::string t = fields.at(3).text();
      // Text fields carry a trailing NUL, so the text is cut at the first NUL; when there is none,
      // find returns npos and substr keeps the whole string.
      texts.push_back(t.substr(0, t.find('\0')));
    }
    return texts;
  }
};

TEST_F(DisplayTest, KeyWait) {
  EXPECT_EQ(dt("DT;KG;500"), "DT\r");  // the limit ends the wait without a key
  // While it waits, telegram 1806 is sent again and again, so a 500 ms wait with no key sends it
  // at least twice.
  EXPECT_GE(count(1806), 2u);
  keys({65});
  EXPECT_EQ(dt("DT;KG;500"), "DT;65\r");
  // Reading a key through KG leaves the display's key mode turned on.
  EXPECT_TRUE(display().key_mode());
}

TEST_F(DisplayTest, KeyEcho) {
  // DB answers with the echo setting it replaces: turning echo on returns 0 here and turning it
  // off again returns 1.
  EXPECT_EQ(dt("DT;DB;1"), "DT;0\r");
  keys({0x0141});
  // With echo on, key 0x0141 (321) is answered with its low byte 65, the character "A", the full
  // code 321 and a fourth number.
  EXPECT_EQ(dt("DT;KG;0"), "DT;65;\"A\";321;4101\r");
  EXPECT_EQ(dt("DT;DB;0"), "DT;1\r");
}

TEST_F(DisplayTest, KeyFlushModeAndKbOperations) {
  keys({1, 2, 3});
  // KF empties the key queue and answers with the number of keys it dropped, three here.
  EXPECT_EQ(dt("DT;KF;0"), "DT;3\r");
  EXPECT_EQ(dt("DT;KR"), "DT\r");
  // KR sends telegram 1805 once and turns key mode off.
  EXPECT_EQ(count(1805), 1u);
  EXPECT_FALSE(display().key_mode());

  keys({66});
  std::uint16_t key = 0;
  // kb_get_key returns 0 and fills key from the queue; once a key has been read, a read is left
  // pending.
  EXPECT_EQ(display().kb_get_key(key), 0);
  EXPECT_EQ(key, 66);
  EXPECT_TRUE(display().key_read_pending());
  // When no key is waiting, kb_get_key still returns 0 but sets key to 0, so callers must test the
  // key and not the result.
  EXPECT_EQ(display().kb_get_key(key), 0);  // no key: 0
  EXPECT_EQ(key, 0);
  // key_mode_off sends 1805 again, raising the count from one to two.
  EXPECT_EQ(display().key_mode_off(), 0);
  EXPECT_EQ(count(1805), 2u);

  EXPECT_EQ(dt("DT;KP;7"), "DT\r");
  // KP passes its number as the only field of telegram 1803 and turns key mode back on.
  EXPECT_EQ(numbers(1803), (Numbers{7}));
  EXPECT_TRUE(display().key_mode());
}

// The key-mode telegram goes out again at every 1000th key read.
TEST_F(DisplayTest, KeyModeIsRenewedEveryThousandthRead) {
  std::uint16_t key = 0;
  // All 1000 reads find no key; the index is streamed so a failing read can be told apart.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(display().key_read(key), kNoKey) << i;
  EXPECT_EQ(count(1804), 1u);  // the first read turned key mode on
  EXPECT_EQ(display().key_read(key), kNoKey);
  // The 1001st read sends 1804 a second time, renewing key mode.
  EXPECT_EQ(count(1804), 2u);
}

TEST_F(DisplayTest, FontCache) {
  EXPECT_EQ(dt("DT;FI;24"), "DT;12;24\r");
  // The second FI;24 is answered without a new telegram 1826, so the count stays at 1.
  EXPECT_EQ(dt("DT;FI;24"), "DT;12;24\r");
  EXPECT_EQ(count(1826), 1u);
  dt("DT;FI;12");
  dt("DT;FI;12");
  // Each FI;12 here sends its own 1826, so the count goes from 1 to 3.
  EXPECT_EQ(count(1826), 3u);
  // A new establishment asks again.
  kEngineTable.close(ctx);
  // After closing and opening again the log is cleared, and FI;24 has to send 1826 once more.
  ASSERT_EQ(open(), 1);
  sim.clear_log();
  dt("DT;FI;24");
  EXPECT_EQ(count(1826), 1u);
}

TEST_F(DisplayTest, FieldRules) {
  struct Case {
    const char* command;
    int id;
    Numbers fields;
  } cases[] = {
      {"DT;B;0;0;300", 1792, {1, 10, 10}},
      {"DT;B;999;20;255", 1792, {254, 20, 255}},
      {"DT;KB;1", 1792, {255, 10, 10}},
      {"DT;TM;S;38400;1;8;E;1;2;3;4;500", 2066, {7, 0, 1, 1, 1, 2, 3, 4, 500}},
      {"DT;TM;S;300;2;7;S;0;0;0;0;0", 2066, {0, 1, 0, 4, 0, 0, 0, 0, 0}},
      {"DT;TM;S;9600;1;8", 2066, {5, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"DT;AC;1;2;3;4;5;6", 1824, {1, 2, 3, 4, 5, 6}},
      {"DT;AD;1;2;3;4;5", 1823, {1, 2, 3, 4, 5}},
      {"DT;BX;1;2;3;4;1", 1819, {1, 2, 3, 4, 1}},
      {"DT;CS;10;20;1;3", 1820, {10, 20, 1, 3}},
      {"DT;TI;10;20;5;3", 1822, {10, 20, 5, 3}},
      {"DT;TC;10;20;5;3", 1828, {10, 20, 5, 3}},
      {"DT;LH;1;2;3", 1817, {1, 2, 3}},
      {"DT;LV;1;2;3", 1816, {1, 2, 3}},
      {"DT;BR;1;2;3;4;NAME", 2054, {1, 2, 3, 4, 2}},
      {"DT;BT;1;2;7;NAME", 2053, {1, 2, 255, 2}},
      {"DT;UT;TC;1;2;3", 1823, {1, 2, 48, 16, 0}},
      {"DT;UT;TI;1;2;3", 1827, {1, 2, 48, 16}},
      {"DT;FS;A", 791, {2}},
      {"DT;BC;ABCDEFGHIJ", 786, {2}},
      {"DT;KL", 1804, {}},
      {"DT;CH", 1821, {}},
  };
  for (const Case& c : cases) {
    // The log is cleared per case, so numbers() only sees the telegram sent by that command.
    sim.clear_log();
    EXPECT_EQ(dt(c.command), "DT\r") << c.command;
    EXPECT_EQ(numbers(c.id), c.fields) << c.command;
  }
  dt("DT;BR;1;2;3;4;LONGNAME123");
  ASSERT_EQ(count(2054), 1u);
  EXPECT_EQ(sent(2054).back().back().text(), "LONGNAME");  // at most 8 characters
  dt("DT;BC;ABCDEFGHIJ");
  // A BC text is also cut to its first 8 characters.
  EXPECT_EQ(sent(786).back().back().text(), "ABCDEFGH");
}

TEST_F(DisplayTest, UnknownSubCommands) {
  // An unknown sub-command fails with 77, while an unknown TM mode fails with 78; UT;QQ counts as
  // an unknown sub-command.
  EXPECT_EQ(dt("DT;XX"), "EF;U;DT;77\r");
  EXPECT_EQ(dt("DT;TM;Q"), "EF;U;DT;78\r");
  EXPECT_EQ(dt("DT;UT;QQ"), "EF;U;DT;77\r");
  // A refused command sends no frame at all.
  EXPECT_TRUE(sim.frames().empty());
}

TEST_F(DisplayTest, TextWrite) {
  EXPECT_EQ(dt("DT;TW;4;5;hello;2"), "DT\r");
  EXPECT_EQ(numbers(1815), (Numbers{4, 5, 2}));
  EXPECT_EQ(texts_written(), (std::vector<std::string>{"hello"}));
  // 61 characters and the NUL still fit the one-byte text type; more take
  // the explicit length.
  dt("DT;TW;0;0;" + std::string(61, 'a') + ";0");
  // 61 characters plus the NUL give 62, which is added to the type byte 0x40.
  EXPECT_EQ(sent(1815).back().at(3).type, 0x40 + 62);
  dt("DT;TW;0;0;" + std::string(62, 'a') + ";0");
  EXPECT_EQ(sent(1815).back().at(3).type, 0x40);
  dt("DT;TW;0;0;" + std::string(200, 'b') + ";0");
  EXPECT_EQ(sent(1815).back().at(3).type, 0x40);
  // With the explicit length, the value holds all 200 characters plus the NUL, 201 bytes.
  EXPECT_EQ(sent(1815).back().at(3).value.size(), 201u);
  // Too long for one frame: refused, nothing sent.
  sim.clear_log();
  // 300 characters cannot fit in one frame, so the command is refused with 8006 before anything is
  // sent.
  EXPECT_EQ(dt("DT;TW;0;0;" + std::string(300, 'c') + ";0"), "EF;U;DT;8006\r");
  EXPECT_TRUE(sim.frames().empty());
}

TEST_F(DisplayTest, Batching) {
  // FB turns batching on and answers with the previous state, 0.
  EXPECT_EQ(dt("DT;FB"), "DT;0\r");
  dt("DT;LH;1;2;3");
  dt("DT;LV;4;5;6");
  EXPECT_TRUE(sim.frames().empty());
  // FI needs an answer, so the collected LH and LV go out first as one frame, followed by FI in a
  // frame of its own.
  EXPECT_EQ(dt("DT;FI;12"), "DT;8;16\r");
  auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].ids, (Ids{1817, 1816}));
  EXPECT_EQ(frames[1].ids, (Ids{1826}));
  // "C" sends the collected telegrams before and after its own.
  sim.clear_log();
  dt("DT;LH;1;2;3");
  dt("DT;C");
  // The LH collected before C goes out ahead of C's own telegram 2052.
  EXPECT_EQ(sim.identifiers(), (Ids{1817, 2052}));
  // FE turns batching off, answering 1 because it was on; after that LH goes out at once, and the
  // reply time-out is back at its default.
  EXPECT_EQ(dt("DT;FE"), "DT;1\r");
  sim.clear_log();
  dt("DT;LH;1;2;3");
  EXPECT_EQ(sim.identifiers(), (Ids{1817}));
  EXPECT_EQ(engine().reply_timeout(), kDefaultReplyTimeoutMs);
}

TEST_F(DisplayTest, EditorTable) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::uint16_t> keys;
    std::string reply;
  } cases[] = {
      {"classes 1 take digits only", "DT;ED;0;0;10;;0;1;0;0;5000", {'A', '5', 10}, "DT;10;5\r"},
      {"first key replaces the initial text", "DT;ED;0;0;10;123;0;1;0;0;5000", {'7', 10}, "DT;10;7\r"},
      {"editing keys", "DT;ED;0;0;10;abc;0;2;0;0;5000", {167, 174, 'X', 171, 'Y', 10}, "DT;10;aXcY\r"},
      {"overwrite", "DT;ED;0;0;10;abc;1;2;0;0;5000", {170, 'x', 'y', 177}, "DT;177;xyc\r"},
      {"delete and clear", "DT;ED;0;0;10;abc;0;2;0;0;5000", {170, 175, 27}, "DT;27;bc\r"},
      {"clear key", "DT;ED;0;0;10;abc;0;6;0;0;5000", {180, '!', 10}, "DT;10;!\r"},
      {"blank always allowed", "DT;ED;0;0;10;;0;0;0;0;5000", {'a', ' ', 10}, "DT;10;\r"},
      {"no key within the limit", "DT;ED;0;0;10;ab;0;2;0;0;300", {}, "DT;ab\r"},
      {"EP takes the limit from field 12", "DT;EP;0;0;10;ab;0;2;0;0;5000;0;300", {}, "DT;ab\r"},
      {"initial text cut to 80", "DT;ED;0;0;10;" + std::string(200, 'z') + ";0;2;0;0;5000", {10},
       "DT;10;" + std::string(80, 'z') + "\r"},
  };
  for (const Case& c : cases) {
    // The key queue is emptied first so that keys a case did not use cannot reach the next one.
    sim.update([](sim::QtavState& s) { s.keys.clear(); });
    for (std::uint16_t k : c.keys) sim.press_key(k);
    EXPECT_EQ(dt(c.command), c.reply) << c.name;
  }
}

TEST_F(DisplayTest, EditorDrawing) {
  keys({'1', 176, 10});
  // The editor is 6 characters wide with hidden text; '1' replaces the initial "42", and key 10
  // ends the edit with the text "1".
  EXPECT_EQ(dt("DT;ED;20;30;6;42;0;9;1;0;5000"), "DT;10;1\r");
  // The frame, the area and the text origin moved inside the frame.
  EXPECT_EQ(numbers(1823), (Numbers{20, 30, 36, 8, 0}));
  EXPECT_EQ(numbers(1819), (Numbers{20, 30, 40, 12, 1}));
  // Hidden characters; the text marked once on the first pass.
  auto texts = texts_written();
  ASSERT_FALSE(texts.empty());
  // Hidden text is drawn as one '*' per character, padded with blanks to the width of 6.
  EXPECT_EQ(texts.front(), "**    ");
  EXPECT_EQ(texts.back(), "*     ");
  EXPECT_EQ(count(1822), 2u);
  // The cursor form follows the insert key.
  auto cursors = sent(1820);
  ASSERT_EQ(cursors.size(), 3u);
  // The first cursor stands after "42": origin 20 plus 2, plus 2 characters of 6 pixels, so 22 +
  // 12 = 34.
  EXPECT_EQ(cursors[0].at(0).number(), 22 + 2 * 6u);
  EXPECT_EQ(cursors[1].at(2).number(), 0u);
  EXPECT_EQ(cursors[2].at(2).number(), 1u);
  EXPECT_EQ(count(1821), 4u);
}

TEST_F(DisplayTest, SelectionBox) {
  // Font 0 is 6 x 8: 10 characters per line, a header, three entries fit.
  keys({168, 168, 10});
  // The selection starts at entry 1; two presses of 168 move it to 3, and key 10 ends with reply
  // "10;3". The fourth entry does not fit, so entry_count is 3.
  EXPECT_EQ(dt("DT;SB;0;0;60;40;0;0;1;5000;Head;one;two;three;four"), "DT;10;3\r");
  EXPECT_EQ(display().selection_box().entry_count, 3);
  EXPECT_EQ(texts_written(), (std::vector<std::string>{"Head", "one", "two", "three"}));
  // Telegram 1817 draws a line at y 9, 60 pixels long, below the header.
  EXPECT_EQ(numbers(1817), (Numbers{0, 9, 60}));
  EXPECT_EQ(count(1827), 6u);  // marked and unmarked three times

  // At the first entry the up key ends the selection.
  sim.clear_log();
  keys({166});
  // With selection 1, key 166 cannot move further, so it ends the box and the selection stays 1.
  EXPECT_EQ(dt("DT;SB;R;1;5000"), "DT;166;1\r");
  // Mode 1: every key ends it.
  EXPECT_EQ(dt("DT;SB;M;1;1;1"), "DT\r");
  keys({168});
  EXPECT_EQ(dt("DT;SB;R;2;5000"), "DT;168;2\r");
  // Out-of-range layout values change nothing.
  EXPECT_EQ(dt("DT;SB;M;4;1;0"), "EF;W;DT;3\r");
  EXPECT_EQ(dt("DT;SB;M;1;1;2"), "EF;W;DT;5\r");
  EXPECT_EQ(display().selection_box().mode, 1);
  // No key within the limit.
  EXPECT_EQ(dt("DT;SB;R;2;300"), "DT\r");
}

TEST_F(DisplayTest, SelectionBoxScrolls) {
  EXPECT_EQ(dt("DT;SB;M;1;1;0"), "DT\r");
  keys({10});
  // Selection 0 marks no entry, and the empty header leaves its line to the entries, so all four
  // fit.
  EXPECT_EQ(dt("DT;SB;0;0;60;40;0;0;0;5000;;one;two;three;four"), "DT;10;0\r");
  EXPECT_EQ(display().selection_box().entry_count, 4);  // an empty header line
  EXPECT_EQ(count(1827), 0u);                          // selection 0 marks nothing
  sim.clear_log();
  keys({10});
  EXPECT_EQ(dt("DT;SB;T;zero;5000"), "DT;10;1\r");
  // T scrolls the entries down one line, from y 8 to y 16, before writing "zero" at the top; the
  // selection becomes 1.
  EXPECT_EQ(numbers(1824), (Numbers{0, 8, 60, 24, 0, 16}));
  EXPECT_EQ(texts_written(), (std::vector<std::string>{"zero"}));
  sim.clear_log();
  keys({10});
  EXPECT_EQ(dt("DT;SB;B;five;5000"), "DT;10;4\r");
  // B scrolls up the other way, from y 16 to y 8, and the selection becomes 4.
  EXPECT_EQ(numbers(1824), (Numbers{0, 16, 60, 24, 0, 8}));
  EXPECT_EQ(dt("DT;SB;C"), "DT\r");
  // C clears the whole 60 by 40 box.
  EXPECT_EQ(numbers(1823), (Numbers{0, 0, 60, 40, 0}));
}

TEST_F(DisplayTest, DisplayOperations) {
  // Like TW, 61 characters plus the NUL use type 0x40 + 62.
  EXPECT_EQ(display().d_command_w(3, std::string(61, 'w'), 0, 0), 0);
  EXPECT_EQ(sent(1795).back().at(3).type, 0x40 + 62);
  EXPECT_EQ(numbers(1795), (Numbers{19, 1, 3}));
  sim.clear_log();
  // Unlike TW, d_command_w has no explicit-length form: 62 characters return kTooLong and send
  // nothing.
  EXPECT_EQ(display().d_command_w(3, std::string(62, 'w'), 0, 0), kTooLong);
  EXPECT_TRUE(sim.frames().empty());

  // A drawing the balance reports as done, and one that does not end in time.
  EXPECT_EQ(display().d_command_w(1, "x", 2, 0), 0);
  EXPECT_EQ(numbers(1835), (Numbers{2}));
  sim.update([](sim::QtavState& s) { s.draw_busy_reads = 3; });
  sim.clear_log();
  EXPECT_EQ(display().d_command_w(1, "x", 2, 0), 0);
  // With the balance busy for three reads, the status telegram 1836 is read four times, three busy
  // and one done.
  EXPECT_EQ(count(1836), 4u);
  sim.update([](sim::QtavState& s) { s.draw_status = 1; });
  // A draw status that never ends stops the wait after 300 ms with kWaitEnded.
  EXPECT_EQ(display().d_command_w(1, "x", 2, 300), kWaitEnded);

  sim.clear_log();
  EXPECT_EQ(display().d_command_c(), 0);
  // d_command_c sends 1797 and 1796 together in one frame.
  EXPECT_EQ(sim.frames().at(0).ids, (Ids{1797, 1796}));
  EXPECT_EQ(display().d_command_f(4, 5), 0);
  EXPECT_EQ(numbers(1833), (Numbers{4, 5}));
  std::uint8_t state = 0;
  EXPECT_EQ(display().d_command_g(state), 0);
  EXPECT_EQ(state, 1);
  std::string text;
  EXPECT_EQ(display().d_command_r(5, 0, text), 0);
  // Reading 5 characters from the simulated display gives five blanks.
  EXPECT_EQ(text, "     ");
  EXPECT_EQ(numbers(1810), (Numbers{19, 1, 1, 0, 5}));
  EXPECT_EQ(display().d_command_r(300, 7, text), 0);
  // A read of 300 characters is cut to 250.
  EXPECT_EQ(text.size(), 250u);
  EXPECT_EQ(display().dg_command_o(), 0);
  std::uint16_t value = 9;
  EXPECT_EQ(display().dg_command_r(value), 0);
  // dg_command_r writes value even when the result is 0, so the 9 set before is overwritten.
  EXPECT_EQ(value, 0);
}

TEST_F(DisplayTest, SerialTerminalAndDisplayInfo) {
  // With no serial input the read answers a count of 0 and an empty text.
  EXPECT_EQ(dt("DT;TM;R;20"), "DT;0;\r");
  EXPECT_EQ(numbers(2065), (Numbers{20}));
  sim.update([](sim::QtavState& s) { s.serial_input = "hello;world" + std::string(200, '.'); });
  // The input is 11 + 200 = 211 characters; reading 5 takes "hello" and leaves 206.
  EXPECT_EQ(dt("DT;TM;R;5"), "DT;5;hello\r");
  // Asking for 255 returns the remaining 206 characters, beginning with ";world".
  EXPECT_EQ(dt("DT;TM;R;255"), "DT;206;;world" + std::string(200, '.') + "\r");  // longer than 84 bytes
  EXPECT_EQ(dt("DT;TM;T;hello"), "DT\r");
  EXPECT_EQ(sent(2064).back().at(0).text(), "hello");
  EXPECT_EQ(dt("DT;TM;CR"), "DT\r");
  EXPECT_EQ(dt("DT;TM;CT"), "DT\r");
  EXPECT_EQ(dt("DT;FS;I"), "DT;0;0;240;64\r");
  // DW;O sends 0 in 2056 and the full width 240 in 2055.
  EXPECT_EQ(dt("DT;DW;O"), "DT\r");
  EXPECT_EQ(numbers(2056), (Numbers{0}));
  EXPECT_EQ(numbers(2055), (Numbers{240}));
  // DW;A sends its second number (20) in 2056 and its first (100) in 2055.
  EXPECT_EQ(dt("DT;DW;A;100;20"), "DT\r");
  EXPECT_EQ(numbers(2056), (Numbers{20}));
  EXPECT_EQ(numbers(2055), (Numbers{100}));
  sim.stop();
  // Once the balance is stopped, the read fails with a communication error reply.
  EXPECT_EQ(dt("DT;TM;R;20").substr(0, 8), "EF;C;DT;");
}

// XB from another thread ends every display wait; the running command
// answers with its own reply.
TEST_F(DisplayTest, AbortFromASecondThread) {
  struct Case {
    const char* name;
    std::function<std::string()> run;
    int id;  // the telegram the wait repeats
    std::string reply;
  } cases[] = {
      {"key wait", [this] { return dt("DT;KG;0"); }, 1806, "DT\r"},
      {"editor", [this] { return dt("DT;ED;0;0;10;ab;0;2;0;0;0"); }, 1806, "DT;ab\r"},
      {"selection box", [this] { return dt("DT;SB;0;0;60;40;0;0;1;0;;one"); }, 1806, "DT\r"},
      {"drawing wait", [this] { return std::to_string(display().d_command_w(1, "x", 2, 0)); }, 1836, "8002"},
  };
  // A draw status that never ends keeps the drawing wait running until it is aborted.
  sim.update([](sim::QtavState& s) { s.draw_status = 1; });
  for (const Case& c : cases) {
    sim.clear_log();
    // The command runs on its own thread, and the abort comes only once the simulator has seen the
    // telegram that the wait repeats.
    auto reply = std::async(std::launch::async, c.run);
    ASSERT_TRUE(sim.wait_for_identifier(c.id, 5000)) << c.name;
    engine().request_abort();
    // Each wait must end within 5 s of the abort.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_EQ(reply.get(), c.reply) << c.name;
    // An abort makes telegrams fail until it is cleared, so it is cleared before the next case.
    engine().clear_abort();
  }
}

}  // namespace
}  // namespace qtav
