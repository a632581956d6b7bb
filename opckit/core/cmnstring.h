#pragma once
// SOCmnString: the kit's text type, a byte string with printf-style
// formatting and the few helpers the kit and the server use. Case-insensitive
// operations fold ASCII letters only, so they never depend on the locale.
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class SOCmnString {
 public:
  SOCmnString() = default;
  SOCmnString(const char* text) : s_(text ? text : "") {}
  SOCmnString(const char* text, std::size_t length) : s_(text ? std::string(text, length) : std::string()) {}
  SOCmnString(std::string text) : s_(std::move(text)) {}
  explicit SOCmnString(std::string_view text) : s_(text) {}

  // printf-style: replaces the content with the formatted text.
  SOCmnString& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  SOCmnString& vformat(const char* fmt, std::va_list args) __attribute__((format(printf, 2, 0)));
  // printf-style: appends the formatted text.
  SOCmnString& appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // A new formatted text.
  static SOCmnString formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  const char* c_str() const { return s_.c_str(); }
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }
  std::string_view view() const { return s_; }
  std::size_t getLength() const { return s_.size(); }
  bool isEmpty() const { return s_.empty(); }
  void clear() { s_.clear(); }
  char operator[](std::size_t i) const { return s_[i]; }

  SOCmnString& makeLower();
  SOCmnString& makeUpper();
  SOCmnString toLower() const;
  // <0, 0 or >0 like strcmp, ignoring ASCII letter case.
  int compareNoCase(std::string_view other) const;
  bool equalsNoCase(std::string_view other) const { return compareNoCase(other) == 0; }

  // Index of the first occurrence at or after `start`, or -1.
  int find(char c, std::size_t start = 0) const;
  int find(std::string_view sub, std::size_t start = 0) const;
  // Index of the last occurrence, or -1.
  int reverseFind(char c) const;
  SOCmnString left(std::size_t count) const { return SOCmnString(s_.substr(0, count)); }
  SOCmnString right(std::size_t count) const;
  SOCmnString mid(std::size_t first, std::size_t count = std::string::npos) const;

  SOCmnString& operator+=(const SOCmnString& other) { s_ += other.s_; return *this; }
  SOCmnString& operator+=(const char* other) { if (other) s_ += other; return *this; }
  SOCmnString& operator+=(char c) { s_ += c; return *this; }

  friend SOCmnString operator+(SOCmnString a, const SOCmnString& b) { a += b; return a; }
  friend SOCmnString operator+(SOCmnString a, const char* b) { a += b; return a; }
  friend SOCmnString operator+(const char* a, const SOCmnString& b) { return SOCmnString(a) += b; }
  friend bool operator==(const SOCmnString& a, const SOCmnString& b) { return a.s_ == b.s_; }
  friend bool operator==(const SOCmnString& a, const char* b) { return a.s_ == (b ? b : ""); }
  friend auto operator<=>(const SOCmnString& a, const SOCmnString& b) { return a.s_ <=> b.s_; }

 private:
  std::string s_;
};

template <>
struct std::hash<SOCmnString> {
  std::size_t operator()(const SOCmnString& s) const noexcept { return std::hash<std::string>()(s.str()); }
};
