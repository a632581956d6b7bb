#pragma once
// SODaSComServer: the entry's COM front end on the local object-call layer
// (platform/object_call.h, which also describes the conversation).
//
// It registers the entry's class object: a socket in run/com/ on which COM
// clients connect (CoGetClassObject / CoCreateInstance of platform/com.h).
// A connection that asks CreateInstance gets a server object of its own
// from the entry (entry.connectClient, so it counts as a client and holds a
// module lock); QueryInterface answers for IUnknown, IOPCServer,
// IOPCBrowseServerAddressSpace and IOPCItemProperties and E_NOINTERFACE for
// anything else; GetStatus answers at once (it never waits for the
// application's start-up). A connection that holds the class object may
// LockServer (a module lock each). The end of a connection - the client's
// last Release, or the end of its process - releases its server object and
// its locks, which may run the event handler's onLastClientReleased.
// Shutdown requests (SODaSServer::sendShutdownRequest) go to the client's
// connection. A malformed frame closes its connection only.
//
// One thread serves all sockets; it starts with the first class object.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "opckit/da/server.h"
#include "platform/object_call.h"

class SODaSEntry;

class SODaSComServer {
 public:
  explicit SODaSComServer(SODaSEntry& entry);
  ~SODaSComServer();
  SODaSComServer(const SODaSComServer&) = delete;
  SODaSComServer& operator=(const SODaSComServer&) = delete;

  // Registers the class object of `clsid` (S_OK), or fails with the
  // platform's result (CO_E_OBJISREG: a running process serves it already).
  HRESULT registerClassObject(const plat::CLSID& clsid);
  bool hasClassObjects() const;
  // New clients find no class object from now on; connected ones stay.
  void revokeClassObjects();
  // Revokes the class objects, ends every connection and the thread (a
  // later registerClassObject starts them anew).
  void stop();

 private:
  struct Connection;
  struct Listener {
    plat::CLSID clsid;
    int fd;
  };

  void run();
  void acceptFrom(const Listener& listener);
  // Reads what has arrived and serves the complete requests; false when
  // the connection is to end.
  bool receive(const std::shared_ptr<Connection>& connection);
  bool serve(const std::shared_ptr<Connection>& connection, const plat::objcall::Frame& request);
  bool serveFirst(const std::shared_ptr<Connection>& connection, const plat::objcall::Frame& request);
  bool serveClassObject(Connection& connection, const plat::objcall::Frame& request);
  bool serveObject(Connection& connection, const plat::objcall::Frame& request);
  plat::objcall::StatusRecord statusOf(SODaSServer& server) const;
  void close(Connection& connection);
  void wake();

  SODaSEntry& entry_;
  mutable std::mutex mutex_;       // the members below, but the connections
  std::vector<Listener> listeners_;
  std::vector<int> revokedFds_;    // closed by the thread, which may be polling them
  bool stopping_ = false;
  int wakeFds_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::shared_ptr<Connection>> connections_;  // the thread's own
};
