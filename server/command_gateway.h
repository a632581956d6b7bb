#pragma once
// CommandGateway: what a tag needs of the application's request path. The
// application object implements it and installs itself as the process's one
// gateway; tests install a stub. Tags look it up when they serve a request,
// so a gateway installed after the address space was built still serves it.
#include <atomic>

#include "opckit/core/cmnstring.h"
#include "opckit/core/hresult.h"
#include "opckit/core/list.h"
#include "opckit/da/request.h"
#include "platform/event.h"

class Tag;

class CommandGateway {
 public:
  // Answers of sendCommand besides S_OK (taken, or joined to the same
  // running command), E_FAIL (the unit cannot send) and E_INVALIDARG (no
  // such device).
  static constexpr HRESULT kBusy = 1;

  // Asks the device's communication unit to send `command` for `tag`.
  virtual HRESULT sendCommand(const SOCmnString& deviceName, const SOCmnString& command, Tag* tag) = 0;
  // The device's unit exists and its session is open.
  virtual bool isConnected(const SOCmnString& deviceName) = 0;
  // A command write runs on the device.
  virtual bool isCmdActive(const SOCmnString& deviceName) = 0;
  virtual void setCmdActive(const SOCmnString& deviceName, int value) = 0;

  // The queue the kit appends queued requests to, and the event that wakes
  // the thread serving it (none while there is none).
  virtual SOCmnList<SODaSRequest>* getRequestQueue() = 0;
  virtual plat::Event* getRequestEvent() = 0;

  // The process's gateway, or none.
  static CommandGateway* get() { return current().load(); }
  static void set(CommandGateway* gateway) { current().store(gateway); }

 protected:
  ~CommandGateway() = default;

 private:
  static std::atomic<CommandGateway*>& current() {
    static std::atomic<CommandGateway*> gateway{nullptr};
    return gateway;
  }
};
