// SODaSEntry's registration of the server below HKEY_CLASSES_ROOT (the keys
// are listed in entry.h).
#include <initializer_list>
#include <string>
#include <utility>

#include "opckit/da/entry.h"
#include "platform/files.h"
#include "platform/opc_da.h"
#include "platform/registry.h"

namespace {

constexpr char kCategories[] = "\\Implemented Categories";

// The server is entered under each of these three category ids, and unregistering removes the same
// three.
const plat::CATID* const kOpcDaCategories[] = {&plat::CATID_OPCDAServer10, &plat::CATID_OPCDAServer20,
                                               &plat::CATID_OPCDAServer30};

using plat::HKEY_CLASSES_ROOT;

// Creates `key` (with the keys above it) and sets its text values; a null
// name is the key's default value.
bool writeKey(const std::string& key, std::initializer_list<std::pair<const char*, std::string>> values) {
  plat::HKEY handle = nullptr;
  // If the key cannot be created or opened, nothing is written and the call fails.
  if (plat::RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, plat::REG_OPTION_NON_VOLATILE,
                            plat::KEY_ALL_ACCESS, nullptr, &handle, nullptr) != plat::ERROR_SUCCESS) {
    return false;
  }
  bool written = true;
  for (const auto& [name, text] : values) {
    // Once a value fails, && skips the rest, but the key is still closed below. The length counts
    // the terminating null of the REG_SZ text.
    written = written && plat::RegSetValueExA(handle, name, 0, plat::REG_SZ,
                                              reinterpret_cast<const plat::BYTE*>(text.c_str()),
                                              static_cast<DWORD>(text.size() + 1)) == plat::ERROR_SUCCESS;
  }
  plat::RegCloseKey(handle);
  return written;
}

// An absent key or value counts as removed, so unregistering twice, or after a partial
// registration, still succeeds.
bool gone(plat::LONG error) { return error == plat::ERROR_SUCCESS || error == plat::ERROR_FILE_NOT_FOUND; }

bool removeValue(const std::string& key, const char* name) {
  plat::HKEY handle = nullptr;
  const plat::LONG opened = plat::RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, plat::KEY_SET_VALUE, &handle);
  // A key that cannot be opened returns at once with no handle to close, and a missing key counts
  // as success.
  if (opened != plat::ERROR_SUCCESS) return gone(opened);
  const plat::LONG error = plat::RegDeleteValueA(handle, name);
  plat::RegCloseKey(handle);
  return gone(error);
}

// Deletes the key with all its subkeys and values.
bool removeTree(const std::string& key) { return gone(plat::RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str())); }

std::string classKey(const plat::CLSID& clsid) { return "CLSID\\" + plat::guid_to_string(clsid); }

}  // namespace

bool SODaSEntry::registerServer() {
  plat::CLSID clsid{};
  std::string progId, independent, description, service;
  {
    // The fields are copied under the lock, and the registry is written without it.
    std::lock_guard lock(mutex_);
    clsid = clsid_;
    progId = progId_.str();
    independent = progIdIndependent_.str();
    description = description_.str();
    service = serviceName_.str();
  }
  // Nothing is written without a non-zero class id and both program ids.
  if (clsid == plat::CLSID{} || progId.empty() || independent.empty()) return false;
  const std::string clsidText = plat::guid_to_string(clsid);
  const std::string cls = classKey(clsid);
  const std::string app = "AppID\\" + clsidText;
  // Writing stops at the first failure through &&. LocalServer32 holds this program's path in
  // quotes. LocalService is set only when a service name is given; otherwise it is removed, so a
  // service entry from an earlier registration does not remain.
  bool written = writeKey(cls, {{nullptr, description}, {"AppID", clsidText}}) &&
                 writeKey(cls + "\\ProgID", {{nullptr, progId}}) &&
                 writeKey(cls + "\\VersionIndependentProgID", {{nullptr, independent}}) &&
                 writeKey(cls + "\\LocalServer32", {{nullptr, '"' + plat::program_path() + '"'}}) &&
                 writeKey(progId, {{nullptr, description}}) && writeKey(progId + "\\CLSID", {{nullptr, clsidText}}) &&
                 writeKey(independent, {{nullptr, description}}) &&
                 writeKey(independent + "\\CLSID", {{nullptr, clsidText}}) &&
                 writeKey(independent + "\\CurVer", {{nullptr, progId}}) && writeKey(app, {{nullptr, description}}) &&
                 (service.empty() ? removeValue(app, "LocalService") : writeKey(app, {{"LocalService", service}}));
  for (const plat::CATID* category : kOpcDaCategories) {
    // Each category is an empty key whose name is the category id's text.
    written = written && writeKey(cls + kCategories + "\\" + plat::guid_to_string(*category), {});
  }
  return written;
}

bool SODaSEntry::unregisterServer() {
  plat::CLSID clsid{};
  std::string progId, independent;
  {
    std::lock_guard lock(mutex_);
    clsid = clsid_;
    progId = progId_.str();
    independent = progIdIndependent_.str();
  }
  if (clsid == plat::CLSID{}) return false;
  bool removed = unregisterCategories();
  for (const std::string& key : {classKey(clsid), "AppID\\" + plat::guid_to_string(clsid), progId, independent}) {
    // Every key is tried even after one fails, since removed stands to the right of &&. An empty
    // program id is skipped.
    removed = (key.empty() || removeTree(key)) && removed;
  }
  return removed;
}

bool SODaSEntry::unregisterCategories() {
  const std::string categories = classKey(getCLSID()) + kCategories;
  bool removed = true;
  for (const plat::CATID* category : kOpcDaCategories) {
    const std::string key = categories + "\\" + plat::guid_to_string(*category);
    // Each category key is deleted on its own, and a missing one counts as removed.
    removed = gone(plat::RegDeleteKeyA(HKEY_CLASSES_ROOT, key.c_str())) && removed;
  }
  // The key itself only when no other category is left in it.
  plat::RegDeleteKeyA(HKEY_CLASSES_ROOT, categories.c_str());
  return removed;
}
