#pragma once
// CServerApp: the server's one application object. It holds the server's
// identity for the OPC kit, the trace settings, the request path (units,
// tags, command index, request queue and I/O thread) and the two events that
// hold client calls back until start-up has got far enough. The two start-ups
// (the service's and the program's) call it in this order:
//
//   CServerApp* app = CServerApp::create();
//   app->initialize();            // trace handler, default trace settings
//   app->prepare();               // the kit entry set up and started
//   app->handleCommandLine(...);  // registration runs end here
//   app->loadConfiguration();     // the three files, the address space
//   app->start();                 // HTTP, I/O thread, one unit per device
//   ...                           // serve until told to stop
//   app->stop();                  // units, clients, kit, I/O thread
//   app->finalize();              // units destroyed, repository released
//   app->removeTraceHandler();
//   CServerApp::destroy();
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/da/entry.h"
#include "opckit/da/event_handler.h"
#include "platform/com.h"
#include "platform/event.h"
#include "platform/message_loop.h"
#include "server/config_records.h"
#include "server/trace_settings.h"

class RequestPath;

// The server's identity, the same in both programs.
namespace ServerIdentity {
inline constexpr const char* kClsid = "{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";
inline constexpr const char* kProgId = "Kelvaring.PeldaOPCDriver.DA.1";
inline constexpr const char* kVersionIndependentProgId = "Kelvaring.PeldaOPCDriver.DA";
inline constexpr const char* kDescription = "Kelvaring PELDA OPC QTAVServer";
inline constexpr const char* kServiceName = "KelvaringPeldaOPCDriver";
inline constexpr const char* kServiceDisplayName = "Kelvaring PELDA OPC QTAVServer";
inline constexpr const char* kVendor = "Kelvaring";
inline constexpr std::uint16_t kVersionMajor = 1;
inline constexpr std::uint16_t kVersionMinor = 0x0501;  // read as 5.1
inline constexpr std::uint16_t kVersionBuild = 485;
// The program variant's named mutex: the class id without braces.
inline constexpr const char* kMutexName = "3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08";
}  // namespace ServerIdentity

class CServerApp {
 public:
  // The kit's server type of a server in its own process.
  static constexpr DWORD kOutOfProcessServer = 1;
  // How long stop waits for local clients to release the server.
  static constexpr std::uint32_t kLastClientWaitMs = 10000;

  // Creates the one application object (does nothing when it exists) and
  // returns it; get() returns it (none before creation and after destroy).
  static CServerApp* create();
  static CServerApp* get();
  static void destroy();

  CServerApp(const CServerApp&) = delete;
  CServerApp& operator=(const CServerApp&) = delete;
  ~CServerApp();

  // Installs the trace handler, applies the default trace settings and
  // creates the request path (the tags' command gateway).
  bool initialize();
  // Sets up the kit entry (creator, identity, version, timings, event
  // handler) and starts it; the result of the entry's start.
  bool prepare();
  // Reads the configuration and builds the address space; on success the
  // address space counts as built (client calls go on).
  bool loadConfiguration();
  bool buildObjectSpaces();
  // Starts HTTP with the OPC XML-DA and web receivers, the I/O thread and one
  // communication unit per active device that has a branch in the address
  // space; true when the server runs.
  bool start();
  // Stops the units, lets blocked client calls go, asks COM clients to let
  // go and waits for them (at most kLastClientWaitMs), stops the kit entry
  // and the I/O thread.
  void stop();
  // Terminates the kit entry, destroys the request path (units, tags,
  // command index) and releases the configuration.
  void finalize();
  // Takes the trace handler out of the kit's trace.
  void removeTraceHandler();
  // Lets every client call that waits for start-up go on (a failed start-up
  // has nothing more to wait for).
  void releaseStartupWaits();

  // The registration switches: true when the command line asked for
  // registration or unregistration (the program then ends); false
  // otherwise. An embedding switch marks the server as started by COM.
  bool handleCommandLine(const SOCmnString& commandLine);

  // What the start-ups set.
  void setServerType(DWORD type) { m_serverType = type; }
  // The program variant registers as a plain local server: no service name.
  void clearServiceName() { m_serviceName.clear(); }
  const SOCmnString& getServiceName() const { return m_serviceName; }
  bool isStartedByCom() const { return m_startedByCom.load(); }
  void setMainWindow(plat::HWND window) { m_mainWindow.store(window); }

  // The kit's call when the last client is about to release the server:
  // releases stop's wait; a program that COM started revokes its class
  // object and closes its window, which ends it.
  void onLastClientReleased();

  plat::Event& nameSpaceBuiltEvent() { return m_nameSpaceBuiltEvent; }
  plat::Event& ioStartedEvent() { return m_ioStartedEvent; }

 private:
  CServerApp();

  bool loadConfigFiles(const SOCmnString& devicePath, const SOCmnString& typePath, const SOCmnString& errorPath);
  void placeDevices();
  void startHTTP();
  void createCommsUnits();
  void waitForLocalClients();
  void dropRequestPath();

  SODaSEntry& m_entry;
  plat::CLSID m_clsid{};
  DWORD m_serverType = 0;
  std::atomic<bool> m_startedByCom{false};
  std::atomic<plat::HWND> m_mainWindow{nullptr};
  SOCmnString m_serviceName = ServerIdentity::kServiceName;
  const SOCmnString m_removalServiceName = ServerIdentity::kServiceName;
  TraceSettings m_traceSettings;
  plat::Event m_nameSpaceBuiltEvent{plat::Event::Reset::Manual};
  plat::Event m_ioStartedEvent{plat::Event::Reset::Manual};
  // Exists only while stop waits for COM clients.
  std::mutex m_lastClientLock;
  std::unique_ptr<plat::Event> m_lastClientEvent;
  std::unique_ptr<RequestPath> m_requestPath;
  // The active devices that got a branch in the address space; only they get a unit.
  std::vector<SOCmnPointer<DeviceConfig>> m_placedDevices;
};

// The kit's event handler: passes the release of the last client on.
class CEventHandler : public SOSrvEventHandler {
 public:
  void onLastClientReleased() override;

 protected:
  ~CEventHandler() override = default;
};
