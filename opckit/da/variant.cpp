/*
 * Implements the "C"-form number text helpers of socmn and the type conversions of SOCmnVariant.
 * Parsing trims blanks, then parseRealPrefix reads a decimal number with std::from_chars and maps
 * out-of-range text to infinity or zero. The private to* readers read int_, real_ or text_
 * according to the kind of vt_. converted builds a new value from one of those readers and checks
 * the target's range; changeType and the from* makers rely on it, and numbers become text through
 * toString.
 */
#include "opckit/da/variant.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace socmn {

namespace {
// Strips only space, tab, CR and LF from both ends. Vertical tab and form feed stay, unlike in
// leadingNumber.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' ||
                           text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// Folds ASCII capitals only, so "TRUE" matches "true". Texts of different lengths never match.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Parses a real at the start of `text`; returns the characters used (0: none).
std::size_t parseRealPrefix(std::string_view text, double& out) {
  std::size_t skip = 0;
  // std::from_chars takes no leading '+', so one is skipped here and counted back into the result.
  // "+-5" is refused outright.
  if (!text.empty() && text.front() == '+') skip = 1;
  if (skip && text.size() > 1 && text[1] == '-') return 0;
  std::string_view rest = text.substr(skip);
  // An infinity is read here in any case. "-Infinity" uses 4 + 5 = 9 characters and "inf" uses 3.
  // The substr calls clamp at the end of rest, so short texts are compared as they are.
  if (equalsNoCase(rest.substr(0, 3), "inf") || equalsNoCase(rest.substr(0, 4), "-inf")) {
    bool negative = rest.front() == '-';
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    std::size_t used = negative ? 4 : 3;
    if (equalsNoCase(rest.substr(used, 5), "inity")) used += 5;
    return skip + used;
  }
  auto result = std::from_chars(rest.data(), rest.data() + rest.size(), out, std::chars_format::general);
  // On out_of_range, from_chars still sets ptr past the number it matched. That text decides
  // between zero and infinity.
  if (result.ec == std::errc::result_out_of_range) {
    // Beyond a double: strtod gives +-HUGE_VAL for an overflow, 0 for an underflow.
    std::string_view digits(rest.data(), static_cast<std::size_t>(result.ptr - rest.data()));
    bool negative = digits.front() == '-';
    std::size_t e = digits.find_first_of("eE");
    // A negative exponent means underflow: "1e-400" gives 0 and "1e400" gives +inf. Without an
    // exponent, only text of zeros or text starting "0." or "-0." counts as too small.
    bool underflow = e != std::string_view::npos ? digits.substr(e + 1, 1) == "-"
                                                 : digits.find_first_not_of("-0.") == std::string_view::npos ||
                                                       digits.substr(negative ? 1 : 0, 2) == "0.";
    double huge = std::numeric_limits<double>::infinity();
    out = underflow ? 0.0 : (negative ? -huge : huge);
    return skip + digits.size();
  }
  // Any other error, such as no digits, is reported as 0 characters used.
  if (result.ec != std::errc()) return 0;
  return skip + static_cast<std::size_t>(result.ptr - rest.data());
}
}  // namespace

std::string formatReal(double v) {
  // NaN and the infinities get the fixed spellings that parseReal reads back.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  char buffer[64];
  // std::to_chars without a precision writes the shortest text that reads back as the same double.
  // 64 bytes holds any such text.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

std::string formatReal(float v) {
  // A float NaN or infinity widens exactly, so the double spellings are reused.
  if (std::isnan(v) || std::isinf(v)) return formatReal(static_cast<double>(v));
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, result.ptr);
}

bool parseReal(std::string_view text, double& out) {
  text = trimBlanks(text);
  if (text.empty()) return false;
  // Only these exact spellings are taken here, after trimming. Other infinity spellings reach
  // parseRealPrefix and are refused at the isinf test.
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "INF" || text == "-INF") {
    out = text.front() == '-' ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity();
    return true;
  }
  double value = 0.0;
  std::size_t used = parseRealPrefix(text, value);
  // The whole trimmed text must be used: "12abc" fails. Overflowed text such as "1e400" fails,
  // since only "INF" may stand for an infinity.
  if (used != text.size() || std::isinf(value)) return false;
  out = value;
  return true;
}

bool parseInteger(std::string_view text, std::int64_t& out) {
  text = trimBlanks(text);
  // One '+' is dropped because from_chars for integers refuses it. A second '+' is still refused.
  // Values past 64 bits fail with out_of_range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool parseUnsigned(std::string_view text, std::uint64_t& out) {
  text = trimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A '-' is refused explicitly, so "-0" is no unsigned value either.
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace socmn

namespace {

struct SignedRange {
  std::int64_t low, high;
};

// VT_I8 and any other type get the full 64-bit range.
SignedRange signedRange(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return {INT8_MIN, INT8_MAX};
    case VT_I2: return {INT16_MIN, INT16_MAX};
    case VT_I4: return {INT32_MIN, INT32_MAX};
    default: return {INT64_MIN, INT64_MAX};
  }
}

std::uint64_t unsignedMax(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: return UINT8_MAX;
    case VT_UI2: return UINT16_MAX;
    case VT_UI4: return UINT32_MAX;
    default: return UINT64_MAX;
  }
}

