#pragma once
// The serial ports of the machine as the device dialog offers and checks
// them: the port table is the registry's SERIALCOMM list (which the platform
// keeps from the machine's ports).
#include <wx/arrstr.h>
#include <wx/string.h>

// The interface name of a TCP connection.
extern const char* const kTcpInterface;

// The data of every value of SERIALCOMM ("COM3", ...), in ComparePortNames
// order; empty when the key cannot be opened.
void ListSerialPorts(wxArrayString& ports);

// A natural order of port names, without regard to case: runs of digits
// compare by their number ("COM2" before "COM10"), everything else by
// character. Negative, 0 (equal but for case) or positive; a strict weak
// ordering, so it can sort.
int ComparePortNames(const wxString& a, const wxString& b);
// Sorts `names` with ComparePortNames.
void SortPortNames(wxArrayString& names);

enum PortCheck { kPortAvailable = 0, kPortNotAvailable = 1, kPortInUse = 2 };
// Whether the serial port `port` ("COM3") could be opened now. A name that is
// not in the port table is not available; a port that another holder (a
// scale library, the server) has open is in use. Shows nothing itself.
PortCheck CheckPort(const wxString& port);
