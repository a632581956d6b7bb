#pragma once
// Version records of the deliverables. Each program and library carries its
// record in an ELF note written at build time (cmake/VersionRecord.cmake):
// owner "Pelda", type 1, its descriptor a sequence of key and value texts,
// each ending with a NUL byte ("FileVersion", "ProductVersion",
// "FileDescription", "ProductName"). The record is read from the file as
// data; the file is never loaded. A file without a record, or with a
// malformed one, is unversioned.
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The key and value texts of a record, in the order they are written.
using VersionRecord = std::vector<std::pair<std::string, std::string>>;

// Reads `size` bytes at `offset` of a file into `out`; false when the file
// does not hold them all.
using ReadBytes = std::function<bool(std::uint64_t offset, std::size_t size, unsigned char* out)>;

// The record of the ELF file that `read` reads (32 or 64 bits, either byte
// order); nothing for a file that is no ELF file, has no record or a broken one.
std::optional<VersionRecord> ParseVersionRecord(const ReadBytes& read);
// The record of the regular file at `path`; nothing as above, or when it
// cannot be read.
std::optional<VersionRecord> ReadVersionRecord(const wxString& path);

// The value of `key` in the record of `file` with every ',' replaced by '.'
// (blanks stay: "1, 5, 1, 485" gives "1. 5. 1. 485"); empty when the file has
// no record or the record no such key.
wxString GetFileVersion(const wxString& file, const wxString& key);
// The same for a record already read.
wxString VersionValue(const VersionRecord& record, const wxString& key);