// Rounds half to even, like the OLE conversions.
bool roundToInteger(double v, double& rounded) {
  if (!std::isfinite(v)) return false;
  // std::nearbyint uses the current rounding mode. Under the default mode, 2.5 gives 2 and 3.5
  // gives 4. NaN and the infinities are refused first, so the range checks of the callers see
  // finite values only.
  rounded = std::nearbyint(v);
  return true;
}

}  // namespace

SOCmnVariant::Kind SOCmnVariant::kindOf(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: return Kind::Empty;
    case VT_BOOL: return Kind::Bool;
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: return Kind::Signed;
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: return Kind::Unsigned;
    // VT_DATE is held as a real, like VT_R8.
    case VT_R4: case VT_R8: case VT_DATE: return Kind::Real;
    // Every other type code, supported or not, falls here. converted therefore checks
    // isSupportedType before it uses the kind.
    default: return Kind::Text;
  }
}

bool SOCmnVariant::isSupportedType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_BOOL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_UI8: case VT_R4: case VT_R8: case VT_DATE: case VT_BSTR:
      return true;
    default:
      return false;
  }
}

const std::string& SOCmnVariant::Text::str() const {
  static const std::string empty;
  // An empty text is stored as a null pointer, so a shared static empty string is returned for it.
  return text_ ? *text_ : empty;
}

// The value starts as VT_I8. When the target cannot hold it, changeType leaves it as it was.
// fromInteger(VT_I1, 300), for example, returns a VT_I8 holding 300.
SOCmnVariant SOCmnVariant::fromInteger(VARTYPE vt, std::int64_t v) {
  SOCmnVariant result;
  result.vt_ = VT_I8;
  result.int_ = v;
  if (!result.changeType(vt)) result.vt_ = VT_I8;
  return result;
}

SOCmnVariant SOCmnVariant::fromUnsigned(VARTYPE vt, std::uint64_t v) {
  SOCmnVariant result;
  result.vt_ = VT_UI8;
  // The 64 bits are stored unchanged; unsignedValue reads them back the same way.
  result.int_ = static_cast<std::int64_t>(v);
  if (!result.changeType(vt)) result.vt_ = VT_UI8;
  return result;
}

SOCmnVariant SOCmnVariant::fromReal(VARTYPE vt, double v) {
  SOCmnVariant result(v);
  if (!result.changeType(vt)) result.vt_ = VT_R8;
  return result;
}

