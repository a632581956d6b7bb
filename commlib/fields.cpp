/*
 * Reads the fields of the current command held in ctx.command, which command_begin must set before
 * any reader runs. Every byte is read through byte_at, which returns 0 outside the buffer, so each
 * loop stops there as if at a NUL. field_start finds where a field begins, and parse_decimal,
 * arg_string and unescape decode it. A reader that fails writes its error reply through
 * reply_error or reply_wrong_argument and then returns its failure value.
 */
#include "commlib/fields.h"

#include <climits>

#include "commlib/context.h"
#include "commlib/reply.h"

namespace commlib {
namespace {

// A missing command or an offset outside 0..length-1 yields 0. Every loop treats 0 as an end, so
// no reader runs past the buffer.
unsigned char byte_at(const Context& ctx, int i) {
  const CommandView& c = ctx.command;
  return (c.bytes && i >= 0 && i < c.length) ? static_cast<unsigned char>(c.bytes[i]) : 0;
}

bool is_field_end(unsigned char c) { return c == ';' || c == '\r' || c == 0; }

char ascii_upper(unsigned char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Start of field n, counting separators with or without regard to quotes.
int field_start(const Context& ctx, int n, bool quotes) {
  if (n < 0 || !ctx.command.bytes) return -1;
  if (n == 0) return 0;
  int found = 0;
  bool quoted = false;
  for (int i = 0; i < ctx.command.length; ++i) {
    unsigned char c = byte_at(ctx, i);
    if (c == 0) break;
    // Inside quotes a backslash skips the next byte, so it neither toggles quoting nor counts as a
    // separator. For AB;"x\"y;z";5, the quote-aware search puts field 2 at offset 12, but the
    // plain search stops at the ';' inside the quotes, offset 9.
    if (quotes && quoted && c == '\\') {
      ++i;
    } else if (quotes && c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted && ++found == n) {
      return i + 1;
    }
  }
  return -1;
}

int skip_blanks(const Context& ctx, int i) {
  while (byte_at(ctx, i) == ' ') ++i;
  return i;
}

// A signed decimal from offset i (blanks, sign, digits), saturated to int range.
long parse_decimal(const Context& ctx, int i) {
  i = skip_blanks(ctx, i);
  bool negative = byte_at(ctx, i) == '-';
  if (negative || byte_at(ctx, i) == '+') ++i;
  long long value = 0;
  for (unsigned char c = byte_at(ctx, i); c >= '0' && c <= '9'; c = byte_at(ctx, ++i)) {
    // Digits keep being consumed but stop adding once the value passes INT_MAX, so the long long
    // cannot overflow. "99999999999" gives INT_MAX and "-99999999999" gives -INT_MAX.
    if (value <= INT_MAX) value = value * 10 + (c - '0');
  }
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<long>(negative ? -value : value);
}

// One escape after a backslash inside quotes; returns the characters used.
int unescape(const Context& ctx, int i, std::string& out) {
  unsigned char next = byte_at(ctx, i + 1);
  // Qtavlink decodes \n, \r and \xHH: \x41 gives 4*16+1=65 and uses 4 bytes, while \x with a
  // non-hex digit gives 'x' and uses 2. Tlqlink, and any other letter, keeps the next byte as it
  // is.
  if (ctx.flavour() == Flavour::Qtav) {
    if (next == 'n') return out += '\n', 2;
    if (next == 'r') return out += '\r', 2;
    if (next == 'x') {
      int hi = hex_value(byte_at(ctx, i + 2)), lo = hex_value(byte_at(ctx, i + 3));
      if (hi >= 0 && lo >= 0) return out += static_cast<char>(hi * 16 + lo), 4;
      return out += 'x', 2;
    }
  }
  out += static_cast<char>(next);
  return 2;
}

}  // namespace

void command_begin(Context& ctx, char* bytes, int length) {
  ctx.command = CommandView{bytes, length};
  // Only the two key bytes are changed, in the caller's buffer, so that buffer must be writable.
  // The rest of the command keeps its case.
  for (int i = 0; i < 2 && i < length; ++i) bytes[i] = ascii_upper(static_cast<unsigned char>(bytes[i]));
}

bool command_key_is(const Context& ctx, std::string_view key) {
  // A one-letter key must be followed by CR or ';', so "W" does not match "WX". Longer keys
  // compare only a prefix.
  if (key.size() == 1) {
    unsigned char next = byte_at(ctx, 1);
    return byte_at(ctx, 0) == static_cast<unsigned char>(key[0]) && (next == '\r' || next == ';');
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (byte_at(ctx, static_cast<int>(i)) != static_cast<unsigned char>(key[i])) return false;
  }
  return true;
}

std::string_view command_rest(const Context& ctx, int at) {
  const CommandView& c = ctx.command;
  // The view runs to the end of the command, including the trailing CR.
  if (!c.bytes || at < 0 || at >= c.length) return {};
  return {c.bytes + at, static_cast<std::size_t>(c.length - at)};
}

int find_field(const Context& ctx, int n) { return field_start(ctx, n, true); }

long arg_number(Context& ctx, int n) {
  int start = find_field(ctx, n);
  return start < 0 ? 0 : parse_decimal(ctx, start);
}

long arg_int(Context& ctx, int n) {
  // This search ignores quotes, unlike find_field, so a ';' inside quotes counts as a separator
  // here.
  int start = field_start(ctx, n, false);
  if (start < 0) return reply_error(ctx, 'F', '-', true), -2;
  if (is_field_end(byte_at(ctx, start))) return reply_error(ctx, 'F', '-', true), -3;
  return parse_decimal(ctx, start);
}

int arg_letter(Context& ctx, std::string_view set, int n, bool want_letter) {
  int start = field_start(ctx, n, false);
  unsigned char c = start < 0 ? 0 : byte_at(ctx, skip_blanks(ctx, start));
  if (is_field_end(c)) return reply_error(ctx, 'F', '-', true), 0;
  char letter = ascii_upper(c);
  std::size_t pos = set.find(letter);
  // With set "ABC" and field " b", the result is 2, or 'B' when want_letter is set.
  if (pos == std::string_view::npos) return reply_wrong_argument(ctx, n), -1;
  return want_letter ? letter : static_cast<int>(pos) + 1;
}

std::string arg_string(Context& ctx, int n, std::size_t max) {
  std::string out;
  int start = find_field(ctx, n);
  if (start < 0) return out;
  int i = skip_blanks(ctx, start);
  // Unquoted text is taken raw up to ';', CR or NUL, with no escapes, and cut at max characters.
  if (byte_at(ctx, i) != '"') {
    for (unsigned char c = byte_at(ctx, i); !is_field_end(c) && out.size() < max; c = byte_at(ctx, ++i)) {
      out += static_cast<char>(c);
    }
    return out;
  }
  ++i;
  while (out.size() < max) {
    unsigned char c = byte_at(ctx, i);
    // An unterminated quote runs on to the CR.
    if (c == '"' || c == '\r' || c == 0) break;
    if (c == '\\') {
      // A backslash just before the terminating NUL ends the text rather than copying the NUL.
      if (byte_at(ctx, i + 1) == 0) break;
      i += unescape(ctx, i, out);
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  return out;
}

std::size_t arg_hex_bytes(std::uint8_t* dest, std::size_t max, std::string_view text) {
  std::size_t count = 0;
  // Stops at an odd trailing digit or at the first non-hex pair. For "0A1G" only 0x0A is written
  // and the count is 1.
  for (std::size_t i = 0; count < max && i + 1 < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) break;
    dest[count++] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return count;
}

int arg_number_binary(Context& ctx, BalanceNumber& dest, int n) {
  int start = find_field(ctx, n);
  if (start < 0) {
    // A missing field gives Tlqlink kNoNumber and 0, and gives Qtavlink a default number and 1.
    if (ctx.flavour() == Flavour::Tlq) return dest = kNoNumber, 0;
    return dest = BalanceNumber{}, 1;
  }
  // text_to_number receives everything from the field start to the end of the command.
  if (text_to_number(dest, command_rest(ctx, start)) < 0) return reply_wrong_argument(ctx, n), -1;
  return 1;
}

int arg_wide_text(Context& ctx, char* dest, int n, int size) {
  if (size < 1) return 0;
  int count = 0;
  int start = find_field(ctx, n);
  // The caller's bytes end before the CR the library appended.
  int end = ctx.command.length - 1;
  // Copies byte pairs until a 0x00 0x00 pair at an even offset from the field start, the end of
  // the command, or size-1 bytes. A missing field (start -1) copies nothing. With size 5, at most
  // 4 bytes are copied.
  for (int i = start; start >= 0 && i < end && count < size - 1; i += 2) {
    if (byte_at(ctx, i) == 0 && byte_at(ctx, i + 1) == 0) break;
    dest[count++] = static_cast<char>(byte_at(ctx, i));
    if (count < size - 1 && i + 1 < end) dest[count++] = static_cast<char>(byte_at(ctx, i + 1));
  }
  // The terminator always fits because count never exceeds size-1.
  dest[count] = '\0';
  return count;
}

}  // namespace commlib
