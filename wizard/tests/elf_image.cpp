/*
 * Builds small ELF images as byte strings. BuildElf starts from a zeroed header, appends each
 * section's content at an 8-byte boundary, then appends a section table whose first entry is the
 * all-zero null entry. It fills in the header fields last. Note and VersionDescriptor make note
 * content, and ElfWithVersion chains them with BuildElf. PutNumber writes a fixed-width integer in
 * place in either byte order, so its target must already be long enough.
 */
#include "wizard/tests/elf_image.h"

namespace wiztest {

namespace {

// Appends NUL bytes up to the next multiple of `alignment`, for example 5 bytes at alignment 4
// become 8. `alignment` must not be zero.
std::string Padded(std::string bytes, std::uint64_t alignment) {
  while (bytes.size() % alignment != 0) bytes += '\0';
  return bytes;
}

std::string Number(std::uint64_t value, std::size_t size, bool bigEndian) {
  std::string bytes(size, '\0');
  PutNumber(bytes, 0, value, size, bigEndian);
  return bytes;
}

}  // namespace

void PutNumber(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size, bool bigEndian) {
  for (std::size_t k = 0; k < size; ++k) {
    // Little-endian writes the lowest byte first: 0x0102 in 2 bytes gives 02 01, and big-endian
    // gives 01 02. Bits above `size` bytes are dropped.
    const std::size_t shift = 8 * (bigEndian ? size - 1 - k : k);
    bytes[at + k] = static_cast<char>((value >> shift) & 0xFF);
  }
}

std::string Note(const std::string& owner, std::uint32_t type, const std::string& descriptor, bool bigEndian,
                 std::uint64_t alignment) {
  // The name size counts the NUL, so "Pelda" gives 6, padded to 8 at alignment 4.
  const std::string name = owner + '\0';
  return Number(name.size(), 4, bigEndian) + Number(descriptor.size(), 4, bigEndian) + Number(type, 4, bigEndian) +
         Padded(name, alignment) + Padded(descriptor, alignment);
}

std::string VersionDescriptor(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string descriptor;
  for (const auto& [key, value] : pairs) descriptor += key + '\0' + value + '\0';
  return descriptor;
}

std::string ElfWithVersion(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ElfImage image;
  image.sections.push_back({7, Note("Pelda", 1, VersionDescriptor(pairs))});
  return BuildElf(image);
}

std::string BuildElf(const ElfImage& image, ElfLayoutInfo* layout) {
  const bool be = image.bigEndian;
  const std::size_t word = image.is64 ? 8 : 4;
  const std::size_t headerSize = image.is64 ? 64 : 52;
  const std::size_t entrySize = image.is64 ? 64 : 40;

  std::string file(headerSize, '\0');
  std::vector<std::uint64_t> offsets;
  for (const ElfSection& section : image.sections) {
    // With no sections this still pads, so the table follows the 64- or 52-byte header directly.
    file = Padded(file, 8);
    offsets.push_back(file.size());
    file += section.content;
  }
  file = Padded(file, 8);
  const std::uint64_t tableOffset = file.size();

  // Index 0 is reserved, which is why the header's count below is sections + 1.
  file += std::string(entrySize, '\0');  // the null section
  for (std::size_t i = 0; i < image.sections.size(); ++i) {
    std::string entry(entrySize, '\0');
    // Only type, offset, size and alignment are set; name, flags, address, link, info and entry
    // size stay zero.
    PutNumber(entry, 4, image.sections[i].type, 4, be);
    PutNumber(entry, image.is64 ? 24 : 16, offsets[i], word, be);
    PutNumber(entry, image.is64 ? 32 : 20, image.sections[i].content.size(), word, be);
    PutNumber(entry, image.is64 ? 48 : 32, image.sections[i].alignment, word, be);
    file += entry;
  }

  // Written last because everything above was appended after a zeroed header of this size.
  file.replace(0, 4, "\x7F" "ELF");
  file[4] = image.is64 ? 2 : 1;
  file[5] = be ? 2 : 1;
  file[6] = 1;  // EV_CURRENT
  PutNumber(file, 16, 3, 2, be);  // ET_DYN
  // Section-table offset; the section-name index after the count stays 0, and no program headers
  // are declared.
  PutNumber(file, image.is64 ? 40 : 32, tableOffset, word, be);
  PutNumber(file, image.is64 ? 52 : 40, headerSize, 2, be);
  PutNumber(file, image.is64 ? 58 : 46, entrySize, 2, be);
  PutNumber(file, image.is64 ? 60 : 48, image.sections.size() + 1, 2, be);
  // `layout` is optional, so callers that only want the bytes pass nothing.
  if (layout) *layout = {tableOffset, offsets};
  return file;
}

}  // namespace wiztest
