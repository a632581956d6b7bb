// Field readers and reply operations, one table run in both flavours.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "commlib/tests/test_context.h"

namespace commlib {
namespace {

using testing::begin_command;
using testing::definition;
using testing::reply_text;

// A case runs `run` on a fresh context with `command` current; the outcome is
// what `run` returns, then '|' and the kept reply.
struct Case {
  // Printed with a failed expectation, since every case runs inside one test.
  const char* name;
  std::string command;
  std::function<std::string(Context&)> run;
  // The expected outcome in the Qtav flavour.
  std::string qtav;
  std::string tlq;  // "" means: the same as qtav
};

// Shorthand that turns a returned number into decimal text for the outcome strings.
std::string n(long v) { return std::to_string(v); }

// Returns arg_number_binary's result, a blank, and the five number bytes as ten hex digits; the
// digits are left out when the result is negative. For example, "T;S;12.5" with field 2 gives "1
// 4148000000".
std::string number_outcome(Context& ctx, int field) {
  BalanceNumber number{};
  int r = arg_number_binary(ctx, number, field);
  // Ten hex digits and the NUL fit in 16 bytes.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X%02X", number[0], number[1], number[2], number[3], number[4]);
  return n(r) + " " + (r < 0 ? "" : hex);
}

// Each expected outcome reads "<what run returned>|<kept reply>". The part before '|' is empty
// when run only builds a reply.
const Case kCases[] = {
    // key and echo
    {"key upper-cased, echo stops at ';'", "w;s", [](Context& c) { return std::string(c.command.bytes, 3) + "|" + n(reply_echo(c)); }, "W;s|1|W", ""},
    {"echo at most four characters", "ABCDE;1", [](Context& c) { reply_echo(c); return std::string(); }, "|ABCD", ""},
    {"echo stops at a blank", "TP 1;R", [](Context& c) { reply_echo(c); return std::string(); }, "|TP", ""},
    {"one-letter key needs CR or ';'", "T;S", [](Context& c) { return n(command_key_is(c, "T")) + n(command_key_is(c, "TS")); }, "10|", ""},
    {"one-letter key alone", "w", [](Context& c) { return n(command_key_is(c, "W")) + n(command_key_is(c, "WS")); }, "10|", ""},
    // find_field
    {"quoted ';' does not separate", "AB;\"x;y\";3", [](Context& c) { return n(find_field(c, 2)); }, "9|", ""},
    {"escaped quote inside quotes", "AB;\"x\\\";y\";3", [](Context& c) { return n(find_field(c, 2)); }, "11|", ""},
    {"field beyond the last", "AB;1", [](Context& c) { return n(find_field(c, 2)) + n(find_field(c, -1)) + n(find_field(c, 0)); }, "-1-10|", ""},
    // arg_number
    {"arg_number signed", "AB; +42;x", [](Context& c) { return n(arg_number(c, 1)); }, "42|", ""},
    {"arg_number negative, stops at non-digit", "AB;-17kg", [](Context& c) { return n(arg_number(c, 1)); }, "-17|", ""},
    {"arg_number missing is 0 without error", "AB", [](Context& c) { return n(arg_number(c, 1)); }, "0|", ""},
    // arg_int
    {"arg_int", "OB; 12", [](Context& c) { return n(arg_int(c, 1)); }, "12|", ""},
    {"arg_int missing", "OB", [](Context& c) { return n(arg_int(c, 1)); }, "-2|EF;-;OB", ""},
    {"arg_int empty", "OB;;3", [](Context& c) { return n(arg_int(c, 1)); }, "-3|EF;-;OB", ""},
    {"arg_int counts quoted separators", "OB;\"a;5\"", [](Context& c) { return n(arg_int(c, 2)); }, "5|", ""},
    // arg_letter
    {"arg_letter position", "MF;w", [](Context& c) { return n(arg_letter(c, "RW", 1)); }, "2|", ""},
    {"arg_letter the letter", "MF; r", [](Context& c) { return n(arg_letter(c, "RW", 1, true)); }, "82|", ""},
    {"arg_letter not in set", "MF;x", [](Context& c) { return n(arg_letter(c, "RW", 1)); }, "-1|EF;W;MF;1", ""},
    {"arg_letter missing", "MF", [](Context& c) { return n(arg_letter(c, "RW", 1)); }, "0|EF;-;MF", ""},
    {"arg_letter empty", "MF;;R", [](Context& c) { return n(arg_letter(c, "RW", 1)); }, "0|EF;-;MF", ""},
    {"lower-case set letters never match", "BS;R;p", [](Context& c) { return n(arg_letter(c, "MWFDSATCULYXPp", 2)); }, "13|", ""},
    // arg_string
    {"unquoted string ends at ';'", "ZE;  ab c;d", [](Context& c) { return arg_string(c, 1, 79); }, "ab c|", ""},
    {"quoted string keeps ';'", "ZE;\"a;b\";c", [](Context& c) { return arg_string(c, 1, 79); }, "a;b|", ""},
    {"backslash escapes by flavour", "ZE;\"\\\\\\x41\\n\\q\"", [](Context& c) { return arg_string(c, 1, 79); }, "\\A\nq|", "\\x41nq|"},
    {"\\x without two hex digits", "ZE;\"\\x4g\"", [](Context& c) { return arg_string(c, 1, 79); }, "x4g|", ""},
    {"string cut to max", "ZE;abcdef", [](Context& c) { return arg_string(c, 1, 3); }, "abc|", ""},
    {"missing string", "ZE", [](Context& c) { return "[" + arg_string(c, 1, 3) + "]"; }, "[]|", ""},
    {"unterminated quote ends at CR", "ZE;\"abc", [](Context& c) { return arg_string(c, 1, 79); }, "abc|", ""},
    // arg_number_binary
    {"balance number field", "T;S;12.5", [](Context& c) { return number_outcome(c, 2); }, "1 4148000000|", ""},
    {"balance number missing", "T;S", [](Context& c) { return number_outcome(c, 2); }, "1 0000000000|", "0 FFFFFFFFFF|"},
    {"balance number bad", "T;S;1x", [](Context& c) { return number_outcome(c, 2); }, "-1 |EF;W;T;2", ""},
    // arg_wide_text
    {"wide text up to its two-byte NUL", std::string("DT;A\0B\0\0\0xy", 11),
     [](Context& c) { char w[16]; int k = arg_wide_text(c, w, 1, sizeof w); return n(k) + ":" + std::string(w, k); },
     std::string("4:A\0B\0|", 7), ""},
    {"wide text without NUL is bounded by the command", "DT;ABC",
     [](Context& c) { char w[16]; int k = arg_wide_text(c, w, 1, sizeof w); return n(k) + ":" + std::string(w, k); }, "3:ABC|", ""},
    {"wide text bounded by the buffer", "DT;ABCDEF",
     [](Context& c) { char w[4]; int k = arg_wide_text(c, w, 1, sizeof w); return n(k) + ":" + std::string(w, k) + n(w[3]); }, "3:ABC0|", ""},
    // reply operations
    {"reply_add_text cuts trailing blanks", "SI;M", [](Context& c) { reply_echo(c); reply_add_text(c, "AB  ", 10); return n(reply_add_text(c, "   ", 10)); }, "6|SI;AB;", ""},
    {"reply_add_text at most n characters, stops at NUL", "SI", [](Context& c) { reply_echo(c); reply_add_text(c, "abcdef", 4); reply_add_text(c, std::string("x\0y", 3), 9); return std::string(); }, "|SI;abcd;x", ""},
    {"reply_add_hex, char, decimal", "XC", [](Context& c) { reply_echo(c); const std::uint8_t b[] = {0x0A, 0xFF}; reply_add_hex(c, b, 2); reply_add_char(c, 'S'); reply_add_decimal(c, -5); return std::string(); }, "|XC;0AFF;S;-5", ""},
    {"reply_add_number left-aligned", "BI;K", [](Context& c) { reply_echo(c); BalanceNumber v{}; text_to_number(v, "21.5"); reply_add_number(c, v, 4); return std::string(); }, "|BI;+21.5000", ""},
    {"error reply with key", "zz", [](Context& c) { reply_echo(c); reply_error(c, 'F', 'U', true); return std::string(); }, "|EF;U;ZZ", ""},
    {"error reply of a one-letter key", "t;s", [](Context& c) { reply_error(c, 'F', 'B', true); return std::string(); }, "|EF;B;T", ""},
    {"error reply cuts trailing blanks of the key", "T ;S", [](Context& c) { reply_error(c, 'F', 'T', true); return std::string(); }, "|EF;T;T", ""},
    {"error reply keeps the first character, whatever it is", ";x", [](Context& c) { reply_error(c, 'F', 'U', true); return std::string(); }, "|EF;U;;X", ""},
    {"error reply of the empty command", "", [](Context& c) { reply_error(c, 'F', 'U', true); return std::string(); }, "|EF;U;\r", ""},
    {"error reply with a number", "SD;B;W;5", [](Context& c) { reply_wrong_argument(c, 3); return std::string(); }, "|EF;W;SD;3", ""},
    {"device error without key", "W", [](Context& c) { reply_error(c, 'D', 'F', false, 310); return std::string(); }, "|ED;F;310", ""},
    {"error number 0 is left out", "W", [](Context& c) { reply_error(c, 'D', 'I', false, 0); return std::string(); }, "|ED;I", ""},
};

// Parameterised by flavour, so each case runs once as Qtav and once as TLQ.
class CommandLanguage : public ::testing::TestWithParam<Flavour> {};

TEST_P(CommandLanguage, Table) {
  for (const Case& c : kCases) {
    // A fresh context for each case, so no kept reply or parsed field carries over to the next
    // case.
    Context ctx(definition(GetParam()));
    // begin_command keeps the command bytes in storage, which stays alive for the whole iteration
    // in which ctx reads them.
    std::string storage;
    begin_command(ctx, storage, c.command);
    std::string outcome = c.run(ctx);
    outcome += "|" + reply_text(ctx);
    // An empty tlq string means both flavours expect the qtav outcome.
    const std::string& expected = (GetParam() == Flavour::Tlq && !c.tlq.empty()) ? c.tlq : c.qtav;
    EXPECT_EQ(outcome, expected) << c.name;
  }
}

// The kept reply stops at exactly kCapacity bytes, and later additions, its CR included, leave the
// length there.
TEST_P(CommandLanguage, RepliesNeverPassTheKeptReply) {
  Context ctx(definition(GetParam()));
  std::string storage;
  begin_command(ctx, storage, "XC");
  reply_echo(ctx);
  std::uint8_t bytes[700] = {};
  reply_add_hex(ctx, bytes, sizeof bytes);  // 1400 digits
  // The hex digits alone are more than the capacity, yet the length stops exactly at it rather
  // than short of or past it.
  EXPECT_EQ(ctx.reply.length(), KeptReply::kCapacity);
  reply_add_text(ctx, std::string(300, 'a'), 300);
  reply_add_decimal(ctx, 12345);
  reply_add_raw(ctx, "\r");
  EXPECT_EQ(ctx.reply.length(), KeptReply::kCapacity);
  // The longest replies the engines build fit: XC;<2 x 253 hex digits> and CR.
  reply_echo(ctx);
  reply_add_hex(ctx, bytes, 253);
  // The count starts from 3, so reply_echo begins the reply anew: "XC" and its separator make 3,
  // 253 bytes make 506 digits, and the CR makes 1, for 510.
  EXPECT_EQ(reply_add_raw(ctx, "\r"), 3 + 506 + 1);
}

// arg_hex_bytes reads two-digit pairs in either case. It stops at a pair with a non-hex digit, at
// a lone last digit, or once the output size is used up, and returns the number of bytes it
// stored.
TEST(CommandLanguageHex, PairsUpToTheFirstNonHexPair) {
  std::uint8_t out[4] = {};
  // "0a" and "Ff" convert; "1z" stops the scan, so the result is 2.
  EXPECT_EQ(arg_hex_bytes(out, 4, "0aFf1z33"), 2u);
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  // Only one pair is read because the output holds one byte.
  EXPECT_EQ(arg_hex_bytes(out, 1, "1122"), 1u);
  EXPECT_EQ(arg_hex_bytes(out, 4, "123"), 1u);  // a lone digit is no pair
}

// Instances are named by flavour, so a failure shows which flavour broke.
INSTANTIATE_TEST_SUITE_P(BothFlavours, CommandLanguage, ::testing::Values(Flavour::Qtav, Flavour::Tlq),
                         [](const auto& p) { return std::string(testing::flavour_name(p.param)); });

}  // namespace
}  // namespace commlib
