// The German catalog as staged: every text the wizard passes through the
// lookup has a translation, so a German desktop sees no English left over.
#include <gtest/gtest.h>
#include <wx/translation.h>

#include <regex>
#include <set>
#include <string>

#include "platform/files.h"

namespace {

// The texts inside _("...") in the wizard's sources, with their escapes read.
std::set<std::string> TranslatedTexts() {
  const std::string dir = std::string(PELDA_SOURCE_DIR) + "/wizard";
  const std::regex call(R"re(_\("((?:[^"\\]|\\.)*)"\))re");
  std::set<std::string> texts;
  for (const std::string& name : plat::list_dir(dir)) {
    if (name.size() < 4 || name.substr(name.size() - 4) != ".cpp") continue;
    std::string source = plat::read_file(dir + "/" + name).value_or("");
    for (std::sregex_iterator m(source.begin(), source.end(), call), end; m != end; ++m) {
      std::string text;
      const std::string raw = (*m)[1];
      for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) c = raw[++i] == 'n' ? '\n' : raw[i];
        text += c;
      }
      texts.insert(text);
    }
  }
  return texts;
}

TEST(CatalogTest, EveryTextHasAGermanTranslation) {
  wxFileTranslationsLoader::AddCatalogLookupPathPrefix(std::string(PELDA_STAGE_DIR) + "/local");
  wxTranslations translations;
  translations.SetLanguage("de");
  ASSERT_TRUE(translations.AddCatalog("dvnz"));
  std::set<std::string> texts = TranslatedTexts();
  EXPECT_GT(texts.size(), 25u);
  for (const std::string& text : texts) {
    EXPECT_NE(translations.GetTranslatedString(wxString::FromUTF8(text), "dvnz"), nullptr) << text;
  }
  const wxString* fatal = translations.GetTranslatedString("Application will now exit.", "dvnz");
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(*fatal, wxString::FromUTF8("Die Anwendung wird jetzt beendet."));
}

}  // namespace
