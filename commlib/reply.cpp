/*
 * Builds command replies in ctx.reply, reading the command's bytes from ctx.command. The echo and
 * error builders replace the whole reply; the others append one field. Each returns the reply's
 * length after its change.
 */
#include "commlib/reply.h"

#include <cstdio>
#include <cstring>

#include "commlib/context.h"

namespace commlib {
namespace {

// Any index past the command's length, or any index when there are no bytes, reads as 0. Scans
// therefore stop as they would at a NUL.
unsigned char command_byte(const Context& ctx, int i) {
  const CommandView& c = ctx.command;
  return (c.bytes && i < c.length) ? static_cast<unsigned char>(c.bytes[i]) : 0;
}

bool ends_key(unsigned char c) { return c == '\r' || c == ';' || c == 0; }

}  // namespace

// For example, "W;S;1.5" stops at ';', so the echo is "W" and the result is 1. A key longer than 4
// characters is cut to its first 4.
int reply_echo(Context& ctx) {
  char echo[4];
  std::size_t n = 0;
  for (; n < sizeof echo; ++n) {
    unsigned char c = command_byte(ctx, static_cast<int>(n));
    if (ends_key(c) || c == ' ') break;
    echo[n] = static_cast<char>(c);
  }
  ctx.reply.set(std::string_view(echo, n));
  return static_cast<int>(n);
}

int reply_add_char(Context& ctx, char c) { return ctx.reply.append(";", std::string_view(&c, 1)); }

// The count stops at the first NUL or at max, whichever comes first.
int reply_add_text(Context& ctx, std::string_view text, std::size_t max) {
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] != '\0') ++n;
  return ctx.reply.append_text_field(text.substr(0, n));
}

// More digits than the kept reply holds would be cut anyway.
int reply_add_hex(Context& ctx, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char text[KeptReply::kCapacity];
  std::size_t n = 0;
  text[n++] = ';';
  // Pairs are added only while both digits fit. With the leading ';', at most (capacity - 1) / 2
  // bytes are printed.
  for (std::size_t i = 0; i < count && n + 2 <= sizeof text; ++i) {
    text[n++] = kDigits[bytes[i] >> 4];
    text[n++] = kDigits[bytes[i] & 0x0F];
  }
  return ctx.reply.append(std::string_view(text, n));
}

int reply_add_decimal(Context& ctx, long long value) {
  char text[24];
  std::snprintf(text, sizeof text, ";%lld", value);
  return ctx.reply.append(text);
}

int reply_add_number(Context& ctx, const BalanceNumber& number, int decimals) {
  char text[10];
  number_to_text(text, sizeof text, number, true, true, decimals, 0, 0);
  return ctx.reply.append(";", text);
}

int reply_add_raw(Context& ctx, std::string_view bytes) { return ctx.reply.append(bytes); }

// For example, class 'F', code 'W', command "SI;D" and number 2: the second byte ';' ends the key,
// so n stays 1 and the reply is "EF;W;S;2". For "W " the blank is trimmed, leaving "EF;W;W".
int reply_error(Context& ctx, char class_letter, char code_letter, bool with_command, long number) {
  char text[32] = {'E', class_letter, ';', code_letter};
  int length = 4;
  if (with_command) {
    text[length++] = ';';
    // The first character always (a command has at least its CR), the second
    // unless it ends the key.
    int n = command_byte(ctx, 0) == 0 ? 0 : 1;
    if (n == 1 && !ends_key(command_byte(ctx, 1))) n = 2;
    while (n > 0 && command_byte(ctx, n - 1) == ' ') --n;
    for (int i = 0; i < n; ++i) text[length++] = static_cast<char>(command_byte(ctx, i));
  }
  // A number of 0 adds nothing.
  if (number != 0)
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ";%ld", number);
  ctx.reply.set(std::string_view(text, static_cast<std::size_t>(length)));
  return ctx.reply.length();
}

int reply_wrong_argument(Context& ctx, int field) { return reply_error(ctx, 'F', 'W', true, field); }

}  // namespace commlib
