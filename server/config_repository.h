#pragma once
// ConfigRepository: the server's process-wide configuration, filled once from
// "typecfg.xml", "devcfg.xml" and "errcfg.xml" at start-up and read-only
// afterwards. Lookups by name find the first record with exactly that name.
#include <cstdint>

#include "opckit/core/cmnstring.h"
#include "opckit/core/list.h"
#include "server/config_records.h"

class ConfigRepository {
 public:
  // The one repository, created on first use.
  static ConfigRepository& instance();
  // Destroys the repository; the next instance() creates a new, empty one.
  static void release();

  ConfigRepository(const ConfigRepository&) = delete;
  ConfigRepository& operator=(const ConfigRepository&) = delete;

  SOCmnPointer<DeviceTypeConfig> findDeviceType(const SOCmnString& name) const { return m_deviceTypes.findKey(name); }
  SOCmnPointer<ScaleCommandConfig> findScaleCommand(const SOCmnString& name) const {
    return m_scaleCommands.findKey(name);
  }
  // The text of an error code in the used language, or the code as decimal text.
  void getErrorString(int code, SOCmnString& out) const;

  void addDeviceType(const SOCmnPointer<DeviceTypeConfig>& type) { m_deviceTypes.add(type, type->getName()); }
  void addDevice(const SOCmnPointer<DeviceConfig>& device) { m_devices.add(device, device->getName()); }
  void addScaleCommand(const SOCmnPointer<ScaleCommandConfig>& command) {
    m_scaleCommands.add(command, command->getName());
  }
  void setErrorConfig(SOCmnPointer<ErrorConfig> errors) { m_errorConfig = std::move(errors); }
  const SOCmnPointer<ErrorConfig>& getErrorConfig() const { return m_errorConfig; }

  const SOCmnList<DeviceTypeConfig>& getDeviceTypes() const { return m_deviceTypes; }
  const SOCmnList<DeviceConfig>& getDevices() const { return m_devices; }
  const SOCmnList<ScaleCommandConfig>& getScaleCommands() const { return m_scaleCommands; }

  const SOCmnString& getReceiverPath() const { return m_receiverPath; }
  void setReceiverPath(const SOCmnString& path) { m_receiverPath = path; }
  std::uint16_t getIpPort() const { return m_ipPort; }
  void setIpPort(std::uint16_t port) { m_ipPort = port; }

  static constexpr const char* kDefaultReceiverPath = "Kelvaring/PELDA";
  static constexpr std::uint16_t kDefaultIpPort = 8087;

 private:
  ConfigRepository() = default;
  ~ConfigRepository() = default;

  SOCmnList<DeviceTypeConfig> m_deviceTypes;
  SOCmnList<DeviceConfig> m_devices;
  SOCmnList<ScaleCommandConfig> m_scaleCommands;
  SOCmnPointer<ErrorConfig> m_errorConfig;
  SOCmnString m_receiverPath = kDefaultReceiverPath;
  std::uint16_t m_ipPort = kDefaultIpPort;
};
