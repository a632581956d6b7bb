/*
 * Windows registration of the server. It installs the service entry or takes over an existing one,
 * removes it, stops a running service with a bounded wait, and writes the LocalServer32 value of
 * the class id. The program's quoted path serves both as the service binary path and as the
 * LocalServer32 value; an empty path makes either step fail. ScopedServiceHandle closes every
 * service manager handle on each return path.
 */
#include "server/registration.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/server_app.h"

namespace {

using namespace plat;

// The dependency list: "RPCSS", ended by two zeros.
constexpr char kDependencies[] = "RPCSS\0";
// Size of the buffer that QueryServiceConfigA fills; a configuration larger than this makes the
// query fail, and the existing service is then not updated.
constexpr DWORD kServiceConfigBufferSize = 1000;

// Closes a service manager handle when it goes out of scope.
class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
  // Copying is deleted so that each handle is closed exactly once.
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  ~ScopedServiceHandle() {
    if (m_handle) CloseServiceHandle(m_handle);
  }
  SC_HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  SC_HANDLE m_handle;
};

// A service that this registration stopped for a change that then failed
// runs again, or standard error says that it stays stopped and why.
void startAgainAfterFailedChange(SC_HANDLE service, const SOCmnString& serviceName) {
  // Read first, because StartServiceA overwrites the last error.
  const DWORD changeError = GetLastError();
  if (StartServiceA(service, 0, nullptr)) {
    std::fprintf(stderr, "The service '%s' could not be changed (error %u); it was started again.\n",
                 serviceName.c_str(), changeError);
    return;
  }
  std::fprintf(stderr,
               "The service '%s' could not be changed (error %u) nor started again (error %u): it is stopped.\n",
               serviceName.c_str(), changeError, GetLastError());
}

// An existing service of our display name: stopped and switched to automatic
// start; when the switch fails, a service that ran is started again.
bool updateExistingService(SC_HANDLE manager, const SOCmnString& serviceName, const SOCmnString& path) {
  ScopedServiceHandle service(OpenServiceA(manager, serviceName.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return false;
  alignas(QUERY_SERVICE_CONFIGA) char buffer[kServiceConfigBufferSize];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  if (!QueryServiceConfigA(service.get(), config, sizeof buffer, &needed)) return false;
  // Only a service with our display name is taken over; a service with another display name under
  // the same key name is left alone, and the install fails.
  if (!config->lpDisplayName || std::strcmp(config->lpDisplayName, ServerIdentity::kServiceDisplayName) != 0)
    return false;
  // True only when this call stopped the service, so a service that was not running is not started
  // after a failed change.
  const bool stopped = stopService(service.get());
  // A new service is created with demand start, while a service that is taken over switches to
  // automatic start. The null arguments leave the load order group, the account and the password
  // unchanged, and on success the service stays stopped.
  if (ChangeServiceConfigA(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                           path.c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr,
                           ServerIdentity::kServiceDisplayName)) {
    return true;
  }
  if (stopped) startAgainAfterFailedChange(service.get(), serviceName);
  return false;
}

}  // namespace

SOCmnString quotedProgramPath() {
  const std::string path = program_path();
  // The quotes keep a path with spaces as one command; an empty program path gives an empty text,
  // which every caller treats as failure.
  return path.empty() ? SOCmnString() : SOCmnString("\"" + path + "\"");
}

bool installService(const SOCmnString& serviceName) {
  const SOCmnString path = quotedProgramPath();
  if (path.isEmpty()) return false;
  ScopedServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  ScopedServiceHandle service(CreateServiceA(manager.get(), serviceName.c_str(), ServerIdentity::kServiceDisplayName,
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, kDependencies, nullptr,
                                       nullptr));
  if (service) return true;
  // The last error is read right after CreateServiceA; only "service exists" leads on to the
  // update.
  return GetLastError() == ERROR_SERVICE_EXISTS && updateExistingService(manager.get(), serviceName, path);
}

bool removeService(const SOCmnString& serviceName) {
  ScopedServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  ScopedServiceHandle service(OpenServiceA(manager.get(), serviceName.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return false;
  // The stop result is ignored: a service that could not be stopped is still marked for deletion.
  stopService(service.get());
  return DeleteService(service.get()) != 0;
}

bool stopService(SC_HANDLE service) {
  SERVICE_STATUS status{};
  // A refused stop request (for example, a service that is not running) returns false without
  // waiting.
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return false;
  // The wait ends when the state leaves STOP_PENDING, the query fails, or the deadline passes.
  // True comes back in all three cases, so it means the stop was accepted, not that it finished.
  const std::uint64_t deadline = monotonic_ms() + kStopServiceWaitMs;
  while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING &&
         monotonic_ms() < deadline)
    sleep_ms(kStopServicePollMs);
  return true;
}

bool writeClassesRootValue(const SOCmnString& subKey, const char* valueName, DWORD type, const void* data,
                           DWORD size) {
  HKEY key = nullptr;
  // The key must already exist; it is not created here.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  const LONG result = RegSetValueExA(key, valueName, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

bool registerLocalServer32() {
  const SOCmnString path = quotedProgramPath();
  if (path.isEmpty()) return false;
  // The size counts the terminating zero, as REG_SZ data needs. The null value name writes the
  // key's default value.
  return writeClassesRootValue(SOCmnString("CLSID\\") + ServerIdentity::kClsid + "\\LocalServer32", nullptr, REG_SZ,
                               path.c_str(), static_cast<DWORD>(path.getLength() + 1));
}
