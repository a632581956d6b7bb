// Version records read from ELF files as data: built images of both classes
// and byte orders, broken images of every kind (unversioned, never a crash),
// and the staged deliverables as the build wrote them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/tests/elf_image.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/version_record.h"

namespace {

using wiztest::BuildElf;
using wiztest::ElfImage;
using wiztest::ElfLayoutInfo;
using wiztest::Note;
using wiztest::PutNumber;
using wiztest::VersionDescriptor;

// The FileVersion uses comma-space separators. GetFileVersion replaces the commas with dots and
// keeps the spaces.
const VersionRecord kServerRecord = {{"FileVersion", "1, 5, 1, 485"},
                                     {"ProductVersion", "1.5.1.485"},
                                     {"FileDescription", "Kelvaring QTAV OPC Server"},
                                     {"ProductName", "Kelvaring QTAV OPC Server"}};

// Parses an in-memory image through a reader callback that copies `size` bytes at `offset` into
// `out`, or refuses a range running past the end. The check is written as file.size() - offset <
// size so a huge offset, as in the wrapping cases, cannot overflow the way offset + size could.
std::optional<VersionRecord> Parse(const std::string& file) {
  return ParseVersionRecord([&file](std::uint64_t offset, std::size_t size, unsigned char* out) {
    if (offset > file.size() || file.size() - offset < size) return false;
    std::copy_n(file.data() + offset, size, out);
    return true;
  });
}

// Uses EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
// returning void.
std::string WriteFile(const std::string& name, const std::string& content) {
  const std::string path = plat::join_path(plat::machine_dir(), name);
  EXPECT_TRUE(plat::write_file_atomic(path, content));
  return path;
}

// Covers all four combinations of class and byte order. The version note comes after another
// owner's note, a non-note section and a same-owner note of another type, so the parser has to
// walk every note section and match owner and type together.
TEST(VersionRecordTest, ReadsTheRecordInEitherClassAndByteOrder) {
  for (bool is64 : {false, true}) {
    for (bool bigEndian : {false, true}) {
      ElfImage image{is64, bigEndian, {}};
      // Other notes before it: a build id (GNU) and one with an 8-byte layout.
      image.sections.push_back({7, Note("GNU", 3, std::string(20, 'x'), bigEndian)});
      image.sections.push_back({1, "program bits"});  // not a note
      image.sections.push_back({7, Note("Pelda", 2, "other type", bigEndian) +
                                       Note("Pelda", 1, VersionDescriptor(kServerRecord), bigEndian)});
      EXPECT_EQ(Parse(BuildElf(image)), kServerRecord) << "64 bits: " << is64 << ", big-endian: " << bigEndian;
    }
  }
  // The default image, with both the note and its section laid out with 8-byte alignment instead
  // of 4.
  ElfImage aligned8;
  aligned8.sections.push_back({7, Note("Pelda", 1, VersionDescriptor(kServerRecord), false, 8), 8});
  EXPECT_EQ(Parse(BuildElf(aligned8)), kServerRecord);
}

TEST(VersionRecordTest, FileVersionShowsCommasAsDots) {
  const std::string path = WriteFile("Ombrix.exe", wiztest::ElfWithVersion(kServerRecord));
  // The commas become dots with the spaces kept, while other keys come back unchanged. A missing
  // key or a missing file gives an empty string.
  EXPECT_EQ(GetFileVersion(path, "FileVersion"), "1. 5. 1. 485");
  EXPECT_EQ(GetFileVersion(path, "ProductName"), "Kelvaring QTAV OPC Server");
  EXPECT_EQ(GetFileVersion(path, "Comments"), "");
  EXPECT_EQ(GetFileVersion(path + ".missing", "FileVersion"), "");
}

// Each case breaks a good image in one way; every one is simply unversioned.
TEST(VersionRecordTest, BrokenFilesAreUnversioned) {
  // layout receives where BuildElf placed the section table and each section's content, so the
  // cases below can patch exact bytes.
  ElfLayoutInfo layout;
  ElfImage image;
  image.sections.push_back({7, Note("Pelda", 1, VersionDescriptor(kServerRecord))});
  const std::string good = BuildElf(image, &layout);
  ASSERT_TRUE(Parse(good));
  const std::size_t noteAt = layout.contentOffsets[0];
  const std::size_t entryAt = layout.sectionTableOffset + 64;  // the note's section entry
  // The note header is three 4-byte words (owner size, descriptor size, type), followed by the
  // owner name padded to 8 bytes, followed by the descriptor.
  const std::size_t descriptorAt = noteAt + 12 + 8;
  const std::size_t descriptorSize = VersionDescriptor(kServerRecord).size();

  struct Case {
    const char* what;
    std::function<void(std::string&)> breakIt;
  };
  // The default image is 64-bit little-endian, so the patched header fields sit at their ELF64
  // offsets: 40 for the section table offset, 58 for the entry size and 60 for the entry count.
  // Within a section entry, 4 is the type, 24 the content offset and 32 the size.
  const Case cases[] = {
      {"empty file", [](std::string& f) { f.clear(); }},
      {"no ELF file", [](std::string& f) { f = "#!/bin/sh\necho hello\n"; }},
      {"header cut short", [](std::string& f) { f.resize(30); }},
      {"unknown class", [](std::string& f) { f[4] = 3; }},
      {"unknown byte order", [](std::string& f) { f[5] = 0; }},
      {"section table beyond the end", [](std::string& f) { PutNumber(f, 40, f.size() + 100, 8, false); }},
      {"section table offset that wraps", [](std::string& f) { PutNumber(f, 40, ~0ull - 10, 8, false); }},
      {"section entries too small", [](std::string& f) { PutNumber(f, 58, 16, 2, false); }},
      {"section table cut short", [&](std::string& f) { f.resize(entryAt + 10); }},
      {"no sections", [](std::string& f) { PutNumber(f, 60, 0, 2, false); }},
      {"note content beyond the end", [&](std::string& f) { PutNumber(f, entryAt + 24, f.size(), 8, false); }},
      {"note section that is no note", [&](std::string& f) { PutNumber(f, entryAt + 4, 1, 4, false); }},
      {"huge note section", [&](std::string& f) { PutNumber(f, entryAt + 32, ~0ull, 8, false); }},
      {"owner size beyond the section", [&](std::string& f) { PutNumber(f, noteAt, 0xFFFFFFFF, 4, false); }},
      {"descriptor beyond the section", [&](std::string& f) { PutNumber(f, noteAt + 4, 0xFFFFFFF0, 4, false); }},
      {"other owner", [&](std::string& f) { f[noteAt + 12] = 'p'; }},
      {"other type", [&](std::string& f) { PutNumber(f, noteAt + 8, 2, 4, false); }},
      {"descriptor without its last NUL",
       [&](std::string& f) { f[descriptorAt + descriptorSize - 1] = 'x'; }},
      {"key without value",
       [&](std::string& f) {
         // A descriptor whose last key has no value. Its length goes into the note's
         // descriptor-size word, so only the odd pairing is wrong.
         const std::string odd = VersionDescriptor({{"FileVersion", "1"}}) + "ProductName" + '\0';
         PutNumber(f, noteAt + 4, odd.size(), 4, false);
         f.replace(descriptorAt, odd.size(), odd);
       }},
      {"empty key", [&](std::string& f) { f[descriptorAt] = '\0'; }},
      {"file cut inside the note", [&](std::string& f) { f.resize(descriptorAt + 5); }},
  };
  for (const Case& c : cases) {
    // Each case breaks a fresh copy of the good image, so breaks never pile up.
    std::string file = good;
    c.breakIt(file);
    EXPECT_EQ(Parse(file), std::nullopt) << c.what;
  }
}

// Uses a fixed seed so any failure repeats. Each of the 5000 rounds changes 1 to 4 random bytes of
// a 32-bit big-endian image, and every seventh round is also cut at a random length. Whatever
// record is still returned must have no empty key.
TEST(VersionRecordTest, RandomDamageNeverCrashes) {
  ElfImage image{false, true, {}};
  image.sections.push_back({7, Note("GNU", 3, "id", true) + Note("Pelda", 1, VersionDescriptor(kServerRecord), true)});
  const std::string good = BuildElf(image);
  std::mt19937 random(22);
  std::uniform_int_distribution<std::size_t> place(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 5000; ++round) {
    std::string file = good;
    for (int k = 0; k < 1 + round % 4; ++k) file[place(random)] = static_cast<char>(byte(random));
    if (round % 7 == 0) file.resize(place(random));
    if (std::optional<VersionRecord> record = Parse(file)) {
      for (const auto& [key, value] : *record) EXPECT_FALSE(key.empty());
    }
  }
}

// Reads the files the build staged, so the expected values are the records embedded by the build
// itself.
TEST(VersionRecordTest, TheStagedDeliverablesCarryTheirRecords) {
  struct Case {
    const char* file;
    VersionRecord record;
  };
  const Case cases[] = {
      {"Qtavlink.dll",
       {{"FileVersion", "4.0.7.1"},
        {"ProductVersion", "4.0.7.1"},
        {"FileDescription", "Qtavlink qTAV scale communication library"},
        {"ProductName", "Kelvaring Pelda OPC QTAV Server"}}},
      {"Tlqlink.dll",
       {{"FileVersion", "3.6.2.4"},
        {"ProductVersion", "3.6.2.4"},
        {"FileDescription", "Tlqlink TLQ scale communication library"},
        {"ProductName", "Kelvaring Pelda OPC QTAV Server"}}},
      {"Dorvane.exe",
       {{"FileVersion", "1.2.3.666"},
        {"ProductVersion", "1.2.3.666"},
        {"FileDescription", "Pelda OPC QTAV Server Configuration"},
        {"ProductName", "Kelvaring Pelda OPC QTAV Server"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadVersionRecord(wiztest::StagedProgram(c.file)), c.record) << c.file;
  // Staged files that are none of the deliverables carry no record.
  EXPECT_EQ(ReadVersionRecord(wiztest::StagedProgram("Fendrel.dll")), std::nullopt);
  EXPECT_EQ(ReadVersionRecord(wiztest::StagedProgram("balance-sim.exe")), std::nullopt);
  EXPECT_EQ(ReadVersionRecord(wiztest::StagedProgram("typecfg.xml")), std::nullopt);
}

TEST(VersionRecordTest, OnlyRegularFilesAreRead) {
  const std::string fifo = plat::join_path(plat::machine_dir(), "pipe.exe");
  // Opening a named pipe for reading blocks until a writer appears, so reading it without first
  // checking for a regular file would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadVersionRecord(fifo), std::nullopt);  // returns at once: nothing opens the pipe
  // The machine folder is a directory, which must also come back unversioned.
  EXPECT_EQ(ReadVersionRecord(plat::machine_dir()), std::nullopt);
}

}  // namespace
