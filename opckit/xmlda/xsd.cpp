/*
 * Converts between XML Schema text and variant values for the message: it parses and formats
 * xsd:dateTime, maps xsi:type names to VARTYPEs and back, parses typed values, writes values into
 * an XmlWriter, and maps quality words and result codes to their names and texts. parseDateTime
 * feeds parseTypedValue for dates, and formatDateTimeText feeds formatDateTime, formatValue and
 * appendValue. Two thread_local caches, one for the last formatted second and one for double
 * texts, hold state that each thread keeps for itself.
 */
#include "opckit/xmlda/xsd.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <charconv>
#include <cstring>

#include "opckit/xmlda/xml_writer.h"

namespace xmlda {

namespace {

using namespace std::chrono;

// OLE dates count days from 1899-12-30.
constexpr double kOleEpochDaysBeforeUnix = 25569.0;

// Reads exactly `count` decimal digits at `pos`, for example "0042" gives 42; it fails when the
// text is too short or holds a non-digit, and then leaves `out` as it was.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// A resolved name is "namespace|local", split at the last '|'. A name with no namespace counts as
// XML Schema, so a bare "int" is found just as one in kXsdNs is.
std::string_view localName(std::string_view resolved, bool* inXsd) {
  std::size_t bar = resolved.rfind('|');
  std::string_view ns = bar == std::string_view::npos ? std::string_view() : resolved.substr(0, bar);
  *inXsd = ns == kXsdNs || ns.empty();
  return bar == std::string_view::npos ? resolved : resolved.substr(bar + 1);
}

struct TypeEntry {
  std::string_view name;
  VARTYPE vt;
  std::string_view qualified;
};

// The order matters: xsdQualifiedTypeName takes the first entry for a VARTYPE, and "decimal"
// shares VT_R8 with "double". "anyType" maps to VT_EMPTY, which vartypeFromXsiType reports as not
// known.
constexpr std::array<TypeEntry, 15> kTypes{{{"string", VT_BSTR, "xsd:string"},
                                            {"boolean", VT_BOOL, "xsd:boolean"},
                                            {"float", VT_R4, "xsd:float"},
                                            {"double", VT_R8, "xsd:double"},
                                            {"decimal", VT_R8, "xsd:decimal"},
                                            {"long", VT_I8, "xsd:long"},
                                            {"int", VT_I4, "xsd:int"},
                                            {"short", VT_I2, "xsd:short"},
                                            {"byte", VT_I1, "xsd:byte"},
                                            {"unsignedLong", VT_UI8, "xsd:unsignedLong"},
                                            {"unsignedInt", VT_UI4, "xsd:unsignedInt"},
                                            {"unsignedShort", VT_UI2, "xsd:unsignedShort"},
                                            {"unsignedByte", VT_UI1, "xsd:unsignedByte"},
                                            {"dateTime", VT_DATE, "xsd:dateTime"},
                                            {"anyType", VT_EMPTY, "xsd:anyType"}}};

}  // namespace

namespace {
// Writes the low `count` decimal digits right to left, zero-padded, so 7 with count 2 gives "07";
// the value must not be negative, and higher digits are dropped.
void putDigits(char* at, long long value, int count) {
  for (int i = count - 1; i >= 0; --i, value /= 10) at[i] = static_cast<char>('0' + value % 10);
}
}  // namespace

// Gives fixed-width UTC text with seven fraction digits. The template is copied first, so a year
// outside 0..9999 returns it unchanged.
DateTimeText formatDateTimeText(TimePoint t) {
  DateTimeText out;
  std::memcpy(out.text, "0001-01-01T00:00:00.0000000Z", sizeof out.text);
  // Division truncates toward zero, so a time before the epoch gets a negative fraction; ticks -1
  // becomes second -1 with fraction 9999999.
  auto ticks = duration_cast<nanoseconds>(t.time_since_epoch()).count() / 100;  // 100 ns units
  long long seconds = ticks / 10000000;
  long long fraction = ticks % 10000000;
  if (fraction < 0) {
    fraction += 10000000;
    seconds -= 1;
  }
  // Most stamps of a reply fall within one second: the text of the last
  // second formatted is kept per thread.
  thread_local bool haveSecond = false;
  thread_local long long lastSecond = 0;
  thread_local char secondText[19];
  // Only the first 19 characters, up to the seconds, are cached; the '.' and the 'Z' come from the
  // template. An out-of-range year returns before the cache is touched.
  if (!haveSecond || seconds != lastSecond) {
    // Flooring to days makes a time before midnight fall on the previous day, keeping secondOfDay
    // within 0..86399.
    sys_days day{floor<days>(sys_seconds{std::chrono::seconds{seconds}})};
    long long secondOfDay = seconds - duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
    year_month_day ymd{day};
    int year = static_cast<int>(ymd.year());
    if (year < 0 || year > 9999) return out;
    putDigits(&secondText[0], year, 4);
    secondText[4] = '-';
    putDigits(&secondText[5], static_cast<unsigned>(ymd.month()), 2);
    secondText[7] = '-';
    putDigits(&secondText[8], static_cast<unsigned>(ymd.day()), 2);
    secondText[10] = 'T';
    putDigits(&secondText[11], secondOfDay / 3600, 2);
    secondText[13] = ':';
    putDigits(&secondText[14], (secondOfDay / 60) % 60, 2);
    secondText[16] = ':';
    putDigits(&secondText[17], secondOfDay % 60, 2);
    lastSecond = seconds;
    haveSecond = true;
  }
  // Fills characters 0..18 and 20..26, leaving the template's '.' at 19 and 'Z' at 27.
  std::memcpy(out.text, secondText, sizeof secondText);
  putDigits(&out.text[20], fraction, 7);
  return out;
}

std::string formatDateTime(TimePoint t) { return std::string(formatDateTimeText(t).view()); }

// Accepts YYYY-MM-DDThh:mm:ss, an optional fraction, and then an optional 'Z' or ±hh:mm at the
// very end; with no suffix the time is taken as UTC. Only spaces, newlines and tabs are trimmed.
std::optional<TimePoint> parseDateTime(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The `||` chain stops at the size check, so the fixed positions are read only in a text of at
  // least 19 characters.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
      !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
      !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects days such as February 30. Hour 24 and second 60 pass and are added as
  // durations, so 24:00:00 rolls into the next day.
  if (!ymd.ok() || h > 24 || mi > 59 || s > 60) return std::nullopt;
  std::size_t pos = 19;
  long long fraction100ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    // The first fraction digit weighs 1000000 units of 100 ns. ".5" gives 5000000 (500 ms), and
    // digits past the seventh are read but dropped, so ".12345678" gives 1234567.
    long long scale = 1000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 7) fraction100ns += (text[pos] - '0') * scale, scale /= 10;
      ++count;
      ++pos;
    }
    // A '.' with no digit after it is rejected.
    if (count == 0) return std::nullopt;
  }
  long long offsetMinutes = 0;
  if (pos < text.size()) {
    if (text[pos] == 'Z' && pos + 1 == text.size()) {
      ++pos;
    } else if ((text[pos] == '+' || text[pos] == '-') && text.size() == pos + 6 && text[pos + 3] == ':') {
      int oh = 0, om = 0;
      if (!digits(text, pos + 1, 2, oh) || !digits(text, pos + 4, 2, om)) return std::nullopt;
      // The offset is subtracted to reach UTC: "+02:00" gives 120 minutes, so 12:00+02:00 becomes
      // 10:00. Its hours and minutes are not range-checked.
      offsetMinutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
      pos = text.size();
    } else {
      return std::nullopt;
    }
  }
  TimePoint t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{fraction100ns * 100} -
                minutes{offsetMinutes};
  return t;
}

