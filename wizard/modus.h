#pragma once
// A device's parameter string (`modus`), read and written the way the scale
// libraries read it: tokens separated by blanks, commas, tabs, CR or LF; a
// token of two or more characters that begins with '/' or '-' is a switch,
// keyed by its second character (and its third, when that is a letter), in
// upper case; the token after a switch is its value.
#include <wx/string.h>

// Fills the given outputs from the switches B (baud), IP and PT (TCP port);
// an output whose switch does not occur keeps its content, and of a switch
// given twice the later value wins.
void ParseModus(const wxString& modus, wxString* baud, wxString* ip, wxString* tcpPort);

// The parameter string for the port: "/b <baud>" for a serial port, or
// "/ip <ip> /pt <port>" when the port is exactly "TCP IP". The switches B, IP
// and PT of `previous` (and their values) are replaced where the first of
// them stood; every other token of `previous` is kept as written. A switch
// whose value is empty is left out.
wxString BuildModus(const wxString& port, const wxString& baud, const wxString& ip, const wxString& tcpPort,
                    const wxString& previous = wxString());
