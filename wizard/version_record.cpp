/*
 * Finds the version record in an ELF file, reading only the file header, the section table and the
 * note sections through a ReadBytes callback. ReadLayout takes the section table's place, entry
 * size and count from the header. ParseVersionRecord reads each entry with ReadSection and loads
 * each note section up to kMaxNoteSectionSize. FindInNotes walks its notes to the one with owner
 * kNoteOwner and type kNoteTypeVersion, and ParseDescriptor splits that note's descriptor into
 * pairs. ReadVersionRecord supplies the callback over a file stream.
 */
#include "wizard/version_record.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>

namespace {

constexpr std::uint32_t kSectionTypeNote = 7;  // SHT_NOTE
// The owner is compared with its ending NUL included, so a note matches only when its name size is
// exactly 6.
constexpr std::string_view kNoteOwner{"Pelda\0", 6};
constexpr std::uint32_t kNoteTypeVersion = 1;
// A version note is small; larger note sections are not read.
constexpr std::uint64_t kMaxNoteSectionSize = 64 * 1024;

// The fields of the ELF file's layout that lead to its note sections.
struct ElfLayout {
  bool is64 = false;
  bool bigEndian = false;
  std::uint64_t sectionTableOffset = 0;
  std::uint16_t sectionEntrySize = 0;
  std::uint16_t sectionCount = 0;
};

struct Section {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t alignment = 0;
};

// Unsigned numbers of `size` bytes in the file's byte order.
class Decoder {
 public:
  Decoder(const unsigned char* data, bool bigEndian) : m_data(data), m_bigEndian(bigEndian) {}
  std::uint64_t Number(std::size_t at, std::size_t size) const {
    std::uint64_t value = 0;
    // Little-endian takes the bytes from last to first: bytes 01 02 give 0x0201, and big-endian
    // gives 0x0102. Bounds are not checked here, so callers keep at + size inside the buffer.
    for (std::size_t k = 0; k < size; ++k) value = (value << 8) | m_data[at + (m_bigEndian ? k : size - 1 - k)];
    return value;
  }

