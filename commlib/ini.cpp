/*
 * Finds one value in an INI file by scanning its lines until the key turns up inside the section.
 * It then reads that value as a number and filters it into a serial speed. ini_apply_baud chains
 * these steps on SRVCOM.INI in the working folder, using the library's section and the key BAUD. A
 * missing file, section or key, or any unlisted value, leaves configured_speed as it was.
 */
#include "commlib/ini.h"

#include <cstdio>

#include "commlib/context.h"

namespace commlib {
namespace {

// fgets reads a longer line in pieces, and each piece is handled as a line of its own.
constexpr int kMaxLine = 249;

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string trimmed(const char* raw) {
  std::string line = raw;
  std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  std::size_t last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> ini_read_value(const std::string& path, const std::string& section,
                                          const std::string& key) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  char raw[kMaxLine + 1];
  bool in_section = false;
  std::optional<std::string> value;
  while (!value && std::fgets(raw, sizeof raw, f)) {
    std::string line = trimmed(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Each '[' line decides membership afresh, so a later section ends the current one. The ']'
      // is never checked, so section ABC also matches [ABCD].
      in_section = starts_with_nocase(line.substr(1), section);
    } else if (!in_section) {
      in_section = starts_with_nocase(line, section);
    } else if (starts_with_nocase(line, key) && line.size() > key.size() && line[key.size()] == '=') {
      value = line.substr(key.size() + 1, kMaxLine);
    }
  }
  std::fclose(f);
  return value;
}

std::optional<long> ini_read_number(const std::string& path, const std::string& section,
                                    const std::string& key) {
  std::optional<std::string> value = ini_read_value(path, section, key);
  if (!value) return std::nullopt;
  std::size_t i = value->find_first_not_of(' ');
  long number = 0;
  // Blanks alone give 0, because i becomes npos. Reading stops at the first non-digit, or after
  // nine digits once the number reaches 100000000.
  for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9' && number < 100000000; ++i) {
    number = number * 10 + ((*value)[i] - '0');
  }
  return number;
}

void ini_apply_baud(Context& ctx) {
  std::optional<long> baud =
      ini_read_number(working_path(ctx, "SRVCOM.INI"), ctx.library.ini_section, "BAUD");
  // "19200x" gives 19200 and is accepted, while 115200 is ignored.
  if (baud && (*baud == 9600 || *baud == 19200 || *baud == 38400 || *baud == 57600)) {
    ctx.settings.configured_speed = static_cast<int>(*baud);
  }
}

}  // namespace commlib
