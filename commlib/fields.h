#pragma once
// The command being run and its fields.
//
// A command is the caller's bytes followed by CR (and a NUL behind it). Its
// first two characters are the key, turned to upper case before dispatch; the
// rest is case-sensitive. Field n (n >= 1) is the text after the n-th ';'
// and ends at the next ';', CR or NUL; field 0 is the start. Every reader is
// bounded by the command's length. A reader that fails writes its error
// reply (EF;- missing, EF;W;<c>;n wrong) and returns its failure value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commlib/number_format.h"

namespace commlib {

struct Context;

// Makes `bytes` (`length` bytes ending with CR, NUL behind) the current
// command and turns its first two characters to upper case.
void command_begin(Context& ctx, char* bytes, int length);
// True when the current command's key is `key`: a one-letter key must be
// followed by CR or ';' ("W", "T"), a two-letter key matches the first two
// characters ("SI").
bool command_key_is(const Context& ctx, std::string_view key);

// Offset of the start of field n, or -1 when n < 0 or the command has fewer
// than n separators. Separators inside double quotes do not count; inside
// quotes a backslash protects the next character.
int find_field(const Context& ctx, int n);
// Field n as a signed decimal (blanks, sign, digits); a missing field is 0.
long arg_number(Context& ctx, int n);
// Field n as a signed decimal; a missing field gives -2, an empty one -3,
// both with EF;-;<c>.
long arg_int(Context& ctx, int n);
// The first non-blank character of field n, in upper case, looked up in
// `set`: its 1-based position, or the letter itself with `want_letter`. Not
// in the set: EF;W;<c>;n and -1. Missing or empty field: EF;-;<c> and 0.
int arg_letter(Context& ctx, std::string_view set, int n, bool want_letter = false);
// Field n as text of at most `max` characters (blanks skipped; a quoted text
// ends at the next unescaped quote, with the flavour's escapes). Missing: "".
std::string arg_string(Context& ctx, int n, std::size_t max);
// Pairs of hexadecimal digits into bytes, at most `max`, up to the first pair
// that is not hexadecimal. Returns the count.
std::size_t arg_hex_bytes(std::uint8_t* dest, std::size_t max, std::string_view text);
// Field n as a balance number. Returns 1 converted; 0 missing (Qtavlink: the
// number 0 and 1 instead; Tlqlink: no number); -1 does not convert (EF;W;<c>;n).
int arg_number_binary(Context& ctx, BalanceNumber& dest, int n);
// The bytes of field n as a UTF-16 text up to its two-byte NUL (bounded by the
// command), at most size-1 bytes, then a NUL byte. Returns the byte count.
int arg_wide_text(Context& ctx, char* dest, int n, int size);

// The rest of the command from offset `at` (up to its end).
std::string_view command_rest(const Context& ctx, int at);

}  // namespace commlib
