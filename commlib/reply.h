#pragma once
// Reply operations: every command handler builds its reply in the context's
// kept reply with these. Each appends at the current end, is bounded by the
// kept reply's capacity, and returns the new length.
//
// Reply string: the echo of the key, fields each after ';', then (for most
// commands) CR. Error replies: "E", class letter, ';', code letter, then
// optionally ';' and the command's first one or two characters, then
// optionally ';' and a number (only when it is not 0). Class 'D' marks a
// fault of the device or connection, 'F' one of the command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commlib/number_format.h"

namespace commlib {

struct Context;

// Starts the reply with the echo: the command's first characters up to CR,
// ';', blank or NUL, at most 4.
int reply_echo(Context& ctx);
int reply_add_char(Context& ctx, char c);
// ';' and at most `max` characters of `text` (stopping at NUL), then the
// trailing blanks of the added text are removed.
int reply_add_text(Context& ctx, std::string_view text, std::size_t max);
// ';' and each byte as two upper-case hexadecimal digits.
int reply_add_hex(Context& ctx, const std::uint8_t* bytes, std::size_t count);
int reply_add_decimal(Context& ctx, long long value);
// ';' and the number with `decimals` decimals (width 10, point, left-aligned).
int reply_add_number(Context& ctx, const BalanceNumber& number, int decimals);
// Appends bytes as they are (CR at the end of a reply, a raw frame).
int reply_add_raw(Context& ctx, std::string_view bytes);
// Overwrites the reply with an error reply.
int reply_error(Context& ctx, char class_letter, char code_letter, bool with_command, long number = 0);
// EF;W;<c>;n for field n.
int reply_wrong_argument(Context& ctx, int field);

}  // namespace commlib
