#pragma once
// A private copy of the staged installation for the tests that run the real
// server programs: bin/ (the server copies its libraries beside itself, so
// parallel tests must not share it) and Web/ below the test's machine folder,
// and a "devcfg.xml" without devices on a reserved HTTP port. While it lives, its
// bin/ is the working folder, from which the controller takes the server,
// `net` and the scripts.
#include <string>

namespace wiztest {

// Generous: a loaded machine may take long to start a sanitized server.
constexpr unsigned kServerWaitMs = 60000;

class StagedInstallation {
 public:
  StagedInstallation();
  ~StagedInstallation();
  StagedInstallation(const StagedInstallation&) = delete;
  StagedInstallation& operator=(const StagedInstallation&) = delete;

  // False when the copy or the configuration failed (reported to the test).
  bool IsReady() const { return m_ready; }
  const std::string& Bin() const { return m_bin; }
  // The HTTP port of the configuration.
  unsigned HttpPort() const { return m_httpPort; }

 private:
  bool Prepare();

  std::string m_bin;
  std::string m_previousDir;
  unsigned m_httpPort = 0;
  bool m_ready = false;
};

}  // namespace wiztest
