// The rows of the version list from a real folder: programs before
// libraries, unversioned files and the wizard's own program left out.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/tests/elf_image.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/version_list.h"

// Lets gtest print a VersionRow as its file and version in failure messages. It sits in the global
// namespace beside VersionRow, outside the anonymous namespace, where argument-dependent lookup
// finds it.
void PrintTo(const VersionRow& row, std::ostream* out) { *out << row.file << " " << row.version; }

namespace {

class VersionListTest : public ::testing::Test {
 protected:
  // Stages the folder with five built files, an image holding only a comma-separated FileVersion,
  // a library copied under an upper-case .EXE name and a text file. It also creates an empty sub
  // folder, used for path spellings and for the empty listing.
  void SetUp() override {
    ASSERT_TRUE(plat::make_dirs(dir + "/sub"));
    for (const char* staged : {"Dorvane.exe", "Qtavlink.dll", "Tlqlink.dll", "Fendrel.dll", "balance-sim.exe"}) {
      ASSERT_TRUE(plat::copy_file(wiztest::StagedProgram(staged), dir + "/" + staged));
    }
    ASSERT_TRUE(plat::write_file_atomic(dir + "/Ombrix.exe", wiztest::ElfWithVersion({{"FileVersion", "1, 5, 1, 485"}})));
    // The content is Tlqlink.dll's but the name is a program's, so the grouping goes by extension
    // rather than content, and an upper-case extension still counts.
    ASSERT_TRUE(plat::copy_file(wiztest::StagedProgram("Tlqlink.dll"), dir + "/AAA.EXE"));
    ASSERT_TRUE(plat::write_file_atomic(dir + "/readme.txt", "not listed"));
  }

  std::string dir = plat::join_path(plat::machine_dir(), "bin");
};

TEST_F(VersionListTest, ProgramsThenLibrariesWithTheirVersions) {
  const wxString folder = wxString::FromUTF8(dir);
  const std::vector<wxString> files = ListInstalledFiles(folder);
  // .exe files come before .dll files, each group in case-insensitive name order: balance-sim
  // sorts between AAA and Dorvane. readme.txt and the sub folder are left out.
  EXPECT_EQ(files, (std::vector<wxString>{folder + "/AAA.EXE", folder + "/balance-sim.exe", folder + "/Dorvane.exe",
                                          folder + "/Ombrix.exe", folder + "/Fendrel.dll", folder + "/Qtavlink.dll",
                                          folder + "/Tlqlink.dll"}));
  // Fendrel.dll and balance-sim.exe carry no record and give no row.
  const std::vector<VersionRow> expected = {
      {"AAA.EXE", "3.6.2.4"},
      {"Ombrix.exe", "1. 5. 1. 485"},
      {"Qtavlink.dll", "4.0.7.1"},
      {"Tlqlink.dll", "3.6.2.4"},
  };
  // The own program is found by its normalised path, whatever way it is written.
  for (const wxString& own : {folder + "/Dorvane.exe", folder + "/sub/../Dorvane.exe", folder + "/./DORVANE.EXE"}) {
    EXPECT_EQ(VersionRows(files, own), expected) << own;
  }
  // A path that matches nothing keeps Dorvane.exe in, as the second row after AAA.EXE, for five
  // rows in all.
  std::vector<VersionRow> withOwn = VersionRows(files, folder + "/Other.exe");
  ASSERT_EQ(withOwn.size(), 5u);
  EXPECT_EQ(withOwn[1], (VersionRow{"Dorvane.exe", "1.2.3.666"}));
}

TEST_F(VersionListTest, AFolderWithoutProgramsOrLibrariesListsNothing) {
  // The sub folder is empty, so the listing is empty.
  EXPECT_TRUE(ListInstalledFiles(wxString::FromUTF8(dir + "/sub")).empty());
}

}  // namespace
