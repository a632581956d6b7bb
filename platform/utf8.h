#pragma once
// UTF-8: encoding of single code points, for every text that is built from
// code points (wide strings, decoded files, escaped JSON); well-formedness
// and its repair; the 8-bit text of the balances and their libraries
// (Windows-1252) as UTF-8.
#include <string>
#include <string_view>

namespace plat {

// Appends `c` in UTF-8; a value that is no character (a surrogate, or above
// U+10FFFF) is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The length of the longest prefix of `bytes` that is well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_valid_prefix(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by one U+FFFD per maximal
// part of a sequence (the usual practice of Unicode decoders), so one stray
// byte never hides the rest of a text.
std::string utf8_repaired(std::string_view bytes);
// The same repair appended to `out`, for text that comes in pieces: unless
// `last`, a sequence cut off at the end of `bytes` is left for the next piece.
// Returns how many bytes of `bytes` it used.
std::size_t append_utf8_repaired(std::string_view bytes, bool last, std::string& out);

// Windows-1252 text as UTF-8 ("\xB0" "C" becomes "°C"). The five bytes the
// code page leaves undefined become the control characters of the same
// value, as the platform's own conversion makes them.
std::string utf8_from_cp1252(std::string_view bytes);
// The other way: UTF-8 text in Windows-1252; a character the code page does
// not have, or an ill-formed sequence, becomes '?'.
std::string cp1252_from_utf8(std::string_view text);

}  // namespace plat
