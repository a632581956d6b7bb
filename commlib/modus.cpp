/*
 * Turns the parameter string into settings. parse_modus cuts a bounded copy into tokens and keeps
 * each switch token's key as pending. It hands the next plain token to apply_switch, which checks
 * the value's length or form for that key before it writes ctx.settings. Host and port values go
 * through set_tcp_host and set_tcp_port, which validate and store them. The INI speed is applied
 * after the loop in every case, also when a bad value stopped it.
 */
#include "commlib/modus.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "commlib/context.h"
#include "commlib/ini.h"

namespace commlib {
namespace {

constexpr std::size_t kMaxHostName = 253;

// Any run of blanks, commas, tabs, CR and LF separates tokens, so "/b,,19200" gives the two tokens
// "/b" and "19200"; leading and trailing separators give no empty tokens.
std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    i = text.find_first_not_of(" ,\t\n\r", i);
    if (i == std::string_view::npos) break;
    // find_first_of gives npos for the last token; the min turns that into the end of the text.
    std::size_t end = std::min(text.find_first_of(" ,\t\n\r", i), text.size());
    tokens.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return tokens;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_switch(const std::string& token) { return token.size() >= 2 && (token[0] == '/' || token[0] == '-'); }

// Only called for switch tokens, so token[1] exists. A digit stays as it is: "/0" gives the key
// "0", and "/r5" gives "R" because 5 is not a letter, and the 5 is not taken as its value either.
std::string switch_key(const std::string& token) {
  std::string key(1, upper(token[1]));
  if (token.size() >= 3 && is_letter(token[2])) key += upper(token[2]);
  return key;
}

// Reads digits up to the first other character ("19200x" gives 19200, "x1" gives 0) and stops
// adding digits once the value reaches 100000000, which keeps it inside int.
int leading_decimal(const std::string& value) {
  int n = 0;
  for (std::size_t i = 0; i < value.size() && value[i] >= '0' && value[i] <= '9' && n < 100000000; ++i) {
    n = n * 10 + (value[i] - '0');
  }
  return n;
}

bool length_in(const std::string& value, std::size_t low, std::size_t high) {
  return value.size() >= low && value.size() <= high;
}

// Needs exactly four dot-separated parts of one to three digits, each at most 255; an empty part
// from a leading, trailing or doubled dot fails. The loop runs to i == size so that the part after
// the last dot is checked too.
bool is_dotted_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = std::min(text.find('.', i), text.size());
    std::string_view part = text.substr(i, end - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// Labels between dots are 1 to 63 letters, digits or hyphens, not starting or ending with a
// hyphen; all-digit labels pass, so a text that fails is_dotted_ipv4 can still be accepted here.
bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostName) return false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t end = std::min(text.find('.', i), text.size());
    std::string_view label = text.substr(i, end - i);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
    }
    i = end + 1;
  }
  return true;
}

// Applies one switch value; false for a bad value.
bool apply_switch(Context& ctx, const std::string& key, const std::string& value) {
  Settings& s = ctx.settings;
  // Each line assigns only when the length check passes, through the comma in "(assign, true)"; R,
  // 0 and Y values above their caps are cut to 15, 4 and 2 rather than refused.
  if (key == "A") return length_in(value, 1, 2) && (s.address = leading_decimal(value), true);
  if (key == "B") return length_in(value, 4, 5) && (s.configured_speed = leading_decimal(value), true);
  if (key == "R") return length_in(value, 1, 2) && (s.attempts = std::min(leading_decimal(value), 15), true);
  if (key == "0") return length_in(value, 1, 2) && (s.zero_bytes = std::min(leading_decimal(value), 4), true);
  if (key == "Y") return length_in(value, 1, 2) && (s.priority_level = std::min(leading_decimal(value), 2), true);
  if (key == "N") return value == "aked" && (s.naked = true, true);
  if (key == "IP") return set_tcp_host(ctx, value.c_str());
  // Base 0 reads "0x" as hexadecimal and a leading 0 as octal; a value with no digits reads as 0
  // and is accepted.
  if (key == "PT") return set_tcp_port(ctx, std::strtoul(value.c_str(), nullptr, 0));
  // Keys not listed are accepted and change nothing.
  return true;
}

}  // namespace

// TCP mode is set before the check; a null host is taken as empty and fails, and a failing host
// clears any earlier tcp_host.
bool set_tcp_host(Context& ctx, const char* host) {
  Settings& s = ctx.settings;
  s.tcp = true;
  std::string_view text = host ? host : "";
  bool ok = is_dotted_ipv4(text) || is_host_name(text);
  s.tcp_host = ok ? std::string(text) : std::string();
  return ok;
}

bool set_tcp_port(Context& ctx, unsigned long port) {
  if (port > 65535) return false;
  ctx.settings.tcp_port = static_cast<int>(port);
  return true;
}

int parse_modus(Context& ctx, const char* modus) {
  std::string copy(modus ? modus : "");
  if (copy.size() > static_cast<std::size_t>(kMaxModus)) copy.resize(kMaxModus);
  int count = 0;
  std::string pending;
  // A value with no pending switch is skipped, and a switch followed straight by another switch is
  // counted but gets no value.
  for (const std::string& token : split_tokens(copy)) {
    if (is_switch(token)) {
      pending = switch_key(token);
      ++count;
    } else if (!pending.empty()) {
      bool ok = apply_switch(ctx, pending, token);
      pending.clear();
      if (!ok) {
        // The count includes the failing switch: with "/a 1 /b 12" the second value is too short
        // for B and the result is -2.
        count = -count;
        break;
      }
    }
  }
  ini_apply_baud(ctx);
  return count;
}

}  // namespace commlib
