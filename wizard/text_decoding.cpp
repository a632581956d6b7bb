#include "wizard/text_decoding.h"

#include <cstdint>

#include "platform/utf8.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::uint8_t Byte(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// UTF-16 after its mark; a lone surrogate or an odd last byte gives U+FFFD.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  auto unit = [&](std::size_t i) -> char32_t {
    return bigEndian ? (Byte(bytes, i) << 8) | Byte(bytes, i + 1) : (Byte(bytes, i + 1) << 8) | Byte(bytes, i);
  };
  std::string out;
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    char32_t c = unit(i);
    i += 2;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < bytes.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i) - 0xDC00);
      i += 2;
    }
    plat::append_utf8(out, c);  // U+FFFD for a lone surrogate
  }
  if (i < bytes.size()) plat::append_utf8(out, kReplacement);
  return out;
}

// UTF-32 after its mark; a value that is no character, or a cut last unit, gives U+FFFD.
std::string DecodeUtf32(std::string_view bytes, bool bigEndian) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 < bytes.size(); i += 4) {
    char32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      const std::size_t at = bigEndian ? i + k : i + 3 - k;
      c = (c << 8) | Byte(bytes, at);
    }
    plat::append_utf8(out, c);  // U+FFFD for a value that is no character
  }
  if (i < bytes.size()) plat::append_utf8(out, kReplacement);
  return out;
}

}  // namespace

std::string DecodeText(std::string_view bytes) {
  using namespace std::literals;
  if (bytes.starts_with("\xEF\xBB\xBF"sv)) return plat::utf8_repaired(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE\0\0"sv)) return DecodeUtf32(bytes.substr(4), false);
  if (bytes.starts_with("\0\0\xFE\xFF"sv)) return DecodeUtf32(bytes.substr(4), true);
  if (bytes.starts_with("\xFF\xFE"sv)) return DecodeUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF"sv)) return DecodeUtf16(bytes.substr(2), true);
  return plat::utf8_repaired(bytes);
}
