// The patterns of the viewers and the files they pick in a real folder:
// extensions without regard to case, "*." for files without an extension,
// regular files only, in name order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/file_listing.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

// A leading dot counts as an extension (".trc" gives "*.trc"), but a dot in a folder part does not
// ("logs/a.b/trace" gives "*."). The extension keeps its case.
TEST(FileListingTest, PatternOfATraceFile) {
  struct Case {
    const char* traceFile;
    const char* pattern;
  };
  const Case cases[] = {
      {"KvrOPC1.trc", "*.trc"}, {"KvrOPC1", "*."},      {"trace.old.TRC", "*.TRC"},
      {".trc", "*.trc"},        {"logs/a.b/trace", "*."}, {"", "*."},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionPattern(c.traceFile), c.pattern) << c.traceFile;
}

TEST(FileListingTest, NamesMatchByExtension) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  };
  // Matching ignores case and needs the whole extension, so "trc.1" and "trcx" fail. A pattern
  // without "*." matches nothing here, and "?" is compared as itself: "x.trc" fails against
  // "*.t?c".
  const Case cases[] = {
      {"KvrOPC1.trc", "*.trc", true},   {"KVROPC2.TRC", "*.trc", true},   {"KvrOPC1.trc.1", "*.trc", false},
      {"KvrOPC1.trcx", "*.trc", false}, {"trc", "*.trc", false},          {"KvrOPC1", "*.", true},
      {"KvrOPC1.trc", "*.", false},     {"name.", "*.", true},            {"/a.b/KvrOPC1", "*.", true},
      {"Dorvane.exe", "*.exe", true},   {"Qtavlink.DLL", "*.dll", true},  {"x.t?c", "*.t?c", true},
      {"x.trc", "*.t?c", false},        {"x.trc", "trc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFilePattern(c.name, c.pattern), c.matches) << c.name << " " << c.pattern;
  }
}

TEST(FileListingTest, ListsMatchingRegularFilesInNameOrder) {
  const std::string dir = plat::join_path(plat::machine_dir(), "logs");
  // A folder whose name matches the pattern must not be listed.
  ASSERT_TRUE(plat::make_dirs(dir + "/folder.trc"));
  for (const char* name : {"b.trc", "A.TRC", "c.txt", "KvrOPC1", "KvrOPC2", "d.trc.1"}) {
    ASSERT_TRUE(plat::write_file_atomic(dir + "/" + name, name));
  }
  // A link to a regular file is expected in the listing.
  ASSERT_EQ(::symlink((dir + "/b.trc").c_str(), (dir + "/link.trc").c_str()), 0);
  // A named pipe is not a regular file and must be left out.
  ASSERT_EQ(::mkfifo((dir + "/pipe.trc").c_str(), 0600), 0);

  const wxString folder = wxString::FromUTF8(dir);
  // "c.txt" and "d.trc.1" are excluded, and the folder, link and pipe cases are checked here.
  EXPECT_EQ(ListMatchingFiles(folder, "*.trc"),
            (std::vector<wxString>{folder + "/A.TRC", folder + "/b.trc", folder + "/link.trc"}));
  EXPECT_EQ(ListMatchingFiles(folder, "*."), (std::vector<wxString>{folder + "/KvrOPC1", folder + "/KvrOPC2"}));
  // A readable folder with no match gives an empty list, while an unreadable one gives nullopt.
  EXPECT_EQ(ListMatchingFiles(folder, "*.log"), std::vector<wxString>{});
}

TEST(FileListingTest, AFolderThatCannotBeOpenedListsNothing) {
  wiztest::LogCapture log;
  EXPECT_EQ(ListMatchingFiles(wxString::FromUTF8(plat::machine_dir() + "/missing"), "*.trc"), std::nullopt);
  // Exactly one error is logged, and it names the folder.
  ASSERT_EQ(log.Texts(wxLOG_Error).size(), 1u);
  EXPECT_TRUE(log.Texts(wxLOG_Error)[0].Contains("missing"));
}

}  // namespace
