#pragma once
// UTF-8 encoding of single code points, for every text that is built from
// code points (wide strings, decoded files, escaped JSON).
#include <string>

namespace plat {

// Appends `c` in UTF-8; a value that is no character (a surrogate, or above
// U+10FFFF) is appended as U+FFFD.
void append_utf8(std::string& out, char32_t c);

}  // namespace plat
