/*
 * Reads errcfg XML fixtures through the configuration reader and checks two results: the warnings
 * it traces and the text getErrorString returns for each code afterwards. A code with no text in
 * the used language is expected back as its own digits, for example 55 gives "55". Each case runs
 * on a freshly set-up fixture, so one case's errors and warnings do not leak into the next.
 */
#include <functional>
#include <string>
#include <vector>

#include "server/tests/config_fixture.h"

namespace {

using ErrcfgTest = ConfigTest;

// One fixture: a name for SCOPED_TRACE, the XML, the warnings expected in their order, and the
// codes with their expected texts.
struct Case {
  const char* name;
  std::string xml;
  std::vector<std::string> warnings;
  std::vector<std::pair<int, std::string>> texts;  // code and expected text
};

TEST_F(ErrcfgTest, FillsErrorTextsFromErrcfgFixtures) {
  // The fourth case uses VALUE, ERRORSTRING and LNGID in upper case; the first case shows that a
  // second "en" string for code 54 does not replace "Overload".
  const Case cases[] = {
      {"texts in the used language; the code itself otherwise",
       "<errors><usedlanguage value='en'/><error value='54'><errorstring value='Overload' lngId='en'/>"
       "<errorstring value='Ueberlast' lngId='de'/><errorstring value='Second' lngId='en'/></error>"
       "<error value='55'><errorstring value='Nur deutsch' lngId='de'/></error></errors>",
       {},
       {{54, "Overload"}, {55, "55"}, {307, "307"}, {-1, "-1"}}},
      {"an errorstring after an invalid error goes to the last valid error",
       "<e><usedlanguage value='de'/><error value='1'><errorstring value='Eins' lngId='de'/></error>"
       "<error value=''><errorstring value='Nachtrag' lngId='de'/></error><error/>"
       "<errorstring value='Noch einer' lngId='de'/></e>",
       {"ErrorConfig::addError: ErrorStringConfig object invalid due to data missing",
        "ErrorConfig::addError: ErrorStringConfig object invalid due to data missing"},
       {{1, "Eins"}}},
      {"errors before the used language are ignored; a second one replaces the first",
       "<e><error value='1'><errorstring value='lost' lngId='en'/></error><usedlanguage value='en'/>"
       "<error value='2'><errorstring value='two' lngId='en'/></error><usedlanguage value='en'/>"
       "<error value='3'><errorstring value='three' lngId='en'/></error></e>",
       {},
       {{1, "1"}, {2, "2"}, {3, "three"}}},
      {"incomplete texts and an empty language are reported",
       "<e><usedlanguage value=''/><error value='1'/><usedlanguage VALUE='en'/><error value='1'>"
       "<errorstring value='' lngId='en'/><errorstring value='x'/><ERRORSTRING Value='one' LNGID='en'/></error></e>",
       {"ErrorConfig::cstr: Empty Language for ErrorConfiguration",
        "XmlconfigFile::handleStartElement: ErrorConfig object invalid due to data missing",
        "ErrorConfig::addErrorString: Not valid errorString", "ErrorConfig::addErrorString: Not valid errorString"},
       {{1, "one"}}},
      {"no used language at all", "<e><error value='1'><errorstring value='x' lngId='en'/></error></e>", {},
       {{1, "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh repository and trace capture per fixture
    EXPECT_TRUE(read(c.xml, "errcfg.xml"));
    // warnings() therefore holds only this case's traces, compared in order.
    EXPECT_EQ(warnings(), c.warnings);
    for (const auto& [code, text] : c.texts) {
      // Seeded with "stale", so a lookup that left out untouched fails instead of passing on an
      // empty string.
      SOCmnString out = "stale";
      repo().getErrorString(code, out);
      EXPECT_EQ(out.str(), text) << code;
    }
  }
}

}  // namespace
