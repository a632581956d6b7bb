/*
 * Wraps the platform registry calls for one key named by a root and a path. Exists and HasSubKeys
 * open a short-lived handle of their own; Open or Create keep one in m_key for the value calls,
 * and Close or the destructor releases it. Names, paths and text cross to the narrow calls as
 * UTF-8, and numbers are stored byte by byte, low byte first.
 */
#include "wizard/registry_key.h"

namespace {

// Every registry call here takes narrow strings, so each wxString is converted to UTF-8 first.
std::string Narrow(const wxString& text) { return std::string(text.utf8_str()); }

}  // namespace

wxString RegKey::GetName() const {
  // Any root other than classes root or current user is shown as HKEY_LOCAL_MACHINE.
  wxString root = m_root == plat::HKEY_CLASSES_ROOT   ? "HKEY_CLASSES_ROOT"
                  : m_root == plat::HKEY_CURRENT_USER ? "HKEY_CURRENT_USER"
                                                      : "HKEY_LOCAL_MACHINE";
  return root + "\\" + m_path;
}

bool RegKey::Exists() const {
  plat::HKEY key = nullptr;
  if (plat::RegOpenKeyExA(m_root, Narrow(m_path).c_str(), 0, plat::KEY_QUERY_VALUE, &key) != plat::ERROR_SUCCESS)
    return false;
  plat::RegCloseKey(key);
  return true;
}

bool RegKey::HasSubKeys() const {
  plat::HKEY key = nullptr;
  if (plat::RegOpenKeyExA(m_root, Narrow(m_path).c_str(), 0, plat::KEY_READ, &key) != plat::ERROR_SUCCESS)
    return false;
  plat::DWORD subKeys = 0;
  // Only the sub-key count is asked for; every other output is passed as null.
  const bool ok = plat::RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr) == plat::ERROR_SUCCESS;
  plat::RegCloseKey(key);
  return ok && subKeys > 0;
}

bool RegKey::Open(plat::REGSAM access) {
  // Closing first keeps a second Open from leaving the earlier handle open.
  Close();
  return plat::RegOpenKeyExA(m_root, Narrow(m_path).c_str(), 0, access, &m_key) == plat::ERROR_SUCCESS;
}

bool RegKey::Create() {
  Close();
  return plat::RegCreateKeyExA(m_root, Narrow(m_path).c_str(), 0, nullptr, plat::REG_OPTION_NON_VOLATILE,
                               plat::KEY_ALL_ACCESS, nullptr, &m_key, nullptr) == plat::ERROR_SUCCESS;
}

void RegKey::Close() {
  if (m_key) plat::RegCloseKey(m_key);
  m_key = nullptr;
}

// Reads in two calls: the first, with no buffer, learns the size; the second fills the buffer and
// may report fewer bytes, which the resize keeps. Without an open key nothing is read.
std::optional<std::vector<std::uint8_t>> RegKey::Query(const wxString& name, plat::DWORD& type) const {
  if (!m_key) return std::nullopt;
  const std::string valueName = Narrow(name);
  plat::DWORD size = 0;
  if (plat::RegQueryValueExA(m_key, valueName.c_str(), nullptr, &type, nullptr, &size) != plat::ERROR_SUCCESS)
    return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if (plat::RegQueryValueExA(m_key, valueName.c_str(), nullptr, &type, data.data(), &size) != plat::ERROR_SUCCESS)
    return std::nullopt;
  data.resize(size);
  return data;
}

std::vector<wxString> RegKey::ValueNames() const {
  std::vector<wxString> names;
  // The condition ends the loop at once when no key is open; otherwise it runs until the
  // enumeration reports anything but success or more data.
  for (plat::DWORD index = 0; m_key; ++index) {
    char name[256];
    plat::DWORD size = sizeof name;
    const plat::LONG result =
        plat::RegEnumValueA(m_key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    // A name that does not fit the 256-char buffer is skipped and the index moves on to the next
    // value.
    if (result == plat::ERROR_MORE_DATA) continue;
    if (result != plat::ERROR_SUCCESS) break;
    names.push_back(wxString::FromUTF8(name, size));
  }
  return names;
}

bool RegKey::HasValue(const wxString& name) const {
  plat::DWORD type = 0;
  return Query(name, type).has_value();
}

std::optional<wxString> RegKey::QueryText(const wxString& name) const {
  plat::DWORD type = 0;
  auto data = Query(name, type);
  // The text ends at the first NUL, which drops the terminator stored with REG_SZ and anything
  // after it.
  if (!data || (type != plat::REG_SZ && type != plat::REG_EXPAND_SZ)) return std::nullopt;
  std::string text(data->begin(), data->end());
  text = text.substr(0, text.find('\0'));
  return wxString::FromUTF8(text);
}

std::optional<std::vector<std::uint8_t>> RegKey::QueryBinary(const wxString& name) const {
  plat::DWORD type = 0;
  auto data = Query(name, type);
  if (!data || type != plat::REG_BINARY) return std::nullopt;
  return data;
}

std::optional<std::uint32_t> RegKey::QueryNumber(const wxString& name) const {
  plat::DWORD type = 0;
  auto data = Query(name, type);
  if (!data || type != plat::REG_DWORD || data->size() != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t value = 0;
  // Byte i is shifted by 8*i: bytes 01 02 00 00 give 0x0201.
  for (std::size_t i = 0; i < sizeof value; ++i) value |= static_cast<std::uint32_t>((*data)[i]) << (8 * i);
  return value;
}

bool RegKey::Set(const wxString& name, plat::DWORD type, const std::vector<std::uint8_t>& data) {
  return m_key && plat::RegSetValueExA(m_key, Narrow(name).c_str(), 0, type, data.data(),
                                       static_cast<plat::DWORD>(data.size())) == plat::ERROR_SUCCESS;
}

bool RegKey::SetText(const wxString& name, const wxString& value) {
  const std::string text = Narrow(value);
  // The NUL terminator is stored with the text.
  std::vector<std::uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return Set(name, plat::REG_SZ, data);
}

bool RegKey::SetBinary(const wxString& name, const std::vector<std::uint8_t>& value) {
  return Set(name, plat::REG_BINARY, value);
}

bool RegKey::SetNumber(const wxString& name, std::uint32_t value) {
  std::vector<std::uint8_t> data;
  // Low byte first: 0x0102 is stored as 02 01 00 00, the order QueryNumber reads back.
  for (std::size_t i = 0; i < sizeof value; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return Set(name, plat::REG_DWORD, data);
}

bool RegKey::DeleteValue(const wxString& name) {
  return m_key && plat::RegDeleteValueA(m_key, Narrow(name).c_str()) == plat::ERROR_SUCCESS;
}
