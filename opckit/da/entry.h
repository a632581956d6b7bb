#pragma once
// SODaSEntry: the kit's data-access entry. It holds the address space, the
// creator, the event handler, the identity the server shows to clients, the
// connected clients, the COM class object and the HTTP server with its
// receivers.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"
#include "opckit/da/creator.h"
#include "opckit/da/event_handler.h"
#include "opckit/da/http.h"
#include "opckit/da/node.h"
#include "opckit/da/request.h"
#include "opckit/da/server.h"
#include "platform/com.h"

class SODaSComServer;

class SODaSEntry {
 public:
  SODaSEntry();
  ~SODaSEntry();
  SODaSEntry(const SODaSEntry&) = delete;
  SODaSEntry& operator=(const SODaSEntry&) = delete;

  // The process-wide entry that applications use.
  static SODaSEntry* getInstance();

  // Server type (1: a server of its own process, which serves its class
  // object to COM clients from start() on), class id and the application's
  // instance handle.
  bool initialize(DWORD serverType, const plat::CLSID& clsid, void* instance);
  plat::CLSID getCLSID() const;
  void setCreator(const SOCmnPointer<SODaSCreator>& creator);
  SOCmnPointer<SODaSCreator> getCreator() const;
  void setEventHandler(const SOCmnPointer<SOSrvEventHandler>& handler);
  SOCmnPointer<SOSrvEventHandler> getEventHandler() const;

  void setVersionInfo(WORD major, WORD minor, WORD build);
  void getVersionInfo(WORD& major, WORD& minor, WORD& build) const;
  // "major.minor.build", the minor word read as two numbers (high and low
  // byte): 1, 0x0501, 485 is "1.5.1.485".
  SOCmnString getProductVersion() const;
  void setVendorInfo(const SOCmnString& vendor);
  SOCmnString getVendorInfo() const;
  void setRegisterInfo(const SOCmnString& versionIndependentProgId, const SOCmnString& progId,
                       const SOCmnString& description, const SOCmnString& serviceName);
  SOCmnString getDescription() const;

  // ---- registration below HKEY_CLASSES_ROOT (registration.cpp) ----
  // Writes the server's registration from the class id and the
  // registration info (all of it required, except the service name):
  //   CLSID\{clsid}                      default: description; "AppID": {clsid}
  //   CLSID\{clsid}\ProgID                default: the ProgID
  //   CLSID\{clsid}\VersionIndependentProgID  default: the version-independent ProgID
  //   CLSID\{clsid}\LocalServer32         default: this program's path in double quotes
  //   CLSID\{clsid}\Implemented Categories\{CATID}  the OPC DA 1.0, 2.0 and 3.0 server categories
  //   <ProgID>                           default: description; CLSID\ default: {clsid}
  //   <version-independent ProgID>       default: description; CLSID\ default: {clsid};
  //                                      CurVer\ default: the ProgID
  //   AppID\{clsid}                      default: description; "LocalService": the service
  //                                      name (removed when the service name is empty)
  // False when the information is missing or a write failed.
  bool registerServer();
  // Removes all that registerServer writes (the keys above with everything
  // below them, whoever wrote it). True when nothing of it is left.
  bool unregisterServer();
  // Removes the Implemented Categories entries of the class (what is left of them).
  bool unregisterCategories();

  // The time-out of a request without a deadline, the fastest sampling rate
  // of subscriptions, and how long an unpolled subscription without a ping
  // rate lives (all ms).
  void setTimeouts(DWORD requestTimeout, DWORD minSamplingRate, DWORD subscriptionExpiry);
  DWORD getRequestTimeout() const { return requestTimeout_; }
  DWORD getMinSamplingRate() const { return minSamplingRate_; }
  DWORD getSubscriptionExpiry() const { return subscriptionExpiry_; }
  // The number of threads that serve HTTP requests.
  void setHTTPWorkerCount(DWORD count) { httpWorkers_ = count; }
  DWORD getHTTPWorkerCount() const { return httpWorkers_; }

