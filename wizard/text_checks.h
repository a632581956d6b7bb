#pragma once
// The rules of the wizard's number and IP-address fields as pure functions:
// the final check of a value and the key-by-key filter. The validators apply
// them to their text fields.
#include <wx/string.h>

// The largest TCP port.
constexpr unsigned kMaxPort = 65535;

// An unsigned decimal number without a leading zero, not above `max` (0: no
// maximum); empty is accepted. On failure `message` holds one "%s" for the value.
bool CheckUnsignedValue(const wxString& value, unsigned max, wxString& message);
// A TCP port the server can listen on: 1 to kMaxPort without a leading
// zero; empty is refused. On failure `message` holds one "%s" for the value.
bool CheckPortValue(const wxString& value, wxString& message);
// A dotted IPv4 address: four groups of 1 to 3 digits, each 0 to 255 and
// without a leading zero. On failure `message` holds one "%s" for the value.
bool CheckIpValue(const wxString& value, wxString& message);

// The first character of `text` that XML 1.0 cannot carry (a control
// character other than tab, line feed and carriage return, a surrogate,
// U+FFFE or U+FFFF), or wxNOT_FOUND. A configuration file must never hold one:
// no XML reader takes the file back.
int FindNonXmlChar(const wxString& text);
// The text can be stored in an XML file; else `message` holds one "%s" for
// the text and names the first character that cannot be stored.
bool CheckXmlText(const wxString& text, wxString& message);
// True when `path` can go into an address as it is: no blank and no
// character that needs encoding (RFC 3986 path characters only).
bool IsReceiverPathPlain(const wxString& path);
// A receiver path the server's address can carry (see IsReceiverPathPlain);
// else `message` holds one "%s" for the path.
bool CheckReceiverPath(const wxString& path, wxString& message);

// The state of a text field when a key arrives.
struct TextFieldState {
  wxString text;
  long insertionPoint = 0;
  bool hasSelection = false;
};

// True when the key (a printable code) may reach a number field: a digit that
// leaves no leading zero and no number above `max` (0: no maximum).
bool IsUnsignedKeyOk(const TextFieldState& field, int key, unsigned max);

// What the IP-address filter does with a key: let it through, refuse it, or
// refuse it and set the field's text and insertion point itself.
struct IpKeyResult {
  bool accept = false;
  bool setText = false;
  wxString text;
  long insertionPoint = 0;
};
// The IP-address key filter: it caps a group at its maximum (223 for the
// first, 255 for the others) and adds the dot when a group of three is typed
// at the end.
IpKeyResult FilterIpKey(const TextFieldState& field, int key);
