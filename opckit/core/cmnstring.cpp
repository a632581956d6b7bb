/*
 * Formats SOCmnString text with vsnprintf, first into a 256-byte stack buffer and, when that is
 * too small, directly into the string sized from the first pass. Case folding and case-insensitive
 * comparison touch only ASCII letters. The find methods map npos to -1, and right and mid clamp to
 * the string's length.
 */
#include "opckit/core/cmnstring.h"

#include <algorithm>
#include <cstdio>

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The first pass works on a va_copy because vsnprintf consumes the list, and the second pass needs
// args again. n excludes the terminator. A 300-character result resizes to old+301 so the
// terminator fits, then shrinks back to old+300. A negative n leaves out unchanged.
void appendV(std::string& out, const char* fmt, std::va_list args) {
  std::va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.append(small, static_cast<std::size_t>(n));
    return;
  }
  std::size_t old = out.size();
  out.resize(old + static_cast<std::size_t>(n) + 1);
  std::vsnprintf(out.data() + old, static_cast<std::size_t>(n) + 1, fmt, args);
  out.resize(old + static_cast<std::size_t>(n));
}

}  // namespace

// Formats into a separate string before replacing s_, so an argument such as this string's own
// c_str() is still read intact.
SOCmnString& SOCmnString::vformat(const char* fmt, std::va_list args) {
  std::string text;
  appendV(text, fmt, args);
  s_ = std::move(text);
  return *this;
}

SOCmnString& SOCmnString::format(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  vformat(fmt, args);
  va_end(args);
  return *this;
}

SOCmnString& SOCmnString::appendFormat(const char* fmt, ...) {
  std::va_list args;
  va_start(args, fmt);
  appendV(s_, fmt, args);
  va_end(args);
  return *this;
}

SOCmnString SOCmnString::formatted(const char* fmt, ...) {
  SOCmnString out;
  std::va_list args;
  va_start(args, fmt);
  out.vformat(fmt, args);
  va_end(args);
  return out;
}

SOCmnString& SOCmnString::makeLower() {
  for (char& c : s_) c = lowerAscii(c);
  return *this;
}

SOCmnString& SOCmnString::makeUpper() {
  for (char& c : s_) c = upperAscii(c);
  return *this;
}

// makeLower returns a reference to the local copy, which is copied into the result.
SOCmnString SOCmnString::toLower() const {
  SOCmnString copy(*this);
  return copy.makeLower();
}

// Bytes are compared as unsigned after folding. When one string is a prefix of the other, the
// shorter sorts first, e.g. "ab" against "ABc" gives -1.
int SOCmnString::compareNoCase(std::string_view other) const {
  std::size_t n = std::min(s_.size(), other.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char a = static_cast<unsigned char>(lowerAscii(s_[i]));
    unsigned char b = static_cast<unsigned char>(lowerAscii(other[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (s_.size() == other.size()) return 0;
  return s_.size() < other.size() ? -1 : 1;
}

// A start at or past the end also yields -1, since std::string::find returns npos there.
int SOCmnString::find(char c, std::size_t start) const {
  std::size_t at = s_.find(c, start);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int SOCmnString::find(std::string_view sub, std::size_t start) const {
  std::size_t at = s_.find(sub, start);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int SOCmnString::reverseFind(char c) const {
  std::size_t at = s_.rfind(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// A count at or above the length returns the whole string; right(2) of "abcd" is "cd".
SOCmnString SOCmnString::right(std::size_t count) const {
  if (count >= s_.size()) return *this;
  return SOCmnString(s_.substr(s_.size() - count));
}

// A first index past the end gives an empty string, and substr clamps count to what remains.
SOCmnString SOCmnString::mid(std::size_t first, std::size_t count) const {
  if (first >= s_.size()) return SOCmnString();
  return SOCmnString(s_.substr(first, count));
}
