// Decoding of trace files: each byte-order mark, plain UTF-8, and broken
// bytes, which become U+FFFD while the rest of the text stays.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wizard/text_decoding.h"

namespace {

using namespace std::literals;

// Each broken unit in the expected texts is written as one kBad, so the count of kBad pieces
// equals the count of replacements the decoder must emit.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One decoding row. `what` labels the row in a failure message, `bytes` is the raw file content,
// and `text` is the UTF-8 that DecodeText must return. Both are std::string so the NUL bytes from
// the s-suffixed literals survive; a const char* would end at the first NUL.
struct DecodeCase {
  const char* what;
  std::string bytes;
  std::string text;
};

// Whole inputs in one call. A recognised mark picks the encoding and is itself left out of the
// text, no mark means UTF-8, and a NUL byte counts as ordinary content rather than an end.
TEST(TextDecodingTest, DecodesByMarkOrAsUtf8) {
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"plain ASCII with CR LF", "12:00:01 SND W\r\n", "12:00:01 SND W\r\n"},
      {"UTF-8 without mark", "Waage \xC3\xBC 10 \xE2\x82\xAC \xF0\x9F\x98\x80", "Waage \xC3\xBC 10 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"UTF-8 mark is dropped", "\xEF\xBB\xBFG\xC3\xBCte", "G\xC3\xBCte"},
      {"UTF-16 LE", "\xFF\xFEG\0\xFC\0t\0e\0"s, "G\xC3\xBCte"},
      {"UTF-16 BE", "\xFE\xFF\0G\0\xFC\0t\0e"s, "G\xC3\xBCte"},
      {"UTF-16 LE surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"UTF-32 LE", "\xFF\xFE\0\0G\0\0\0\xFC\0\0\0\x00\xF6\x01\0"s, "G\xC3\xBC\xF0\x9F\x98\x80"},
      {"UTF-32 BE", "\0\0\xFE\xFF\0\0\0G\0\0\0\xFC"s, "G\xC3\xBC"},
      {"NUL stays", "a\0b"s, "a\0b"s},
  };
  // The row's label goes into the failure output, so a single failing row in the table can be told
  // apart.
  for (const DecodeCase& c : cases) EXPECT_EQ(DecodeText(c.bytes), c.text) << c.what;
}

// Each broken unit gives its own replacement and decoding resumes at the next byte. For example,
// in "sequence cut by ASCII" the two leading bytes become one replacement and the 'A' that cut
// them is kept; the rest of the line survives a bad byte too.
TEST(TextDecodingTest, BrokenBytesBecomeReplacementCharacters) {
  const DecodeCase cases[] = {
      {"one Latin-1 byte in a line", "Gewicht \xFC ok\r\nnext line\r\n", "Gewicht " + kBad + " ok\r\nnext line\r\n"},
      {"lone continuation bytes", "a\x80\xBFz", "a" + kBad + kBad + "z"},
      {"bytes that begin nothing", "\xC0\xC1\xF5\xFF", kBad + kBad + kBad + kBad},
      {"overlong slash", "\xC0\xAF", kBad + kBad},
      {"overlong three bytes", "\xE0\x80\xAF", kBad + kBad + kBad},
      {"encoded surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"sequence cut by ASCII", "\xE2\x82" "A", kBad + "A"},
      {"sequence cut at the end", "ok\xF0\x9F\x98", "ok" + kBad},
      {"after the UTF-8 mark", "\xEF\xBB\xBF\xFFx", kBad + "x"},
      {"UTF-16 lone high surrogate", "\xFF\xFE\x3D\xD8" "A\0"s, kBad + "A"},
      {"UTF-16 lone low surrogate", "\xFE\xFF\xDE\x00\0A"s, kBad + "A"},
      {"UTF-16 odd last byte", "\xFF\xFE" "A\0B"s, "A" + kBad},
      {"UTF-32 beyond Unicode", "\xFF\xFE\0\0\0\0\x11\0A\0\0\0"s, kBad + "A"},
      {"UTF-32 cut unit", "\0\0\xFE\xFF\0\0\0A\0\0"s, "A" + kBad},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(DecodeText(c.bytes), c.text) << c.what;
}

// Streaming must give the same text as one-shot decoding for any split, including splits inside a
// mark, a multi-byte sequence or a UTF-16/32 unit. A decoder therefore has to carry an incomplete
// tail across Feed calls.
TEST(TextDecodingTest, PiecesCutAnywhereGiveTheWholeFilesText) {
  // Every mark and a text with one- to four-byte characters, surrogate
  // pairs and broken bytes, cut into two and into three pieces at every place.
  const std::string texts[] = {
      "A\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\xFF\xE2\x82" "B\r\n",
      "\xEF\xBB\xBF" "A\xC3\xBC\xF0\x9F\x98\x80\xF0\x9F",
      "\xFF\xFE" "A\0\x3D\xD8\x00\xDE\x3D\xD8" "B\0C"s,
      "\xFE\xFF\0A\xD8\x3D\xDE\x00\xDE\x00\0"s,
      "\xFF\xFE\0\0G\0\0\0\x00\xF6\x01\0\0\0\x11\0A\0"s,
      "\0\0\xFE\xFF\0\0\0G\0\0\0\xFC\0"s,
      "\xFF", "\xFF\xFE\0", "",
  };
  for (const std::string& bytes : texts) {
    const std::string whole = DecodeText(bytes);
    // Both a and b run up to bytes.size() inclusive, so any of the three pieces can be empty. For
    // n bytes that makes (n+1)(n+2)/2 splits, e.g. 6 splits for 2 bytes.
    for (std::size_t a = 0; a <= bytes.size(); ++a) {
      for (std::size_t b = a; b <= bytes.size(); ++b) {
        // Each split gets a fresh decoder, so no state held back from an earlier split leaks into
        // this one.
        TextDecoder decoder;
        std::string text;
        decoder.Feed(std::string_view(bytes).substr(0, a), text);
        decoder.Feed(std::string_view(bytes).substr(a, b - a), text);
        decoder.Feed(std::string_view(bytes).substr(b), text);
        // Finish flushes whatever is still held, such as a sequence cut at the end, which the
        // whole-file decode turns into one replacement.
        decoder.Finish(text);
        // ASSERT stops at the first mismatch, since one wrong split would otherwise be reported
        // again for many neighbouring cuts.
        ASSERT_EQ(text, whole) << "cut at " << a << " and " << b << " of " << bytes.size();
      }
    }
  }
}

TEST(TextDecodingTest, EveryResultIsValidUtf8) {
  // Every two-byte input after each mark: the decoder's output, behind a
  // letter that hides any mark, must decode again to itself (valid UTF-8 is
  // a fixed point).
  for (const std::string& mark : {""s, "\xEF\xBB\xBF"s, "\xFF\xFE"s, "\xFE\xFF"s, "\xFF\xFE\0\0"s, "\0\0\xFE\xFF"s}) {
    for (int a = 0; a < 256; ++a) {
      // b steps by 3 to trim the 65536 pairs to 256 × 86 = 22016 inputs per mark. The trailing two
      // bytes are the same ones the cut-sequence row turns into one replacement, so every input
      // also goes through the flush at the end.
      for (int b = 0; b < 256; b += 3) {
        const std::string input = mark + static_cast<char>(a) + static_cast<char>(b) + "\xE2\x82";
        const std::string text = "x" + DecodeText(input);
        // A change on the second decode means the first output held bytes that are not valid
        // UTF-8, because those bytes would have been replaced on the second pass.
        ASSERT_EQ(DecodeText(text), text) << "after mark of " << mark.size() << " bytes: " << a << ", " << b;
      }
    }
  }
}

}  // namespace
