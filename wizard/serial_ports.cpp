/*
 * Reads serial port names from the SERIALCOMM registry key, orders them naturally, and checks one
 * port by finding it in that table, taking its COM number and probing the matching platform
 * device. ComparePortNames splits both lower-cased names into runs of digits and of other
 * characters and compares them run by run.
 */
#include "wizard/serial_ports.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/names.h"
#include "platform/serial.h"
#include "wizard/registry_key.h"

const char* const kTcpInterface = "TCP IP";

namespace {

const char* const kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }

// The end of the run of digits (or of other characters) that starts at `at`.
size_t RunEnd(const wxString& text, size_t at) {
  // Precondition: `at` is below the length, so the first character exists.
  const bool digits = IsDigit(text[at]);
  while (at < text.length() && IsDigit(text[at]) == digits) ++at;
  return at;
}

int CompareNumbers(const wxString& a, const wxString& b) {
  size_t zerosA = 0;
  size_t zerosB = 0;
  while (zerosA < a.length() && a[zerosA] == '0') ++zerosA;
  while (zerosB < b.length() && b[zerosB] == '0') ++zerosB;
  const wxString valueA = a.substr(zerosA);
  const wxString valueB = b.substr(zerosB);
  // With leading zeros stripped, a longer digit string is the larger number: "10" after "9".
  if (valueA.length() != valueB.length()) return valueA.length() < valueB.length() ? -1 : 1;
  // Same length, so character order matches numeric order.
  if (int order = valueA.compare(valueB)) return order;
  // The same number: fewer leading zeros first.
  return a.length() == b.length() ? 0 : (a.length() < b.length() ? -1 : 1);
}

// The port number of a table entry "COMn", or 0.
unsigned ComNumber(const wxString& port) {
  unsigned long number = 0;
  // Example: "COM12" gives 12; "COM" is too short and "COMX" fails the number parse, both giving
  // 0.
  if (port.length() < 4 || !port.Upper().StartsWith("COM") || !port.substr(3).ToULong(&number)) return 0;
  return static_cast<unsigned>(number);
}

}  // namespace

void ListSerialPorts(wxArrayString& ports) {
  RegKey key(plat::HKEY_LOCAL_MACHINE, kSerialCommKey);
  if (key.Open(plat::KEY_READ)) {
    for (const wxString& name : key.ValueNames()) {
      if (auto port = key.QueryText(name)) ports.Add(*port);
    }
  }
  SortPortNames(ports);
}

int ComparePortNames(const wxString& a, const wxString& b) {
  const wxString lowerA = a.Lower();
  const wxString lowerB = b.Lower();
  size_t atA = 0;
  size_t atB = 0;
  // Example: "com2" against "com10": the "com" runs match, then 2 and 10 compare as numbers,
  // giving -1.
  while (atA < lowerA.length() && atB < lowerB.length()) {
    const size_t endA = RunEnd(lowerA, atA);
    const size_t endB = RunEnd(lowerB, atB);
    const wxString runA = lowerA.substr(atA, endA - atA);
    const wxString runB = lowerB.substr(atB, endB - atB);
    // A digit run against a letter run compares by character.
    const int order = IsDigit(runA[0]) && IsDigit(runB[0]) ? CompareNumbers(runA, runB) : runA.compare(runB);
    if (order != 0) return order < 0 ? -1 : 1;
    atA = endA;
    atB = endB;
  }
  const bool endedA = atA == lowerA.length();
  const bool endedB = atB == lowerB.length();
  // When every run matched, the name that ended first is smaller: "com1" before "com1a".
  return endedA == endedB ? 0 : (endedA ? -1 : 1);
}

void SortPortNames(wxArrayString& names) {
  // stable_sort keeps names equal but for case in their input order.
  std::stable_sort(names.begin(), names.end(),
                   [](const wxString& a, const wxString& b) { return ComparePortNames(a, b) < 0; });
}

PortCheck CheckPort(const wxString& port) {
  wxArrayString table;
  ListSerialPorts(table);
  for (const wxString& entry : table) {
    // The entry must match by the platform's name comparison.
    if (!plat::names_equal(std::string(entry.utf8_str()), std::string(port.utf8_str()))) continue;
    const unsigned number = ComNumber(entry);
    // The first matching entry decides; one without a usable COM number is not available.
    if (number == 0) return kPortNotAvailable;
    switch (plat::probe_serial_device(plat::serial_device_path(number))) {
      case plat::SerialProbe::Available: return kPortAvailable;
      case plat::SerialProbe::InUse: return kPortInUse;
      case plat::SerialProbe::Missing: return kPortNotAvailable;
    }
  }
  // A name not found in the table, or an empty table, is not available.
  return kPortNotAvailable;
}
