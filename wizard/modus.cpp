/*
 * Splits a parameter string into tokens, each marked with its switch key or marked as a value.
 * ParseModus reads the B, IP and PT values from these tokens. BuildModus writes new ones in place
 * of the old while keeping every other token in its order.
 */
#include "wizard/modus.h"

#include <vector>

namespace {

struct Token {
  wxString text;
  wxString key;  // empty for a value
};

bool IsAsciiLetter(wxUniChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

wxString SwitchKey(const wxString& token) {
  // Tokens shorter than two characters or without a leading '/' or '-' are values. For example,
  // "/ip" keys to "IP", while "/b9600" keys to "B" because '9' is not a letter.
  if (token.length() < 2 || (token[0] != '/' && token[0] != '-')) return wxString();
  wxString key(token[1]);
  if (token.length() >= 3 && IsAsciiLetter(token[2])) key += token[2];
  return key.Upper();
}

std::vector<Token> Split(const wxString& modus) {
  static const wxString kSeparators = " ,\t\r\n";
  std::vector<Token> tokens;
  wxString current;
  // The appended blank ends the last token, so it is pushed like the others.
  for (wxUniChar c : modus + " ") {
    if (kSeparators.Find(c) == wxNOT_FOUND) {
      current += c;
    } else if (!current.empty()) {
      tokens.push_back({current, SwitchKey(current)});
      current.clear();
    }
  }
  return tokens;
}

bool IsReplaced(const wxString& key) { return key == "B" || key == "IP" || key == "PT"; }

}  // namespace

void ParseModus(const wxString& modus, wxString* baud, wxString* ip, wxString* tcpPort) {
  wxString pending;
  for (const Token& token : Split(modus)) {
    // A switch followed directly by another switch is forgotten; only the latest switch waits for
    // a value.
    if (!token.key.empty()) {
      pending = token.key;
      continue;
    }
    wxString* out = pending == "B" ? baud : pending == "IP" ? ip : pending == "PT" ? tcpPort : nullptr;
    if (out) *out = token.text;
    // Clearing `pending` means a second value after one switch is ignored, as is any value with no
    // switch before it.
    pending.clear();
  }
}

wxString BuildModus(const wxString& port, const wxString& baud, const wxString& ip, const wxString& tcpPort,
                    const wxString& previous) {
  std::vector<wxString> ours;
  auto add = [&ours](const char* name, const wxString& value) {
    if (value.empty()) return;
    ours.push_back(name);
    ours.push_back(value);
  };
  if (port == "TCP IP") {
    add("/ip", ip);
    add("/pt", tcpPort);
  } else {
    add("/b", baud);
  }

  // Example: port "COM1", baud "9600" and previous "/p 1 /b 4800 /x" give "/p 1 /b 9600 /x": "/b"
  // and its value "4800" are swapped out for ours, in their old place.
  std::vector<Token> tokens = Split(previous);
  std::vector<wxString> out;
  bool placed = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!IsReplaced(tokens[i].key)) {
      out.push_back(tokens[i].text);
      continue;
    }
    // Later B, IP or PT switches are dropped without inserting the new switches again.
    if (!placed) out.insert(out.end(), ours.begin(), ours.end());
    placed = true;
    // The next token is skipped only when it is a value, so a switch followed directly by another
    // switch keeps that second switch.
    if (i + 1 < tokens.size() && tokens[i + 1].key.empty()) ++i;  // its value goes with it
  }
  // When `previous` had none of the three switches, the new ones go first.
  if (!placed) out.insert(out.begin(), ours.begin(), ours.end());

  wxString result;
  for (const wxString& token : out) result += (result.empty() ? "" : " ") + token;
  return result;
}
