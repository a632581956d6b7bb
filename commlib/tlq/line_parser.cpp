/*
 * Parses one TLQ print line into the weight and status records and classifies the reading.
 * tlq_parse_line clears both records, takes an optional six-character label for the value kind,
 * then a sign. A digit sends the cursor through parse_value (number, decimals, unit field);
 * anything else goes through parse_status (ERR or E error numbers and the L, H, C and c marks).
 * Only a line whose cursor stops at a line-end position on CR LF keeps its weight or mark, which
 * write_weight or write_mark then sets. The caller's last_unit is read and updated through
 * tlq_unit_lookup.
 */
#include "commlib/tlq/line_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "commlib/number_format.h"

namespace tlq {

namespace {

constexpr std::size_t kLabelLength = 6;
constexpr std::uint8_t kNoUnit = 255;

enum class Sign { None, Plus, Minus };

// Marks of a status line.
enum class Mark : char { None = 0, Error = 'E', High = 'H', Low = 'L', Tare = 'T', Adjust = 'C' };

// The characters of one line with a read position; past the end reads NUL.
struct Cursor {
  std::string_view line;
  std::size_t pos = 0;

  // Reading NUL past the end lets the skip loops and digit tests stop at the line's end without
  // their own bounds checks.
  char at(std::size_t i) const { return i < line.size() ? line[i] : '\0'; }
  char peek() const { return at(pos); }
  bool is_digit() const { return peek() >= '0' && peek() <= '9'; }
  void skip_blanks() {
    while (peek() == ' ') ++pos;
  }
  void skip_blanks_and_points() {
    while (peek() == ' ' || peek() == '.') ++pos;
  }
  // The decimal number at the position, read as the C locale reads it; the
  // position moves behind it. 0 when there is none.
  double read_number() {
    double value = 0;
    // The clamp keeps the start inside the line; an empty range fails and returns 0 without moving
    // the position.
    const char* first = line.data() + std::min(pos, line.size());
    auto [end, ec] = std::from_chars(first, line.data() + line.size(), value, std::chars_format::general);
    // On an out-of-range text from_chars leaves value at 0 but still reports where the number
    // ends, so the position moves past it.
    if (ec != std::errc{} && ec != std::errc::result_out_of_range) return 0;
    pos += static_cast<std::size_t>(end - first);
    return value;
  }
  // Where a line may end: CR LF at 13 or 14 (short line), 19 or 20 (labelled).
  bool at_line_end_position() const { return pos == 13 || pos == 14 || pos == 19 || pos == 20; }
};

Sign sign_of(char c) {
  if (c == '+') return Sign::Plus;
  if (c == '-') return Sign::Minus;
  return Sign::None;
}

bool is_sign(char c) { return c == '+' || c == '-' || c == ' '; }

int value_kind_of(std::string_view label) {
  switch (label.empty() ? '\0' : label[0]) {
    case 'B': return 3;
    case 'N':
      if (label.size() > 1 && label[1] == '1') return 6;
      if (label.size() > 1 && label[1] == '2') return 7;
      return 5;
    case 'T': return 8;
    default: return 0;
  }
}

// Everything one line yields before it is written into the records.
struct ParsedLine {
  bool weight = true;
  Sign sign = Sign::None;
  int kind = 0;
  double value = 0;
  int decimals = 0;
  int unit = 0;
  bool stable = false;
  Mark mark = Mark::None;
  double error_number = 0;
};

// Decimals: the characters between the first '.' after `start` and `end`.
int count_decimals(std::string_view line, std::size_t start, std::size_t end) {
  // Example: the number "12.345" starting at 3 and ending at 9 has its point at 5, giving 9 - 5 -
  // 1 = 3 decimals.
  std::size_t point = line.find('.', start);
  if (point == std::string_view::npos || point >= end) return 0;
  return static_cast<int>(end - point - 1);
}

void parse_value(Cursor& c, ParsedLine& p, std::uint8_t& last_unit) {
  std::size_t start = c.pos;
  p.value = c.read_number();
  if (p.sign == Sign::Minus) p.value = -p.value;
  p.decimals = count_decimals(c.line, start, c.pos);
  // A number not followed by a blank, such as "12.3kg", is not a weight.
  if (c.peek() != ' ') p.weight = false;
  c.skip_blanks();
  if (!p.weight) return;
  // The blanks of an unstable value run on to the CR. Stepping back puts the position where the
  // three-character unit field starts, so the blank unit is looked up too; for example 14 steps
  // back to 11.
  if (c.pos == 14 || c.pos == 20) c.pos -= 3;
  if (c.pos == 13 || c.pos == 19) c.pos -= 2;
  std::string_view field = c.line.substr(std::min(c.pos, c.line.size()), 3);
  int unit = tlq_unit_lookup(field, p.stable, last_unit);
  if (unit == kNoUnit) {
    p.weight = false;
    return;
  }
  p.unit = unit;
  // A unit field whose third character is already the CR moves only two, so the position stays on
  // the CR.
  c.pos += c.at(c.pos + 2) == '\r' ? 2 : 3;
}

void parse_status(Cursor& c, ParsedLine& p) {
  p.weight = false;
  c.skip_blanks_and_points();
  // "ERR" counts as an error only when the number after it starts with 0, 1 or 2.
  if (c.line.substr(std::min(c.pos, c.line.size())).starts_with("ERR")) {
    c.pos += 3;
    c.skip_blanks();
    if (c.peek() >= '0' && c.peek() <= '2') {
      p.error_number = c.read_number();
      p.mark = Mark::Error;
    }
  }
  if (c.peek() == 'E') {
    ++c.pos;
    c.skip_blanks_and_points();
    if (c.is_digit()) {
      p.error_number = c.read_number();
      p.mark = Mark::Error;
    }
  }
  char m = c.peek();
  if (m == 'L' || m == 'H' || m == 'C' || m == 'c') {
    // Uppercase 'C' casts to Mark::Adjust too, since that is its character.
    p.mark = m == 'c' ? Mark::Adjust : static_cast<Mark>(m);
    ++c.pos;
  }
  // Being at a line-end position here replaces any earlier mark with the tare mark.
  if (c.at_line_end_position()) p.mark = Mark::Tare;
  c.skip_blanks_and_points();
}

// Example: 42 gives 0x42.
std::uint8_t bcd(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10)); }