 private:
  const unsigned char* m_data;
  bool m_bigEndian;
};

std::optional<ElfLayout> ReadLayout(const ReadBytes& read) {
  unsigned char header[64];
  // Only the 16 identification bytes are read first, because the class byte decides whether the
  // header is 52 or 64 bytes long.
  if (!read(0, 16, header) || std::string_view(reinterpret_cast<char*>(header), 4) != "\x7F" "ELF") {
    return std::nullopt;
  }
  ElfLayout layout;
  if (header[4] != 1 && header[4] != 2) return std::nullopt;  // ELFCLASS32, ELFCLASS64
  if (header[5] != 1 && header[5] != 2) return std::nullopt;  // ELFDATA2LSB, ELFDATA2MSB
  layout.is64 = header[4] == 2;
  layout.bigEndian = header[5] == 2;
  if (!read(0, layout.is64 ? 64 : 52, header)) return std::nullopt;
  const Decoder decode(header, layout.bigEndian);
  layout.sectionTableOffset = layout.is64 ? decode.Number(40, 8) : decode.Number(32, 4);
  layout.sectionEntrySize = static_cast<std::uint16_t>(decode.Number(layout.is64 ? 58 : 46, 2));
  layout.sectionCount = static_cast<std::uint16_t>(decode.Number(layout.is64 ? 60 : 48, 2));
  // Entries shorter than the standard 64 (or 40) bytes are refused, so the fixed-size read in
  // ReadSection stays inside one entry.
  if (layout.sectionEntrySize < (layout.is64 ? 64 : 40)) return std::nullopt;
  return layout;
}

std::optional<Section> ReadSection(const ReadBytes& read, const ElfLayout& layout, std::uint16_t index) {
  unsigned char entry[64];
  const std::uint64_t offset = layout.sectionTableOffset + std::uint64_t{index} * layout.sectionEntrySize;
  // The comparison catches a sum that wrapped past 2^64. Index times entry size alone stays below
  // 2^32.
  if (offset < layout.sectionTableOffset || !read(offset, layout.is64 ? 64 : 40, entry)) return std::nullopt;
  const Decoder decode(entry, layout.bigEndian);
  Section section;
  section.type = static_cast<std::uint32_t>(decode.Number(4, 4));
  section.offset = layout.is64 ? decode.Number(24, 8) : decode.Number(16, 4);
  section.size = layout.is64 ? decode.Number(32, 8) : decode.Number(20, 4);
  section.alignment = layout.is64 ? decode.Number(48, 8) : decode.Number(32, 4);
  return section;
}

// The key and value texts of a descriptor: pairs of NUL-ended texts, nothing
// left over; a key is never empty.
std::optional<VersionRecord> ParseDescriptor(std::string_view descriptor) {
  VersionRecord record;
  while (!descriptor.empty()) {
    const std::size_t keyEnd = descriptor.find('\0');
    // An empty key, a missing NUL after a key or a value, or bytes left over makes the whole
    // record invalid. An empty descriptor gives an empty record, and empty values are allowed. For
    // example, "A\0" "1,2\0" gives the one pair ("A", "1,2").
    if (keyEnd == 0 || keyEnd == std::string_view::npos) return std::nullopt;
    const std::size_t valueEnd = descriptor.find('\0', keyEnd + 1);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    record.emplace_back(descriptor.substr(0, keyEnd), descriptor.substr(keyEnd + 1, valueEnd - keyEnd - 1));
    descriptor.remove_prefix(valueEnd + 1);
  }
  return record;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t alignment) {
  // Rounds up to a multiple: 6 with alignment 4 gives 8. Alignment is always 4 or 8 here, never
  // zero.
  return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one section. Sets `found` when it holds the version
// note; the record is nothing when that note is broken.
std::optional<VersionRecord> FindInNotes(const std::string& notes, bool bigEndian, std::uint64_t alignment,
                                         bool& found) {
  const Decoder decode(reinterpret_cast<const unsigned char*>(notes.data()), bigEndian);
  std::uint64_t at = 0;
  while (at <= notes.size() && notes.size() - at >= 12) {
    const std::uint64_t nameSize = decode.Number(at, 4);
    const std::uint64_t descriptorSize = decode.Number(at + 4, 4);
    const std::uint64_t type = decode.Number(at + 8, 4);
    const std::uint64_t nameAt = at + 12;
    const std::uint64_t descriptorAt = nameAt + AlignUp(nameSize, alignment);
    // A note that overruns the section ends this walk with `found` still false, so the caller goes
    // on to the next section.
    if (descriptorAt > notes.size() || notes.size() - descriptorAt < descriptorSize) return std::nullopt;
    if (std::string_view(notes).substr(nameAt, nameSize) == kNoteOwner && type == kNoteTypeVersion) {
      found = true;
      return ParseDescriptor(std::string_view(notes).substr(descriptorAt, descriptorSize));
    }
    at = descriptorAt + AlignUp(descriptorSize, alignment);
  }
  return std::nullopt;
}

}  // namespace

std::optional<VersionRecord> ParseVersionRecord(const ReadBytes& read) {
  const std::optional<ElfLayout> layout = ReadLayout(read);
  if (!layout) return std::nullopt;
  // The first note section that holds the version note decides, even when its record is broken. An
  // unreadable section entry ends the search.
  for (std::uint16_t index = 0; index < layout->sectionCount; ++index) {
    const std::optional<Section> section = ReadSection(read, *layout, index);
    if (!section) return std::nullopt;
    if (section->type != kSectionTypeNote || section->size > kMaxNoteSectionSize) continue;
    std::string notes(section->size, '\0');
    if (!read(section->offset, notes.size(), reinterpret_cast<unsigned char*>(notes.data()))) return std::nullopt;
    bool found = false;
    std::optional<VersionRecord> record =
        FindInNotes(notes, layout->bigEndian, section->alignment == 8 ? 8 : 4, found);
    if (found) return record;
  }
  return std::nullopt;
}

std::optional<VersionRecord> ReadVersionRecord(const wxString& path) {
  const std::filesystem::path file(std::string(path.utf8_str()));
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  return ParseVersionRecord([&stream](std::uint64_t offset, std::size_t size, unsigned char* out) {
    // A short read sets eof and fail, which would make every later seek and read fail, so they are
    // cleared first.
    stream.clear();
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
    stream.seekg(static_cast<std::streamoff>(offset));
    stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(stream.gcount()) == size;
  });
}

wxString VersionValue(const VersionRecord& record, const wxString& key) {
  const std::string wanted(key.utf8_str());
  for (const auto& [name, value] : record) {
    if (name == wanted) {
      wxString text = wxString::FromUTF8(value);
      text.Replace(",", ".");
      return text;
    }
  }
  return wxString();
}

wxString GetFileVersion(const wxString& file, const wxString& key) {
  const std::optional<VersionRecord> record = ReadVersionRecord(file);
  return record ? VersionValue(*record, key) : wxString();
}