// An empty type is known text. A name matches only in the XML Schema namespace (or none), and an
// unknown name gives VT_EMPTY with known false, as "anyType" does.
VARTYPE vartypeFromXsiType(std::string_view resolvedType, bool* known) {
  bool inXsd = false;
  std::string_view name = localName(resolvedType, &inXsd);
  if (resolvedType.empty()) {
    *known = true;
    return VT_BSTR;  // an untyped value is text
  }
  for (const auto& entry : kTypes) {
    if (inXsd && entry.name == name) {
      *known = entry.vt != VT_EMPTY;
      return entry.vt;
    }
  }
  *known = false;
  return VT_EMPTY;
}

// Drops the four-character "xsd:" prefix, which every qualified name, the fallback included,
// carries.
std::string_view xsdTypeName(VARTYPE vt) { return xsdQualifiedTypeName(vt).substr(4); }

// Skipping "decimal" makes VT_R8 give "xsd:double"; a VARTYPE not in the table is written as a
// string.
std::string_view xsdQualifiedTypeName(VARTYPE vt) {
  for (const auto& entry : kTypes) {
    if (entry.vt == vt && entry.name != "decimal") return entry.qualified;
  }
  return "xsd:string";
}

// On any failure `out` keeps its old value. Strings are taken as they are.
bool parseTypedValue(VARTYPE vt, std::string_view text, SOCmnVariant& out) {
  if (vt == VT_BSTR) {
    out = SOCmnVariant(std::string(text));
    return true;
  }
  if (vt == VT_DATE) {
    auto t = parseDateTime(text);
    if (!t) return false;
    double secondsSinceUnix = duration<double>(t->time_since_epoch()).count();
    // OLE days are Unix seconds / 86400 + 25569, so the Unix epoch gives 25569.0 and noon of the
    // day after gives 25570.5.
    out = SOCmnVariant::fromReal(VT_DATE, secondsSinceUnix / 86400.0 + kOleEpochDaysBeforeUnix);
    return true;
  }
  if (vt == VT_BOOL) {
    // Only spaces are trimmed here, and only "true", "1", "false" and "0" are accepted.
    std::string_view trimmed = text;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
    if (trimmed == "true" || trimmed == "1") out = SOCmnVariant(true);
    else if (trimmed == "false" || trimmed == "0") out = SOCmnVariant(false);
    else return false;
    return true;
  }
  // Numbers: the text must be a number of that type, in range.
  SOCmnVariant parsed;
  // Each number is parsed at the widest width of its kind (double, uint64 or int64), and
  // changeType then narrows it to `vt`. Every other VARTYPE, the signed ones included, goes
  // through the signed path.
  if (vt == VT_R4 || vt == VT_R8) {
    double real = 0;
    if (!socmn::parseReal(text, real)) return false;
    parsed = SOCmnVariant(real);
  } else if (vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8) {
    std::uint64_t value = 0;
    if (!socmn::parseUnsigned(text, value)) return false;
    parsed = SOCmnVariant::fromUnsigned(VT_UI8, value);
  } else {
    std::int64_t value = 0;
    if (!socmn::parseInteger(text, value)) return false;
    parsed = SOCmnVariant::fromInteger(VT_I8, value);
  }
  if (!parsed.changeType(vt)) return false;
  out = parsed;
  return true;
}

