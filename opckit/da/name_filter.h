#pragma once
// Element name filters in the OPC form: '*' any text, '?' one character,
// '#' one digit, "[abc]" / "[a-z]" one of, "[!abc]" none of.
#include <string_view>

namespace sodas {
// True when `text` matches `pattern`; `valid` false for a malformed pattern.
bool matchPattern(std::string_view text, std::string_view pattern, bool* valid = nullptr);
}  // namespace sodas
