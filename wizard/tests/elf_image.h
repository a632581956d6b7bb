#pragma once
// Small ELF files built byte by byte for the tests of the version records:
// a header, the sections' contents and the section table, in either class and
// byte order.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wiztest {

struct ElfSection {
  std::uint32_t type = 7;  // SHT_NOTE
  std::string content;
  std::uint64_t alignment = 4;
};

struct ElfImage {
  bool is64 = true;
  bool bigEndian = false;
  std::vector<ElfSection> sections;  // after the null section
};

// The offsets of what BuildElf wrote, for tests that break it on purpose.
struct ElfLayoutInfo {
  std::uint64_t sectionTableOffset = 0;
  std::vector<std::uint64_t> contentOffsets;  // of ElfImage::sections
};

std::string BuildElf(const ElfImage& image, ElfLayoutInfo* layout = nullptr);
// One note: sizes, type, owner and descriptor, each padded to `alignment`.
std::string Note(const std::string& owner, std::uint32_t type, const std::string& descriptor, bool bigEndian = false,
                 std::uint64_t alignment = 4);
// The descriptor of a version record: each key and value followed by NUL.
std::string VersionDescriptor(const std::vector<std::pair<std::string, std::string>>& pairs);
// An ELF image (64 bits, little-endian) whose only note is the version record `pairs`.
std::string ElfWithVersion(const std::vector<std::pair<std::string, std::string>>& pairs);
// Writes the number `value` of `size` bytes at `at` of `bytes`.
void PutNumber(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size, bool bigEndian);

}  // namespace wiztest
