#include "commlib/reply.h"

#include <cstdio>
#include <cstring>

#include "commlib/context.h"

namespace commlib {
namespace {

unsigned char command_byte(const Context& ctx, int i) {
  const CommandView& c = ctx.command;
  return (c.bytes && i < c.length) ? static_cast<unsigned char>(c.bytes[i]) : 0;
}

bool ends_key(unsigned char c) { return c == '\r' || c == ';' || c == 0; }

}  // namespace

int reply_echo(Context& ctx) {
  ctx.reply.set({});
  for (int i = 0; i < 4; ++i) {
    unsigned char c = command_byte(ctx, i);
    if (ends_key(c) || c == ' ') break;
    ctx.reply.append_char(static_cast<char>(c));
  }
  return ctx.reply.length();
}

int reply_add_char(Context& ctx, char c) {
  ctx.reply.append_char(';');
  return ctx.reply.append_char(c);
}

int reply_add_text(Context& ctx, std::string_view text, std::size_t max) {
  int start = ctx.reply.append_char(';');
  std::size_t n = 0;
  while (n < text.size() && n < max && text[n] != '\0') ++n;
  ctx.reply.append(text.substr(0, n));
  return ctx.reply.trim_trailing_blanks(start);
}

int reply_add_hex(Context& ctx, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  ctx.reply.append_char(';');
  for (std::size_t i = 0; i < count; ++i) {
    ctx.reply.append_char(kDigits[bytes[i] >> 4]);
    ctx.reply.append_char(kDigits[bytes[i] & 0x0F]);
  }
  return ctx.reply.length();
}

int reply_add_decimal(Context& ctx, long long value) {
  char text[24];
  std::snprintf(text, sizeof text, ";%lld", value);
  return ctx.reply.append(text);
}

int reply_add_number(Context& ctx, const BalanceNumber& number, int decimals) {
  char text[10];
  number_to_text(text, sizeof text, number, true, true, decimals, 0, 0);
  ctx.reply.append_char(';');
  return ctx.reply.append(text);
}

int reply_add_raw(Context& ctx, std::string_view bytes) { return ctx.reply.append(bytes); }

int reply_error(Context& ctx, char class_letter, char code_letter, bool with_command, long number) {
  const char head[] = {'E', class_letter, ';', code_letter};
  ctx.reply.set(std::string_view(head, sizeof head));
  if (with_command) {
    ctx.reply.append_char(';');
    // The first character always (a command has at least its CR), the second
    // unless it ends the key.
    int n = command_byte(ctx, 0) == 0 ? 0 : 1;
    if (n == 1 && !ends_key(command_byte(ctx, 1))) n = 2;
    while (n > 0 && command_byte(ctx, n - 1) == ' ') --n;
    ctx.reply.append(std::string_view(ctx.command.bytes ? ctx.command.bytes : "", static_cast<std::size_t>(n)));
  }
  if (number != 0) reply_add_decimal(ctx, number);
  return ctx.reply.length();
}

int reply_wrong_argument(Context& ctx, int field) { return reply_error(ctx, 'F', 'W', true, field); }

}  // namespace commlib
