/*
 * Locates the configuration files and reads numbers from their text. getConfigFolder keeps the
 * checked machine folder in a static behind a mutex, and findConfigFile tries that folder and then
 * the working folder, joining names with joinConfigPath. readUnsigned32 and readPort both call
 * readMagnitude, which strips blanks and one sign before strtoull, so each can apply its own
 * saturation and sign rule.
 */
#include "server/config_files.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/files.h"
#include "platform/machine.h"

SOCmnString getConfigFolder() {
  static std::mutex mutex;
  static SOCmnString folder;
  std::lock_guard lock(mutex);
  // Only a non-empty result is kept, so when no common folder is found the lookup runs again on
  // the next call.
  if (folder.isEmpty()) {
    std::string common = plat::program_data_dir();
    // The configuration names the code the server loads: it is refused, as
    // the machine is, when another user could have put it there.
    if (!common.empty()) folder = SOCmnString(plat::checked_machine_folder(common + "/Kelvaring/PeldaOPC"));
  }
  return folder;
}

SOCmnString joinConfigPath(const SOCmnString& folder, const SOCmnString& name) {
  if (folder.isEmpty()) return name;
  // The folder is not empty here, so the last index is in range.
  char last = folder[folder.getLength() - 1];
  return (last == '/' || last == '\\') ? folder + name : folder + "/" + name;
}

SOCmnString findConfigFile(const SOCmnString& name) {
  for (const SOCmnString& folder : {getConfigFolder(), SOCmnString(".")}) {
    if (folder.isEmpty()) continue;
    SOCmnString path = joinConfigPath(folder, name);
    if (plat::file_exists(path.str()) && !plat::is_directory(path.str())) return path;
  }
  return SOCmnString();
}

namespace {

// The magnitude after blanks and an optional sign, with automatic base.
unsigned long long readMagnitude(const char* text, bool& negative, bool& overflow) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (*p == '-' || *p == '+') return 0;  // strtoull would take a second sign
  errno = 0;
  unsigned long long value = std::strtoull(p, nullptr, 0);
  // On overflow strtoull returns its maximum and sets ERANGE, and the flag lets each caller
  // saturate to its own limit.
  overflow = errno == ERANGE;
  return value;
}

}  // namespace

std::uint32_t readUnsigned32(const char* text) {
  if (!text) return 0;
  bool negative = false;
  bool overflow = false;
  unsigned long long magnitude = readMagnitude(text, negative, overflow);
  if (overflow || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  std::uint32_t value = static_cast<std::uint32_t>(magnitude);
  // A negated value wraps modulo 2^32: "-1" gives 0xFFFFFFFF, and "-0x10" gives 0xFFFFFFF0.
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::uint16_t readPort(const char* text) {
  if (!text) return 0;
  bool negative = false;
  bool overflow = false;
  unsigned long long magnitude = readMagnitude(text, negative, overflow);
  constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
  constexpr long long kMin = std::numeric_limits<std::int32_t>::min();
  long long value;
  // Example: "70000" keeps its low 16 bits, 4464. "-1" becomes 0xFFFFFFFF and then 65535. Anything
  // above 2^31-1 saturates to 0x7FFFFFFF and also ends as 65535.
  if (negative)
    value = (overflow || magnitude > static_cast<unsigned long long>(-kMin)) ? kMin : -static_cast<long long>(magnitude);
  else
    value = (overflow || magnitude > static_cast<unsigned long long>(kMax)) ? kMax : static_cast<long long>(magnitude);
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFFu);
}