bool SOCmnVariant::toSigned(std::int64_t& out) const {
  switch (kindOf(vt_)) {
    case Kind::Empty: out = 0; return true;
    case Kind::Bool: out = int_ ? 1 : 0; return true;
    case Kind::Signed: out = int_; return true;
    case Kind::Unsigned:
      // Unsigned values above INT64_MAX have no signed form.
      if (unsignedValue() > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = int_;
      return true;
    case Kind::Real: {
      double rounded = 0;
      // 9.2233720368547758e18 is 2^63, the first value past INT64_MAX. -2^63 itself is accepted.
      if (!roundToInteger(real_, rounded) || rounded < -9.2233720368547758e18 || rounded >= 9.2233720368547758e18)
        return false;
      out = static_cast<std::int64_t>(rounded);
      return true;
    }
    case Kind::Text: {
      // Integer text is tried first so that large values keep every digit. Otherwise the text is
      // read as a real and rounded, so "2.5" gives 2.
      if (socmn::parseInteger(text_.str(), out)) return true;
      double real = 0;
      if (!socmn::parseReal(text_.str(), real)) return false;
      SOCmnVariant tmp(real);
      return tmp.toSigned(out);
    }
  }
  return false;
}

bool SOCmnVariant::toUnsigned(std::uint64_t& out) const {
  switch (kindOf(vt_)) {
    case Kind::Empty: out = 0; return true;
    case Kind::Bool: out = int_ ? 1 : 0; return true;
    case Kind::Signed:
      if (int_ < 0) return false;
      out = static_cast<std::uint64_t>(int_);
      return true;
    case Kind::Unsigned: out = unsignedValue(); return true;
    case Kind::Real: {
      double rounded = 0;
      // 1.8446744073709552e19 is 2^64, so any rounded value below it fits a uint64_t.
      if (!roundToInteger(real_, rounded) || rounded < 0 || rounded >= 1.8446744073709552e19) return false;
      out = static_cast<std::uint64_t>(rounded);
      return true;
    }
    case Kind::Text: {
      if (socmn::parseUnsigned(text_.str(), out)) return true;
      double real = 0;
      if (!socmn::parseReal(text_.str(), real)) return false;
      SOCmnVariant tmp(real);
      return tmp.toUnsigned(out);
    }
  }
  return false;
}

bool SOCmnVariant::toReal(double& out) const {
  switch (kindOf(vt_)) {
    case Kind::Empty: out = 0; return true;
    case Kind::Bool: out = int_ ? 1 : 0; return true;
    case Kind::Signed: out = static_cast<double>(int_); return true;
    case Kind::Unsigned: out = static_cast<double>(unsignedValue()); return true;
    case Kind::Real: out = real_; return true;
    case Kind::Text: return socmn::parseReal(text_.str(), out);
  }
  return false;
}

bool SOCmnVariant::toBool(bool& out) const {
  if (kindOf(vt_) == Kind::Text) {
    // "true" and "false" are matched in any case. Any other text must read as a number, and a
    // non-zero number means true.
    if (socmn::equalsNoCase(text_.str(), "true")) out = true;
    else if (socmn::equalsNoCase(text_.str(), "false")) out = false;
    else {
      double real = 0;
      if (!socmn::parseReal(text_.str(), real) || std::isnan(real)) return false;
      out = real != 0;
    }
    return true;
  }
  double real = 0;
  // NaN has no truth value, so it fails like unreadable text.
  if (!toReal(real) || std::isnan(real)) return false;
  out = real != 0;
  return true;
}

bool SOCmnVariant::changeType(VARTYPE target) {
  bool ok = false;
  SOCmnVariant result = converted(target, &ok);
  // The assignment happens only on success, so a failed change leaves the value untouched.
  if (ok) *this = std::move(result);
  return ok;
}

SOCmnVariant SOCmnVariant::converted(VARTYPE target, bool* ok) const {
  SOCmnVariant result;
  bool done = false;
  if (!isSupportedType(target)) {
    done = false;
  } else if (target == vt_) {
    result = *this;
    done = true;
  } else {
    // vt_ is set before the kind's conversion. On failure, the whole result is replaced by an
    // empty value below.
    result.vt_ = target;
    switch (kindOf(target)) {
      case Kind::Empty: done = true; break;
      case Kind::Bool: {
        bool b = false;
        done = toBool(b);
        result.int_ = b ? 1 : 0;
        break;
      }
      case Kind::Signed: {
        std::int64_t v = 0;
        SignedRange range = signedRange(target);
        // The value is checked against the target's range. For example, 300 fits VT_I8 but fails
        // for VT_I1, whose high end is 127.
        done = toSigned(v) && v >= range.low && v <= range.high;
        result.int_ = v;
        break;
      }
      case Kind::Unsigned: {
        std::uint64_t v = 0;
        done = toUnsigned(v) && v <= unsignedMax(target);
        result.int_ = static_cast<std::int64_t>(v);
        break;
      }
      case Kind::Real: {
        double v = 0;
        done = toReal(v);
        // A finite value beyond the largest float fails, but infinities pass. A value that fits is
        // rounded to float precision and then kept in real_ as a double.
        if (done && target == VT_R4 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
          done = false;
        if (done && target == VT_R4) v = static_cast<float>(v);
        result.real_ = v;
        break;
      }
      case Kind::Text:
        // Every supported kind has a text form, so conversion to text always succeeds.
        result.text_ = toString();
        done = true;
        break;
    }
  }
  if (ok) *ok = done;
  // A failed conversion returns an empty value rather than a partial one.
  if (!done) return SOCmnVariant();
  return result;
}

std::string SOCmnVariant::toString() const {
  switch (kindOf(vt_)) {
    case Kind::Empty: return "";
    case Kind::Bool: return int_ ? "true" : "false";
    case Kind::Signed: return std::to_string(int_);
    case Kind::Unsigned: return std::to_string(unsignedValue());
    // A VT_R4 value is formatted at float precision. 0.1f shows as "0.1" instead of
    // "0.10000000149011612".
    case Kind::Real: return vt_ == VT_R4 ? socmn::formatReal(static_cast<float>(real_)) : socmn::formatReal(real_);
    case Kind::Text: return text_.str();
  }
  return "";
}

bool SOCmnVariant::operator==(const SOCmnVariant& other) const {
  // The types must match exactly, so VT_I4 1 differs from VT_I8 1.
  if (vt_ != other.vt_) return false;
  switch (kindOf(vt_)) {
    case Kind::Empty: return true;
    case Kind::Bool: case Kind::Signed: case Kind::Unsigned: return int_ == other.int_;
    // Two NaNs compare equal here, unlike with the IEEE ==. 0.0 and -0.0 also compare equal.
    case Kind::Real: return real_ == other.real_ || (std::isnan(real_) && std::isnan(other.real_));
    case Kind::Text: return text_.str() == other.text_.str();
  }
  return false;
}

double SOCmnVariant::leadingNumber(std::string_view text) {
  // This skips the full set of C whitespace, including '\v' and '\f'.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\v' || text.front() == '\f'))
    text.remove_prefix(1);
  double value = 0.0;
  // Trailing text is ignored, so "12abc" gives 12. Overflow gives ±infinity and underflow gives 0,
  // from parseRealPrefix.
  if (socmn::parseRealPrefix(text, value) == 0) return 0.0;
  return value;
}
