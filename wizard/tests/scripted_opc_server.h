#pragma once
// An OPC server object for the status client's tests: a class object on the
// local object-call layer (platform/object_call.h), served by a thread of
// the test, whose answers the test chooses.
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "platform/object_call.h"
#include "platform/opc_da.h"

namespace wiztest {

// The registration of `progId` and its class below HKEY_CLASSES_ROOT.
void RemoveClassRegistration(const std::string& progId, const plat::CLSID& clsid);
void RegisterProgId(const std::string& progId, const plat::CLSID& clsid);
void RegisterLocalServer(const plat::CLSID& clsid, const std::string& commandLine);

struct OpcServerScript {
  plat::HRESULT createInstance = plat::S_OK;
  // QueryInterface answers: S_OK unless given here, by the interface's text.
  std::map<std::string, plat::HRESULT> queryInterface;
  plat::HRESULT getStatus = plat::S_OK;
  // How long the server takes before it answers GetStatus.
  int getStatusDelayMs = 0;
  plat::objcall::StatusRecord status;
};

class ScriptedOpcServer {
 public:
  // Registers the class object of `clsid` (it must not be registered yet).
  ScriptedOpcServer(const plat::CLSID& clsid, OpcServerScript script);
  ~ScriptedOpcServer();
  ScriptedOpcServer(const ScriptedOpcServer&) = delete;
  ScriptedOpcServer& operator=(const ScriptedOpcServer&) = delete;

  bool registered() const { return m_listenFd >= 0; }
  // Connections made and connections still open (each proxy has one).
  int connectionsMade() const { return m_made; }
  int connectionsOpen() const { return m_open; }

 private:
  struct Connection;
  void Run();
  // Serves what arrived on `connection`; false when it is to end.
  bool Receive(Connection& connection);
  plat::objcall::Frame Answer(const plat::objcall::Frame& request) const;

  const plat::CLSID m_clsid;
  const OpcServerScript m_script;
  int m_listenFd = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_made{0};
  std::atomic<int> m_open{0};
  std::thread m_thread;
};

}  // namespace wiztest
