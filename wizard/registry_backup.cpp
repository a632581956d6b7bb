/*
 * Saves and writes back the server AppID's DCOM values through RegKey: Backup reads them with
 * query access, Restore writes the saved ones with set access, and a toolkit module creates the
 * global backup at start and deletes it at exit.
 */
#include "wizard/registry_backup.h"

#include <wx/link.h>
#include <wx/module.h>

#include "wizard/registry_key.h"

RegistryBackup* g_registryBackup = nullptr;

namespace {

const char* const kLaunchPermission = "LaunchPermission";
const char* const kAccessPermission = "AccessPermission";
const char* const kRunAs = "RunAs";
const char* const kAuthenticationLevel = "AuthenticationLevel";

// Each call gives a new, unopened key for the server's AppID below HKEY_CLASSES_ROOT.
RegKey AppIdKey() { return RegKey(plat::HKEY_CLASSES_ROOT, wxString("AppID\\") + kServerClsid); }

}  // namespace

void RegistryBackup::Backup() {
  // Cleared first: a value an earlier backup found must not be written back
  // once it is gone.
  *this = RegistryBackup();
  RegKey key = AppIdKey();
  // When the key cannot be opened the backup stays empty, so a later Restore writes nothing.
  if (!key.Open(plat::KEY_QUERY_VALUE)) return;
  m_launchPermission = key.QueryBinary(kLaunchPermission).value_or(std::vector<std::uint8_t>());
  m_accessPermission = key.QueryBinary(kAccessPermission).value_or(std::vector<std::uint8_t>());
  m_runAs = key.QueryText(kRunAs).value_or(wxString());
  m_authenticationLevel = key.QueryNumber(kAuthenticationLevel);
}

void RegistryBackup::Restore(RegistrationMode mode) {
  if (mode == kNotRegistered) return;
  RegKey key = AppIdKey();
  if (!key.Open(plat::KEY_SET_VALUE)) return;
  // An empty saved value counts as missing and is not written, so a value absent at backup time
  // stays as the registration left it.
  if (!m_launchPermission.empty()) key.SetBinary(kLaunchPermission, m_launchPermission);
  if (!m_accessPermission.empty()) key.SetBinary(kAccessPermission, m_accessPermission);
  if (!m_runAs.empty()) key.SetText(kRunAs, m_runAs);
  // Only the service registration gets the authentication level back, and only when Backup read it
  // as a DWORD.
  if (mode == kRegisteredAsService && m_authenticationLevel) key.SetNumber(kAuthenticationLevel, *m_authenticationLevel);
}

// Creates the backup with the toolkit.
class RegistryBackupModule : public wxModule {
 public:
  bool OnInit() override {
    g_registryBackup = new RegistryBackup;
    return true;
  }
  void OnExit() override {
    delete g_registryBackup;
    g_registryBackup = nullptr;
  }

 private:
  wxDECLARE_DYNAMIC_CLASS(RegistryBackupModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(RegistryBackupModule, wxModule);

// Keeps this file linked in even when nothing refers to its symbols, so the module's OnInit still
// runs.
wxFORCE_LINK_THIS_MODULE(registry_backup);
