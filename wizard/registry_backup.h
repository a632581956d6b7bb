#pragma once
// RegistryBackup: keeps the DCOM settings of the server's AppID
// ("LaunchPermission", "AccessPermission", "RunAs", "AuthenticationLevel")
// across a registration switch, which may rewrite them. `g_registryBackup`
// is the one of the run, created and destroyed with the toolkit.
#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "wizard/opc_handler.h"

class RegistryBackup {
 public:
  // Reads the four values as they are now; a value that is missing leaves
  // nothing saved for it.
  void Backup();
  // Writes the saved values back for the registration `mode` now in force:
  // nothing without a registration, the authentication level only for the
  // service.
  void Restore(RegistrationMode mode);

 private:
  std::vector<std::uint8_t> m_launchPermission;
  std::vector<std::uint8_t> m_accessPermission;
  std::optional<std::uint32_t> m_authenticationLevel;
  wxString m_runAs;
};

extern RegistryBackup* g_registryBackup;
