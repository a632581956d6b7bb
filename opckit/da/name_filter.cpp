/*
 * Matches names against OPC filter patterns: match walks text and pattern together and hands each
 * '[' to matchClass, which reports where the class ends and whether it closes. matchPattern then
 * checks every class, so whether a pattern is valid does not depend on the text.
 */
#include "opckit/da/name_filter.h"

namespace sodas {

namespace {

// Matches one "[...]" class at pattern[pos] against c; sets `end` after it.
bool matchClass(char c, std::string_view pattern, std::size_t pos, std::size_t& end, bool& valid) {
  std::size_t i = pos + 1;
  bool negate = i < pattern.size() && pattern[i] == '!';
  if (negate) ++i;
  bool found = false;
  bool first = true;
  // A ']' right after '[' or '[!' is a member, not the end: "[]a]" holds ']' and 'a'.
  for (; i < pattern.size() && (pattern[i] != ']' || first); ++i, first = false) {
    // A '-' just before ']' is literal, so "[a-]" holds 'a' and '-'. In "[a-c]" the range test
    // covers 'a' to 'c' and i jumps to 'c'.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      if (c >= pattern[i] && c <= pattern[i + 2]) found = true;
      i += 2;
    } else if (pattern[i] == c) {
      found = true;
    }
  }
  if (i >= pattern.size()) {
    valid = false;
    return false;
  }
  end = i + 1;
  return found != negate;
}

bool match(std::string_view text, std::string_view pattern, bool& valid) {
  std::size_t t = 0, p = 0;
  std::size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
      continue;
    }
    bool ok = false;
    std::size_t next = p + 1;
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '?') ok = true;
      else if (pc == '#') ok = text[t] >= '0' && text[t] <= '9';
      else if (pc == '[') ok = matchClass(text[t], pattern, p, next, valid);
      else ok = pc == text[t];
      if (!valid) return false;
    }
    if (ok) {
      ++t;
      p = next;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool matchPattern(std::string_view text, std::string_view pattern, bool* valid) {
  bool ok = true;
  // An empty pattern matches every text.
  bool matched = pattern.empty() || match(text, pattern, ok);
  if (ok && !pattern.empty()) {
    // A malformed class late in the pattern is malformed for every text.
    std::size_t end = 0;
    for (std::size_t i = 0; i < pattern.size() && ok; ++i)
      if (pattern[i] == '[') {
        matchClass('\0', pattern, i, end, ok);
        i = end ? end - 1 : i;
      }
  }
  if (valid) *valid = ok;
  return ok && matched;
}

}  // namespace sodas
