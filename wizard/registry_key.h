#pragma once
// RegKey: one open key of the registry store for the wizard's reads and
// writes, closed when it goes. Keys are named by their root and a path below
// it ("SOFTWARE\Microsoft\Windows\CurrentVersion\Run").
#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

class RegKey {
 public:
  RegKey(plat::HKEY root, const wxString& path) : m_root(root), m_path(path) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { Close(); }

  // The root's name, '\' and the path, as a user reads it.
  wxString GetName() const;
  bool Exists() const;
  // True when the key exists and has at least one sub-key.
  bool HasSubKeys() const;

  bool Open(plat::REGSAM access);
  // Opens the key, creating it and the keys above it when missing.
  bool Create();
  void Close();

  // The names of the key's values, in the store's order.
  std::vector<wxString> ValueNames() const;
  bool HasValue(const wxString& name) const;
  std::optional<wxString> QueryText(const wxString& name) const;
  std::optional<std::vector<std::uint8_t>> QueryBinary(const wxString& name) const;
  std::optional<std::uint32_t> QueryNumber(const wxString& name) const;
  bool SetText(const wxString& name, const wxString& value);
  bool SetBinary(const wxString& name, const std::vector<std::uint8_t>& value);
  bool SetNumber(const wxString& name, std::uint32_t value);
  bool DeleteValue(const wxString& name);

 private:
  // The value's type and bytes, or nothing when it cannot be read.
  std::optional<std::vector<std::uint8_t>> Query(const wxString& name, plat::DWORD& type) const;
  bool Set(const wxString& name, plat::DWORD type, const std::vector<std::uint8_t>& data);

  plat::HKEY m_root;
  wxString m_path;
  plat::HKEY m_key = nullptr;
};
