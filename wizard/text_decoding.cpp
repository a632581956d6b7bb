#include "wizard/text_decoding.h"

#include <cstdint>

#include "platform/utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::uint8_t Byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Each decoder appends the text of `bytes` to `out` and returns how many
// bytes it used: all of them when `last`, else it leaves a character that
// the next bytes may complete.

// UTF-16; a lone surrogate or an odd last byte gives U+FFFD.
std::size_t DecodeUtf16(std::string_view bytes, bool bigEndian, bool last, std::string& out) {
  auto unit = [&](std::size_t i) -> char32_t {
    return bigEndian ? (Byte(bytes, i) << 8) | Byte(bytes, i + 1) : (Byte(bytes, i + 1) << 8) | Byte(bytes, i);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t c = unit(i);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    if (high && !last && i + 3 >= bytes.size()) break;  // its low half may follow
    i += 2;
    if (high && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i) - 0xDC00);
      i += 2;
    }
    plat::append_utf8(out, c);  // U+FFFD for a lone surrogate
  }
  if (last && i < bytes.size()) {
    plat::append_utf8(out, kReplacement);
    i = bytes.size();
  }
  return i;
}

// UTF-32; a value that is no character, or a cut last unit, gives U+FFFD.
std::size_t DecodeUtf32(std::string_view bytes, bool bigEndian, bool last, std::string& out) {
  std::size_t i = 0;
  for (; i + 3 < bytes.size(); i += 4) {
    char32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = bigEndian ? i + k : i + 3 - k;
      c = (c << 8) | Byte(bytes, at);
    }
    plat::append_utf8(out, c);  // U+FFFD for a value that is no character
  }
  if (last && i < bytes.size()) {
    plat::append_utf8(out, kReplacement);
    i = bytes.size();
  }
  return i;
}

// The longest mark is four bytes.
constexpr std::size_t kLongestMark = 4;

}  // namespace

std::string DecodeText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  TextDecoder decoder;
  decoder.Feed(bytes, text);
  decoder.Finish(text);
  return text;
}

void TextDecoder::Feed(std::string_view bytes, std::string& text) {
  if (m_waiting.empty()) {
    const std::size_t used = Decode(bytes, false, text);
    m_waiting.assign(bytes.substr(used));
    return;
  }
  m_waiting.append(bytes);
  const std::size_t used = Decode(m_waiting, false, text);
  m_waiting.erase(0, used);
}

void TextDecoder::Finish(std::string& text) {
  Decode(m_waiting, true, text);
  m_waiting.clear();
}

std::size_t TextDecoder::Decode(std::string_view bytes, bool last, std::string& text) {
  using namespace std::literals;
  std::size_t mark = 0;
  if (m_form == Form::Unknown) {
    if (!last && bytes.size() < kLongestMark) return 0;  // the mark may not be complete yet
    m_form = Form::Utf8;
    if (bytes.starts_with("\xEF\xBB\xBF"sv)) mark = 3;
    else if (bytes.starts_with("\xFF\xFE\0\0"sv)) m_form = Form::Utf32Le, mark = 4;
    else if (bytes.starts_with("\0\0\xFE\xFF"sv)) m_form = Form::Utf32Be, mark = 4;
    else if (bytes.starts_with("\xFF\xFE"sv)) m_form = Form::Utf16Le, mark = 2;
    else if (bytes.starts_with("\xFE\xFF"sv)) m_form = Form::Utf16Be, mark = 2;
  }
  const std::string_view rest = bytes.substr(mark);
  switch (m_form) {
    case Form::Utf16Le: return mark + DecodeUtf16(rest, false, last, text);
    case Form::Utf16Be: return mark + DecodeUtf16(rest, true, last, text);
    case Form::Utf32Le: return mark + DecodeUtf32(rest, false, last, text);
    case Form::Utf32Be: return mark + DecodeUtf32(rest, true, last, text);
    default: return mark + plat::append_utf8_repaired(rest, last, text);
  }
}
