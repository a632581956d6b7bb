/*
 * Implements the field rules as pure string functions. The Check functions judge a finished value
 * and, on failure, put a message holding one '%s' into `message` for the caller to fill in.
 * IsUnsignedKeyOk and FilterIpKey judge one key against a snapshot of the field. FilterIpKey
 * counts the digits on each side of the caret and passes any key that lands next to two digits to
 * CompleteGroup, which may rewrite the text.
 */
#include "wizard/text_checks.h"

#include <wx/intl.h>

#include <algorithm>

namespace {

constexpr long kMaxIpLength = 15;

bool IsDigit(wxUniChar c) { return c >= '0' && c <= '9'; }

bool AllDigits(const wxString& text) {
  for (wxUniChar c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool HasLeadingZero(const wxString& digits) { return digits.length() > 1 && digits[0] == '0'; }

// The number in a run of digits; false when it does not fit.
bool ToNumber(const wxString& digits, unsigned long& number) {
  // A run of more than 10 digits is refused before parsing, so an over-long value counts as not
  // fitting.
  return !digits.empty() && digits.length() <= 10 && digits.ToULong(&number, 10);
}

bool NotAbove(const wxString& digits, unsigned max) {
  unsigned long number = 0;
  return max == 0 || digits.empty() || (ToNumber(digits, number) && number <= max);
}

long CountDigitsBefore(const wxString& text, long at) {
  long n = 0;
  while (at - n > 0 && IsDigit(text[at - n - 1])) ++n;
  return n;
}

long CountDigitsAfter(const wxString& text, long at) {
  long n = 0;
  while (at + n < static_cast<long>(text.length()) && IsDigit(text[at + n])) ++n;
  return n;
}

int CountDots(const wxString& text) { return static_cast<int>(text.Freq('.')); }

IpKeyResult Accept() { return {true, false, wxString(), 0}; }
IpKeyResult Refuse() { return {}; }
IpKeyResult SetText(const wxString& text, long insertionPoint) { return {false, true, text, insertionPoint}; }

// A key that completes a group of three digits.
IpKeyResult CompleteGroup(const wxString& text, long at, long before, long after, wxUniChar key) {
  long start = at - before;
  // The first group, with no dot before it, is capped at 223 and later ones at 255. For example,
  // typing 9 at the end of "30" gives 309, which is above 223, so the text becomes "223." with the
  // caret at 4.
  unsigned max = text.Left(start).Contains(".") ? 255 : 223;
  wxString group = text.Mid(start, before + after);
  unsigned long number = 0;
  ToNumber(group + key, number);
  if (at == static_cast<long>(text.length())) {
    wxString completed = text.Left(start) + (number > max ? wxString::Format("%u", max) : group + key);
    // With three dots already present the fourth group is last, so no dot follows it.
    if (CountDots(text) <= 2) completed += '.';
    return SetText(completed, static_cast<long>(completed.length()));
  }
  // Inside the text, a group that is too large becomes the maximum and the caret moves two past
  // its old place. For example, "1.25.3" with 9 typed at 4 gives "1.255.3" with the caret at 6.
  if (number <= max) return Accept();
  wxString replaced = text.Left(start) + wxString::Format("%u", max) + text.Mid(start + before + after);
  return SetText(replaced, std::min(at + 2, static_cast<long>(replaced.length())));
}

}  // namespace

bool CheckUnsignedValue(const wxString& value, unsigned max, wxString& message) {
  if (!AllDigits(value)) {
    message = _("'%s' should be numeric.");
    return false;
  }
  if (HasLeadingZero(value)) {
    message = _("'%s' must not begin with 0.");
    return false;
  }
  if (NotAbove(value, max)) return true;
  message = wxString("'%s' ") + wxString::Format("value grather than %u is not allowed.", max);
  return false;
}

bool CheckPortValue(const wxString& value, wxString& message) {
  if (!CheckUnsignedValue(value, kMaxPort, message)) return false;
  // CheckUnsignedValue accepts an empty value, so a port refuses empty and "0" here.
  if (!value.empty() && value != "0") return true;
  message = wxString("'%s' ") + wxString::Format(_("is no TCP port: a number from 1 to %u is needed."), kMaxPort);
  return false;
}

int FindNonXmlChar(const wxString& text) {
  int at = 0;
  for (wxUniChar c : text) {
    const wxUint32 code = c.GetValue();
    const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    if (!allowed) return at;
    ++at;
  }
  return wxNOT_FOUND;
}

bool CheckXmlText(const wxString& text, wxString& message) {
  const int at = FindNonXmlChar(text);
  if (at == wxNOT_FOUND) return true;
  // After Format, '%%s' becomes a literal '%s', which leaves the value slot for the caller.
  message = wxString::Format(_("'%%s' holds the character U+%04X, which a configuration file cannot keep."),
                             static_cast<unsigned>(text[static_cast<size_t>(at)].GetValue()));
  return false;
}

bool IsReceiverPathPlain(const wxString& path) {
  static const wxString kPlain = "-._~!$&'()*+,;=:@/";  // unreserved, sub-delimiters, ':', '@' and '/'
  for (wxUniChar c : path) {
    if (!c.IsAscii() || !(wxIsalnum(c) || kPlain.Find(c) != wxNOT_FOUND)) return false;
  }
  return true;
}

bool CheckReceiverPath(const wxString& path, wxString& message) {
  if (IsReceiverPathPlain(path)) return true;
  message = wxString("'%s' ") + _("cannot be used as receiver: blanks and characters that need encoding are not allowed.");
  return false;
}

bool CheckIpValue(const wxString& value, wxString& message) {
  int dots = 0;
  wxString group;
  wxUniChar last = 0;
  for (wxUniChar c : value) {
    if (IsDigit(c)) {
      group += c;
      unsigned long number = 0;
      if (group.length() == 4) {
        message = _("'%s' to many digits.");
        return false;
      }
      if ((ToNumber(group, number) && number > 255) || HasLeadingZero(group)) {
        message = _("'%s' illegal value.");
        return false;
      }
    } else if (c == '.') {
      // `last` starts as 0, which is not a digit, so a leading dot fails here, as does "1..2".
      if (!IsDigit(last)) {
        message = _("'%s' dot must follow a dig.");
        return false;
      }
      if (++dots == 4) {
        message = _("'%s' too many dots.");
        return false;
      }
      group.clear();
    } else {
      message = _("'%s' only digits and dots are allowed.");
      return false;
    }
    last = c;
  }
  if (!IsDigit(last)) {
    message = _("'%s' must end with a digit.");
    return false;
  }
  if (dots != 3) {
    message = _("'%s' must have 3 dots.");
    return false;
  }
  return true;
}

bool IsUnsignedKeyOk(const TextFieldState& field, int key, unsigned max) {
  if (key < '0' || key > '9') return false;
  if (field.hasSelection) return true;
  wxString typed = field.text;
  // Builds the text as it would read after the key; for example, "6553" with 6 at the end gives
  // 65536, which is above 65535, so the key is refused.
  typed.insert(std::min<size_t>(field.insertionPoint, typed.length()), 1, wxUniChar(key));
  return !HasLeadingZero(typed) && NotAbove(typed, max);
}

IpKeyResult FilterIpKey(const TextFieldState& field, int key) {
  if (field.hasSelection) return Accept();
  const wxString& text = field.text;
  const long length = static_cast<long>(text.length());
  const long at = std::min(field.insertionPoint, length);
  const long before = CountDigitsBefore(text, at);
  const long after = CountDigitsAfter(text, at);

  if (key < '0' || key > '9') {
    // A dot needs 1 to 3 digits just before the caret, at most 3 after it, and fewer than three
    // dots already present.
    bool ok = key == '.' && CountDots(text) < 3 && before >= 1 && before <= 3 && after <= 3;
    return ok ? Accept() : Refuse();
  }
  if (length >= kMaxIpLength || at >= kMaxIpLength || before + after >= 6) return Refuse();
  // For example, a caret inside "12|3" (2 digits before, 1 after) is refused because the group is
  // already full.
  if (!(before + after < 3 || (before < 3 && after >= 3))) return Refuse();
  if (HasLeadingZero(text.Mid(at - before, before) + wxUniChar(key) + text.Mid(at, after))) return Refuse();
  // After "1" at the end, a 2 is accepted unchanged; after "12", the third digit goes on to
  // CompleteGroup.
  if (before != 2 && after != 2 && before + after != 2) return Accept();
  return CompleteGroup(text, at, before, after, wxUniChar(key));
}
