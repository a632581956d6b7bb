// The number and IP-address rules: final checks and key filters, typed as
// sequences of keys the way a field receives them.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "wizard/text_checks.h"

namespace {

// A field that takes keys at its insertion point, as the validators' fields do.
struct Field {
  wxString text;
  long at = 0;

  // Types `keys` through the IP filter; '<' moves the insertion point left.
  void TypeIp(const std::string& keys) {
    for (char k : keys) {
      if (k == '<') {
        at = std::max(0L, at - 1);
        continue;
      }
      IpKeyResult r = FilterIpKey({text, at, false}, k);
      if (r.setText) {
        text = r.text;
        at = r.insertionPoint;
      }
      if (r.accept) Insert(k);
    }
  }
  void TypeNumber(const std::string& keys, unsigned max) {
    for (char k : keys) {
      if (IsUnsignedKeyOk({text, at, false}, k, max)) Insert(k);
    }
  }
  void Insert(char k) {
    text.insert(at, 1, wxUniChar(k));
    ++at;
  }
};

TEST(TextChecksTest, IpKeysCompleteGroupsAndDots) {
  struct Case {
    const char* keys;
    const char* text;
    long at;
  };
  const Case cases[] = {
      {"192", "192.", 4},
      {"1", "1", 1},
      {"19216801", "192.168.0", 9},  // "0" then "1": a group never begins with a zero
      {"192168001", "192.168.0", 9},
      {"1921680.1", "192.168.0.1", 11},
      {"255", "223.", 4},                // the first group caps at 223
      {"10.259", "10.255.", 7},          // the others at 255
      {"1.2.3.259", "1.2.3.255", 9},     // the last group gets no dot
      {"1.2.3.4.", "1.2.3.4", 7},        // a fourth dot is refused
      {"..1", "1", 1},                   // a dot must follow a digit
      {"a1b", "1", 1},
      {"255255255255", "223.255.255.255", 15},
      {"2552552552551", "223.255.255.255", 15},  // a 16th character is refused
      {"1.2.3.12<3", "1.2.3.132", 8},           // inside a group: the digit goes in as typed
      {"1.2.3.99<9", "1.2.3.255", 9},           // an over-large group is capped, the caret moves on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Field f;
    f.TypeIp(c.keys);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.at, c.at);
  }
  // With a selection every key passes; the final check catches the result.
  EXPECT_TRUE(FilterIpKey({"192.168.0.1", 3, true}, 'x').accept);
}