  // The HTTP port (0: no HTTP server; -1: any free port, for tests) and the
  // address to listen on. The server starts with the next start().
  void setHTTPPort(int port);
  void setHTTPAddress(const std::string& address) { httpAddress_ = address; }
  int getHTTPPort() const;  // the bound port while the HTTP server runs
  // The HTTP server, or none while no port is set.
  SOSrvHTTP* getHTTPServer();
  bool addHTTPReceiver(const SOCmnPointer<SOSrvHTTPReceiver>& receiver);
  // Adds the OPC XML-DA receiver at `path` (defined by the opckit_xmlda library).
  bool addXMLDAReceiver(const SOCmnString& path);
  // Adds the server's web receiver at `path`: the static pages of the folder
  // "Web" (defined by the server_web library). False without an HTTP server.
  bool addWebServer(const SOCmnString& path);

  // Starts the entry (again): the HTTP server too once a port is set, and
  // for server type 1 with a class id the class object, unless it is
  // registered already or another running process serves the class (which
  // clients then reach); false when the HTTP port cannot be bound or
  // run/com/ cannot be used.
  bool start();
  // Stops the HTTP server; waiting refreshes, reads and writes of every
  // server end at once (reads and writes with E_FAIL).
  bool stop();
  // Ends the entry: the class object is revoked, the COM clients are
  // disconnected, and clients, address space and HTTP server are dropped
  // (no onLastClientReleased for them).
  bool terminate();
  bool isRunning() const;
  SODaSTime getStartTime() const { return startTime_; }

  SOCmnPointer<SODaSNode> getNameSpaceRoot();

  // Revokes the class object: new COM clients find none (a client that
  // asks starts a new server), connected ones stay. Also from the event
  // handler's onLastClientReleased.
  bool revokeClassObjects();
  bool hasClassObjects() const;

  // A server object for a connected client; connected clients are counted,
  // and each holds one module lock. `comClient` links the server object of
  // a COM client to its connection (isCOMClient()).
  SOCmnPointer<SODaSServer> connectClient(SODaSComClientLink comClient = nullptr);
  // Releases a connected client and its module lock.
  void releaseClient(const SOCmnPointer<SODaSServer>& server);
  std::size_t getClientCount() const;
  // The server objects of the connected clients.
  std::vector<SOCmnPointer<SODaSServer>> getClientServers() const;
  // Sends every connected client a shutdown request with `reason`.
  void shutdownAllClients(const SOCmnString& reason);

  // Module locks: one per connected client and one per LockServer of a COM
  // class object. When the last lock is about to go, the event handler's
  // onLastClientReleased runs first, while the count is still 1; so a
  // count above 1 there means that other clients remain. Releases are
  // handled one at a time.
  void lockModule();
  void unlockModule();
  long getModuleLockCount() const;

  // A server object of the kit itself (front ends); it is not counted.
  SOCmnPointer<SODaSServer> createServer();

  // A device read of `tag`: the open one when a read of it is still
  // running (reads of one tag join), else a new one.
  SOCmnPointer<SODaSRequest> joinDeviceRead(const SOCmnPointer<SODaSTag>& tag, bool& isNew);

 private:
  SOCmnPointer<SODaSServer> newServer(SODaSComClientLink comClient);

  mutable std::mutex mutex_;
  SOCmnPointer<SODaSCreator> creator_;
  SOCmnPointer<SOSrvEventHandler> eventHandler_;
  SOCmnPointer<SODaSNode> root_;
  DWORD serverType_ = 0;
  plat::CLSID clsid_{};
  WORD major_ = 1, minor_ = 0, build_ = 0;
  SOCmnString vendor_;
  SOCmnString progIdIndependent_, progId_, description_, serviceName_;
  std::atomic<DWORD> requestTimeout_{30000};
  std::atomic<DWORD> minSamplingRate_{0};
  std::atomic<DWORD> subscriptionExpiry_{180000};
  std::atomic<DWORD> httpWorkers_{20};
  int httpPort_ = 0;
  std::string httpAddress_ = "0.0.0.0";
  std::unique_ptr<SOSrvHTTP> http_;
  bool running_ = false;
  SODaSTime startTime_;
  unsigned serverInstances_ = 0;
  std::vector<SOCmnPointer<SODaSServer>> clients_;
  long moduleLocks_ = 0;
  std::recursive_mutex releaseMutex_;  // one last-lock release at a time
  std::unique_ptr<SODaSComServer> com_;
  std::vector<SOCmnPointer<SODaSServer>> ownServers_;  // the front ends' (not counted)
  std::mutex readMutex_;
  std::map<SODaSTag*, SOCmnPointer<SODaSRequest>> openReads_;
};
