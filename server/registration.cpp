#include "server/registration.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/server_app.h"

namespace {

using namespace plat;

// The dependency list: "RPCSS", ended by two zeros.
constexpr char kDependencies[] = "RPCSS\0";
constexpr DWORD kServiceConfigBufferSize = 1000;

// Closes a service manager handle when it goes out of scope.
class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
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

// An existing service of our display name: stopped and switched to automatic start.
bool updateExistingService(SC_HANDLE manager, const SOCmnString& serviceName, const SOCmnString& path) {
  ScopedServiceHandle service(OpenServiceA(manager, serviceName.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return false;
  alignas(QUERY_SERVICE_CONFIGA) char buffer[kServiceConfigBufferSize];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
  DWORD needed = 0;
  if (!QueryServiceConfigA(service.get(), config, sizeof buffer, &needed)) return false;
  if (!config->lpDisplayName || std::strcmp(config->lpDisplayName, ServerIdentity::kServiceDisplayName) != 0)
    return false;
  stopService(service.get());
  return ChangeServiceConfigA(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr,
                              ServerIdentity::kServiceDisplayName) != 0;
}

}  // namespace

SOCmnString quotedProgramPath() {
  const std::string path = program_path();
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
  return GetLastError() == ERROR_SERVICE_EXISTS && updateExistingService(manager.get(), serviceName, path);
}

bool removeService(const SOCmnString& serviceName) {
  ScopedServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return false;
  ScopedServiceHandle service(OpenServiceA(manager.get(), serviceName.c_str(), SERVICE_ALL_ACCESS));
  if (!service) return false;
  stopService(service.get());
  return DeleteService(service.get()) != 0;
}

void stopService(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return;
  const std::uint64_t deadline = monotonic_ms() + kStopServiceWaitMs;
  while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING &&
         monotonic_ms() < deadline)
    sleep_ms(kStopServicePollMs);
}

bool writeClassesRootValue(const SOCmnString& subKey, const char* valueName, DWORD type, const void* data,
                           DWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
  const LONG result = RegSetValueExA(key, valueName, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

bool registerLocalServer32() {
  const SOCmnString path = quotedProgramPath();
  if (path.isEmpty()) return false;
  return writeClassesRootValue(SOCmnString("CLSID\\") + ServerIdentity::kClsid + "\\LocalServer32", nullptr, REG_SZ,
                               path.c_str(), static_cast<DWORD>(path.getLength() + 1));
}