TEST(TextChecksTest, PortKeysStayDigitsWithoutLeadingZeroWithinTheMaximum) {
  struct Case {
    const char* keys;
    unsigned max;
    const char* text;
  };
  const Case cases[] = {
      {"8087", kMaxPort, "8087"},   {"65535", kMaxPort, "65535"}, {"65536", kMaxPort, "6553"},
      {"99999", kMaxPort, "9999"},  {"0123", kMaxPort, "0"},      {"a1-2", kMaxPort, "12"},
      {"123456789012", 0, "123456789012"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Field f;
    f.TypeNumber(c.keys, c.max);
    EXPECT_EQ(f.text, c.text);
  }
  EXPECT_FALSE(IsUnsignedKeyOk({"123", 0, false}, '0', kMaxPort));  // a zero in front
  EXPECT_TRUE(IsUnsignedKeyOk({"99999", 0, true}, '9', kMaxPort));  // a selection: the final check decides
}

TEST(TextChecksTest, FinalChecksGiveTheirMessages) {
  struct Case {
    const char* value;
    bool ok;
    const char* message;
  };
  const Case ipCases[] = {
      {"192.168.0.1", true, ""},
      {"0.0.0.0", true, ""},
      {"255.255.255.255", true, ""},  // the key filter's 223 is not the final check's limit
      {"", false, "'%s' must end with a digit."},
      {"192.168.0.", false, "'%s' must end with a digit."},
      {"1.2.3", false, "'%s' must have 3 dots."},
      {"1..2.3", false, "'%s' dot must follow a dig."},
      {".1.2.3", false, "'%s' dot must follow a dig."},
      {"1.2.3.4.5", false, "'%s' too many dots."},
      {"1.2.3.4a", false, "'%s' only digits and dots are allowed."},
      {"1.2.3.1234", false, "'%s' to many digits."},
      {"1.2.3.256", false, "'%s' illegal value."},
      {"192.168.010.1", false, "'%s' illegal value."},
  };
  const Case portCases[] = {
      {"", true, ""},
      {"0", true, ""},
      {"65535", true, ""},
      {"65536", false, "'%s' value grather than 65535 is not allowed."},
      {"99999999999999999999", false, "'%s' value grather than 65535 is not allowed."},
      {"0123", false, "'%s' must not begin with 0."},
      {"80a", false, "'%s' should be numeric."},
      {"-1", false, "'%s' should be numeric."},
  };
  auto checkPort = [](const wxString& value, wxString& message) { return CheckUnsignedValue(value, kMaxPort, message); };
  auto run = [](const auto& cases, auto check) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      wxString message;
      EXPECT_EQ(check(c.value, message), c.ok);
      EXPECT_EQ(message, c.message);
    }
  };
  // The OPC server page's port: one the server can listen on.
  const Case serverPortCases[] = {
      {"", false, "'%s' is no TCP port: a number from 1 to 65535 is needed."},
      {"0", false, "'%s' is no TCP port: a number from 1 to 65535 is needed."},
      {"1", true, ""},
      {"65535", true, ""},
      {"65536", false, "'%s' value grather than 65535 is not allowed."},
      {"0123", false, "'%s' must not begin with 0."},
      {" 80", false, "'%s' should be numeric."},
  };
  // The receiver path: characters an address carries as they are.
  const char* const refused = "'%s' cannot be used as receiver: blanks and characters that need encoding are not allowed.";
  const Case receiverCases[] = {
      {"/Kelvaring/PELDA", true, ""},  {"", true, ""},           {"/a-b._~!$&'()*+,;=:@/", true, ""},
      {"/My Receiver", false, refused}, {"/r\x01", false, refused}, {"/r%20", false, refused},
      {"/K\xC3\xBC" "che", false, refused},
  };
  auto checkReceiver = [](const char* value, wxString& message) {
    return CheckReceiverPath(wxString::FromUTF8(value), message);
  };
  run(ipCases, CheckIpValue);
  run(portCases, checkPort);
  run(serverPortCases, CheckPortValue);
  run(receiverCases, checkReceiver);
  wxString message;
  EXPECT_TRUE(CheckUnsignedValue("4294967296", 0, message));  // no maximum
}

// What XML 1.0 cannot carry: control characters but tab, line feed and
// carriage return, surrogates, U+FFFE and U+FFFF; the first one is named.
TEST(TextChecksTest, TextsXmlCannotCarryAreFoundAndNamed) {
  const std::pair<wxUint32, bool> characters[] = {
      {0x00, false},   {0x01, false},  {0x08, false},   {0x09, true},    {0x0A, true},
      {0x0B, false},   {0x0C, false},  {0x0D, true},    {0x1F, false},   {0x20, true},
      {0x7F, true},    {0xD7FF, true}, {0xD800, false}, {0xDFFF, false}, {0xE000, true},
      {0xFFFD, true},  {0xFFFE, false}, {0xFFFF, false}, {0x10000, true}, {0x10FFFF, true},
  };
  for (const auto& [code, allowed] : characters) {
    SCOPED_TRACE(code);
    const wxString text = "ab" + wxString(wxUniChar(code)) + "c" + wxString(wxUniChar(0x01));
    EXPECT_EQ(FindNonXmlChar(text), allowed ? 4 : 2);
  }
  EXPECT_EQ(FindNonXmlChar("plain"), wxNOT_FOUND);
  wxString message;
  EXPECT_TRUE(CheckXmlText("Scale 1", message));
  EXPECT_FALSE(CheckXmlText("Scale" + wxString(wxUniChar(0x1B)) + "1", message));
  EXPECT_EQ(message, "'%s' holds the character U+001B, which a configuration file cannot keep.");
}

}  // namespace
