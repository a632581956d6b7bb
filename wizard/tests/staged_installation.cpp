/*
 * Builds a private copy of the staged installation below the machine folder for each test and
 * makes its bin folder the working folder. Prepare copies the top level of the staged bin and the
 * whole Web tree, and makes sure the configuration folder exists. It then loads the device
 * configuration, sets a reserved HTTP port and saves it. The constructor keeps the outcome for
 * IsReady, and the destructor returns to the working folder that was current before.
 */
#include "wizard/tests/staged_installation.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "testsupport/reserved_port.h"
#include "wizard/app_paths.h"
#include "wizard/device_config.h"

namespace wiztest {

namespace {

// Copies the files of `from`, and with `deep` its folders too.
bool CopyFolder(const std::string& from, const std::string& to, bool deep) {
  if (!plat::make_dirs(to)) return false;
  for (const std::string& name : plat::list_dir(from)) {
    const std::string source = plat::join_path(from, name);
    const std::string target = plat::join_path(to, name);
    // Without deep a subfolder is skipped, neither copied nor counted as a failure.
    if (plat::is_directory(source) && !deep) continue;
    if (plat::is_directory(source) ? !CopyFolder(source, target, deep) : !plat::copy_file(source, target)) {
      ADD_FAILURE() << "cannot copy " << source;
      return false;
    }
  }
  return true;
}

}  // namespace

StagedInstallation::StagedInstallation()
    : m_bin(plat::join_path(plat::machine_dir(), "install/bin")), m_previousDir(plat::current_dir()) {
  m_ready = Prepare();
}

StagedInstallation::~StagedInstallation() { plat::change_dir(m_previousDir); }

bool StagedInstallation::Prepare() {
  const std::string root = plat::join_path(plat::machine_dir(), "install");
  // The bin folder is copied flat, and Web is copied with all its subfolders.
  if (!CopyFolder(PELDA_STAGE_BIN, m_bin, false) || !CopyFolder(PELDA_STAGE_DIR "/Web", root + "/Web", true)) {
    return false;
  }
  if (!EnsureConfigDir(true)) return false;
  DeviceConfig config;
  if (!config.Load(GetDevCfgPath())) return false;
  // A reserved port keeps parallel tests from clashing on the server's HTTP port.
  m_httpPort = testfix::reserved_port();
  config.SetIpPort(wxString::Format("%u", m_httpPort));
  // The working folder changes only after the configuration was saved, so a failed save leaves the
  // previous folder in place.
  return config.Save(true) && plat::change_dir(m_bin);
}

}  // namespace wiztest
