#pragma once
// "SRVCOM.INI": the optional file in the working folder whose key BAUD in the
// library's section overrides the configured speed.
#include <optional>
#include <string>

namespace commlib {

struct Context;

// The value of `key` in `section` of the INI file at `path`: lines of at most
// 249 characters; leading blanks and tabs skipped; ';' starts a comment;
// trailing blanks, tabs, CR and LF cut. "[name" enters the section when the
// text after '[' begins with the section name (without regard to case);
// outside the section any other line that begins with the section name also
// enters it. In the section the first line that begins with the key
// (without regard to case) immediately followed by '=' gives the rest of the
// line, cut to 249 characters. None for a missing file, section or key.
std::optional<std::string> ini_read_value(const std::string& path, const std::string& section,
                                          const std::string& key);
// The value's leading decimal digits (after blanks); no digits give 0.
std::optional<long> ini_read_number(const std::string& path, const std::string& section,
                                    const std::string& key);
// BAUD of 9600, 19200, 38400 or 57600 becomes the configured speed; anything
// else changes nothing.
void ini_apply_baud(Context& ctx);

}  // namespace commlib