std::string formatValue(const SOCmnVariant& value) {
  if (value.vt() == VT_DATE) {
    // The inverse of parseTypedValue's date step: 25570.5 days gives 1.5 * 86400 = 129600 seconds.
    // A non-finite result is written as empty text.
    double seconds = (value.realValue() - kOleEpochDaysBeforeUnix) * 86400.0;
    if (!std::isfinite(seconds)) return "";
    auto since = duration_cast<system_clock::duration>(duration<double>(seconds));
    return formatDateTime(TimePoint(since));
  }
  return value.toString();
}

namespace {

// The shortest text that reads back as `value` (std::to_chars). Reads give
// out the same values again and again (a balance's weight changes a few
// times a second, its clients poll faster, a Read of many items holds many
// values), so the texts of the last values met are kept per thread, found
// by the value's bits.
std::string_view shortestText(double value) {
  // A slot of the cache holds one value's text; size 0 marks a slot not filled yet.
  struct Kept {
    std::uint64_t bits = 0;
    std::uint8_t size = 0;  // 0: nothing kept
    char text[31];
  };
  thread_local std::array<Kept, 512> kept{};
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // The multiply-and-shift leaves the top 9 bits, an index of 0..511. Values that share a slot
  // overwrite each other, and the bit comparison below tells them apart.
  Kept& k = kept[(bits * 0x9E3779B97F4A7C15ull) >> 55];
  // The size test is needed as well as the bit test, because +0.0 has all-zero bits, just as an
  // unfilled slot does.
  if (k.size == 0 || k.bits != bits) {
    auto done = std::to_chars(k.text, k.text + sizeof k.text, value);
    k.bits = bits;
    k.size = static_cast<std::uint8_t>(done.ptr - k.text);
  }
  return {k.text, k.size};
}

}  // namespace

// Finite doubles and signed integers are written without escaping, since their text holds no
// markup characters. Strings are escaped. A non-finite double breaks out of the switch, and every
// other type goes through formatValue, escaped.
void appendValue(XmlWriter& out, const SOCmnVariant& value) {
  char buffer[32];
  switch (value.vt()) {
    case VT_R8:
      if (!std::isfinite(value.realValue())) break;
      out.raw(shortestText(value.realValue()));
      return;
    case VT_I1: case VT_I2: case VT_I4: case VT_I8:
      out.raw(std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, value.intValue()).ptr));
      return;
    case VT_BSTR:
      out.text(value.stringValue());
      return;
    default:
      break;
  }
  out.text(formatValue(value));
}