void write_weight(const ParsedLine& p, commlib::WeightRecord& weight, commlib::StatusRecord& status) {
  weight.set_value(commlib::number_from_double(p.value));
  // Decimals go in the high nibble, capped at 15: 3 decimals give 0x30.
  weight.bytes[5] = static_cast<std::uint8_t>(std::min(p.decimals, 15) << 4);
  weight.bytes[6] = static_cast<std::uint8_t>(p.unit & 0x1F);
  if (p.sign == Sign::Plus) weight.bytes[6] |= 0x40;
  if (p.sign == Sign::Minus) weight.bytes[6] |= 0x80;
  weight.bytes[7] = static_cast<std::uint8_t>((p.stable ? 0x40 : 0) | (p.kind & 0x0F));
  if (p.stable) {
    status.bytes[3] |= 0x08;
    status.bytes[4] |= 0x20;
  }
}

void write_mark(const ParsedLine& p, commlib::StatusRecord& status) {
  switch (p.mark) {
    case Mark::Adjust:
      status.bytes[3] |= 0x40;
      status.bytes[2] |= 0x08;
      break;
    case Mark::Error: {
      double whole = std::trunc(p.error_number);
      // The guard keeps the cast in range; a non-finite, negative or huge error number counts as
      // 0.
      int number = std::isfinite(whole) && whole >= 0 && whole < 1e9 ? static_cast<int>(whole) : 0;
      status.bytes[1] |= number >= 100 ? 0x01 : 0x04;
      // Example: 310 sets byte 1 to 0x01 (at least 100), and 310 % 256 = 54 gives byte 0 the value
      // 0x54.
      status.bytes[0] = bcd(number % 256 % 100);
      status.bytes[2] |= 0x10;
      break;
    }
    case Mark::High: status.bytes[3] |= 0x02; break;
    case Mark::Low: status.bytes[3] |= 0x04; break;
    case Mark::Tare: status.bytes[3] |= 0x40; break;
    case Mark::None: break;
  }
}

}  // namespace

int tlq_unit_lookup(std::string_view field, bool& stable, std::uint8_t& last_unit) {
  for (int index = 0; index < commlib::kUnitCount; ++index) {
    if (field != commlib::unit_name_padded(index)) continue;
    if (index == 0) {
      stable = false;
      return last_unit;
    }
    stable = true;
    last_unit = static_cast<std::uint8_t>(index);
    return index;
  }
  return kNoUnit;
}

int tlq_parse_line(commlib::StatusRecord& status, commlib::WeightRecord& weight, std::string_view line,
                   std::uint8_t& last_unit) {
  // Records start this way for every line, so a line without a weight still leaves the value bytes
  // at 0xFF.
  weight.bytes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
  status.bytes = {};
  status.bytes[2] = 0x81;
  Cursor c{line.substr(0, kLabelledLine)};
  ParsedLine p;

  // A sign or blank in column 0 marks a short line without a label.
  if (is_sign(c.peek())) {
    p.sign = sign_of(c.peek());
    ++c.pos;
  } else {
    p.kind = value_kind_of(c.line.substr(0, kLabelLength));
    c.pos = kLabelLength;
    if (is_sign(c.peek())) {
      p.sign = sign_of(c.peek());
      ++c.pos;
    } else {
      p.weight = false;
    }
  }
  c.skip_blanks();
  if (c.is_digit()) {
    parse_value(c, p, last_unit);
  } else {
    parse_status(c, p);
  }

  // Without CR LF at a line-end position, both the weight and the mark are dropped.
  if (!(c.at_line_end_position() && c.peek() == '\r' && c.at(c.pos + 1) == '\n')) {
    p.weight = false;
    p.mark = Mark::None;
  }
  if (p.weight) {
    write_weight(p, weight, status);
    return kParsedLine;
  }
  if (p.mark != Mark::None) {
    write_mark(p, status);
    return kParsedLine;
  }
  // A line whose cursor stopped at a line-end position, but without CR LF there or with nothing
  // usable, is malformed; any other is unreadable.
  return c.at_line_end_position() ? kMalformedLine : kUnreadableLine;
}

int tlq_classify(const commlib::WeightRecord& weight, const commlib::StatusRecord& status, int mode) {
  // The checks run in order, so an error wins over overload, and overload over underload, before
  // readiness and stability are tested.
  if (status.error_present()) return kReadingError;
  if (status.overload()) return kReadingOverload;
  if (status.underload()) return kReadingUnderload;
  if (!status.ready() || status.not_ready() || commlib::number_is_none(weight.value())) return kReadingRefused;
  if (mode == kModeStable && !status.stable_for_mode2()) return kReadingUnstable;
  return kReadingValid;
}

}  // namespace tlq
