/*
 * Compares and lowers names case-insensitively, folding only ASCII A to Z so every other byte
 * passes unchanged.
 */
#include "platform/names.h"

#include <algorithm>

namespace plat {

namespace {
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// The four-iterator std::equal also requires equal lengths.
bool names_equal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string lower_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), fold);
  return lower;
}

}  // namespace plat
