#pragma once
// The kit's value type: a small tagged value with the VARIANT type codes that
// OPC uses, and conversions between them that never depend on the process
// locale ("0.5" is always written and read with a point).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

using VARTYPE = std::uint16_t;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;

class SOCmnVariant {
 public:
  SOCmnVariant() = default;
  SOCmnVariant(bool v) : vt_(VT_BOOL), int_(v ? 1 : 0) {}
  SOCmnVariant(std::int32_t v) : vt_(VT_I4), int_(v) {}
  SOCmnVariant(double v) : vt_(VT_R8), real_(v) {}
  SOCmnVariant(const char* v) : vt_(VT_BSTR), text_(std::string(v ? v : "")) {}
  SOCmnVariant(std::string v) : vt_(VT_BSTR), text_(std::move(v)) {}

  // Integers and reals of any of the other OPC types.
  static SOCmnVariant fromInteger(VARTYPE vt, std::int64_t v);
  static SOCmnVariant fromUnsigned(VARTYPE vt, std::uint64_t v);
  static SOCmnVariant fromReal(VARTYPE vt, double v);

  VARTYPE vt() const { return vt_; }
  bool isEmpty() const { return vt_ == VT_EMPTY; }
  void clear() { *this = SOCmnVariant(); }

  // Each of these is 0 (false, empty) for a value of another kind.
  bool boolValue() const { return !isReal() && int_ != 0; }
  std::int64_t intValue() const { return isReal() ? 0 : int_; }
  std::uint64_t unsignedValue() const { return static_cast<std::uint64_t>(intValue()); }
  double realValue() const { return isReal() ? real_ : 0.0; }
  const std::string& stringValue() const { return text_.str(); }

  // Converts to `target` in place. Returns false, and leaves the value as it
  // was, when the value cannot be represented (bad text, out of range).
  bool changeType(VARTYPE target);
  // The converted copy; `ok` tells whether the conversion succeeded.
  SOCmnVariant converted(VARTYPE target, bool* ok) const;
  // The value as text ("" for empty; booleans "true"/"false").
  std::string toString() const;

  bool operator==(const SOCmnVariant& other) const;
  bool operator!=(const SOCmnVariant& other) const { return !(*this == other); }

  // The leading decimal number of a text as strtod reads it in the "C"
  // locale (leading blanks skipped); 0 when the text starts with no number.
  static double leadingNumber(std::string_view text);
  // True when `vt` is one of the types this class holds.
  static bool isSupportedType(VARTYPE vt);

 private:
  enum class Kind { Empty, Bool, Signed, Unsigned, Real, Text };
  static Kind kindOf(VARTYPE vt);
  bool isReal() const { return vt_ == VT_R4 || vt_ == VT_R8 || vt_ == VT_DATE; }

  // A text value, kept apart so that a number takes no room for one.
  class Text {
   public:
    Text() = default;
    Text(std::string text) : text_(text.empty() ? nullptr : std::make_unique<std::string>(std::move(text))) {}
    Text(const Text& other) : text_(other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr) {}
    Text(Text&&) noexcept = default;
    Text& operator=(const Text& other) {
      if (this != &other) text_ = other.text_ ? std::make_unique<std::string>(*other.text_) : nullptr;
      return *this;
    }
    Text& operator=(Text&&) noexcept = default;
    const std::string& str() const;

   private:
    std::unique_ptr<std::string> text_;  // none for the empty text
  };

  bool toSigned(std::int64_t& out) const;
  bool toUnsigned(std::uint64_t& out) const;
  bool toReal(double& out) const;
  bool toBool(bool& out) const;

  VARTYPE vt_ = VT_EMPTY;
  union {  // by the kind of vt_: an integer (a boolean 0 or 1) or a real
    std::int64_t int_ = 0;
    double real_;
  };
  Text text_;
};

// Number formatting and parsing in the "C" form, for the kit and its users.
namespace socmn {
std::string formatReal(double v);
// The shortest text that reads back as the same single-precision value.
std::string formatReal(float v);
// Parses the whole text (blanks around it allowed) as a decimal number.
bool parseReal(std::string_view text, double& out);
bool parseInteger(std::string_view text, std::int64_t& out);
bool parseUnsigned(std::string_view text, std::uint64_t& out);
}  // namespace socmn