// The low two bits carry the limit and are masked off. A status not listed falls back to the major
// class selected by OPC_QUALITY_MASK, and 0xC1 gives "good" through the 0xC0 case.
std::string_view qualityFieldName(WORD quality) {
  switch (quality & 0xFC) {
    case 0x00: return "bad";
    case 0x04: return "badConfigurationError";
    case 0x08: return "badNotConnected";
    case 0x0C: return "badDeviceFailure";
    case 0x10: return "badSensorFailure";
    case 0x14: return "badLastKnownValue";
    case 0x18: return "badCommFailure";
    case 0x1C: return "badOutOfService";
    case 0x20: return "badWaitingForInitialData";
    case 0x40: return "uncertain";
    case 0x44: return "uncertainLastUsableValue";
    case 0x50: return "uncertainSensorNotAccurate";
    case 0x54: return "uncertainEUExceeded";
    case 0x58: return "uncertainSubNormal";
    case 0xC0: return "good";
    case 0xD8: return "goodLocalOverride";
    default:
      if ((quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD) return "good";
      if ((quality & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN) return "uncertain";
      return "bad";
  }
}

// Reads only the low two bits: 0x56 & 3 = 2 gives "high".
std::string_view limitFieldName(WORD quality) {
  switch (quality & 0x03) {
    case 1: return "low";
    case 2: return "high";
    case 3: return "constant";
    default: return "none";
  }
}

// S_OK and any unlisted success code give an empty name, meaning no result code; any unlisted
// failure gives "E_FAIL". OPC_E_BADRIGHTS and OPC_E_READONLY share "E_READONLY".
std::string_view resultName(HRESULT hr) {
  switch (hr) {
    case S_OK: return "";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_ACCESSDENIED: return "E_ACCESS_DENIED";
    case E_TIMEDOUT: return "E_TIMEDOUT";
    case OPC_E_BADTYPE: return "E_BADTYPE";
    case OPC_E_BADRIGHTS: return "E_READONLY";
    case OPC_E_READONLY: return "E_READONLY";
    case OPC_E_WRITEONLY: return "E_WRITEONLY";
    case OPC_E_UNKNOWNITEMID: return "E_UNKNOWNITEMNAME";
    case OPC_E_INVALIDITEMID: return "E_INVALIDITEMNAME";
    case OPC_E_INVALIDFILTER: return "E_INVALIDFILTER";
    case OPC_E_UNKNOWNPATH: return "E_UNKNOWNITEMPATH";
    case OPC_E_RANGE: return "E_RANGE";
    case OPC_E_INVALID_PID: return "E_INVALIDPID";
    case OPC_E_NOTSUPPORTED: return "E_NOTSUPPORTED";
    case OPC_S_DATAQUEUEOVERFLOW: return "S_DATAQUEUEOVERFLOW";
    default: return SUCCEEDED(hr) ? "" : "E_FAIL";
  }
}

// Searches the table in order and falls back to the E_FAIL text. The table also holds names that
// resultName never produces, such as "S_CLAMP".
std::string_view resultText(std::string_view name) {
  struct Entry {
    std::string_view name, text;
  };
  static constexpr Entry kTexts[] = {
      {"S_CLAMP", "The value written was accepted but the output was clamped."},
      {"S_DATAQUEUEOVERFLOW",
       "Not every detected change has been returned since the server's buffer reached its limit and had to purge "
       "out the oldest data."},
      {"S_UNSUPPORTEDRATE", "The server does not support the requested rate but will use the closest available rate."},
      {"E_ACCESS_DENIED", "The server denies access (read and/or write) to the specified item."},
      {"E_BADTYPE", "The server cannot convert the data between the specified format and the requested data type."},
      {"E_BUSY", "The server is currently processing another polled refresh for one or more of the subscriptions."},
      {"E_FAIL", "Unspecified error."},
      {"E_INVALIDCONTINUATIONPOINT", "The continuation point is not valid."},
      {"E_INVALIDFILTER", "The filter string is not valid."},
      {"E_INVALIDHOLDTIME", "The hold time is too long (determined by server)."},
      {"E_INVALIDITEMNAME", "The item name does not conform the server's syntax."},
      {"E_INVALIDITEMPATH", "The item path does not conform the server's syntax."},
      {"E_INVALIDPID", "The property id is not valid for the item."},
      {"E_NOSUBSCRIPTION", "An invalid set of subscription handles was passed to the request."},
      {"E_NOTSUPPORTED", "The server does not support writing to the quality and/or timestamp."},
      {"E_OUTOFMEMORY", "Ran out of memory."},
      {"E_RANGE", "The value was out of range."},
      {"E_READONLY", "The value is read only and may not be written to."},
      {"E_SERVERSTATE", "The operation could not complete due to an abnormal server state."},
      {"E_TIMEDOUT", "The operation took too long to complete (determined by server)."},
      {"E_UNKNOWNITEMNAME", "The item name is no longer available in the server address space."},
      {"E_UNKNOWNITEMPATH", "The item path is no longer available in the server address space."},
      {"E_WRITEONLY", "The value is write-only and may not be read from or returned as part of a write response."},
  };
  for (const auto& entry : kTexts) {
    if (entry.name == name) return entry.text;
  }
  return "Unspecified error.";
}

}  // namespace xmlda
