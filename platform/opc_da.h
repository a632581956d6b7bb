#pragma once
// The OPC Data Access definitions that cross the local object-call layer:
// the server status, the server object's interfaces with their published
// ids, the shutdown sink and the OPC DA component categories.
//
// The layer carries what our programs use of OPC DA over COM: a server
// object answers QueryInterface for IUnknown, IOPCServer,
// IOPCBrowseServerAddressSpace and IOPCItemProperties (E_NOINTERFACE for any
// other), and IOPCServer carries GetStatus. The other OPC DA calls (groups,
// browsing, item properties) are not carried, so their interfaces are
// declared without them here; OPC clients reach the items over OPC XML-DA.
#include "platform/com.h"

namespace plat {

enum OPCSERVERSTATE : DWORD {
  OPC_STATUS_RUNNING = 1,
  OPC_STATUS_FAILED = 2,
  OPC_STATUS_NOCONFIG = 3,
  OPC_STATUS_SUSPENDED = 4,
  OPC_STATUS_TEST = 5,
  OPC_STATUS_COMM_FAULT = 6,
};

struct OPCSERVERSTATUS {
  FILETIME ftStartTime;       // UTC
  FILETIME ftCurrentTime;     // UTC
  FILETIME ftLastUpdateTime;  // UTC; 0 when the client has had no update
  OPCSERVERSTATE dwServerState;
  DWORD dwGroupCount;
  DWORD dwBandWidth;
  WORD wMajorVersion;
  WORD wMinorVersion;
  WORD wBuildNumber;
  WORD wReserved;
  LPWSTR szVendorInfo;  // task memory, like the record itself
};

struct IOPCServer : IUnknown {
  // The server's status in task memory (the record and its vendor text),
  // which the caller frees with CoTaskMemFree or the task allocator.
  virtual HRESULT GetStatus(OPCSERVERSTATUS** status) = 0;

 protected:
  ~IOPCServer() = default;
};

struct IOPCBrowseServerAddressSpace : IUnknown {
 protected:
  ~IOPCBrowseServerAddressSpace() = default;
};

struct IOPCItemProperties : IUnknown {
 protected:
  ~IOPCItemProperties() = default;
};

// A client's sink for the server's request to disconnect.
struct IOPCShutdown : IUnknown {
  virtual HRESULT ShutdownRequest(LPCWSTR reason) = 0;

 protected:
  ~IOPCShutdown() = default;
};

extern const IID IID_IOPCServer;
extern const IID IID_IOPCBrowseServerAddressSpace;
extern const IID IID_IOPCItemProperties;
extern const IID IID_IOPCShutdown;

// The component categories of OPC DA 1.0, 2.0 and 3.0 servers.
extern const CATID CATID_OPCDAServer10;
extern const CATID CATID_OPCDAServer20;
extern const CATID CATID_OPCDAServer30;

// Stands for advising `sink` at the server object's IOPCShutdown connection
// point: the server's shutdown requests reach `sink` from then on (a null
// sink ends that). `server` is any interface of a server object from
// CoCreateInstance (E_INVALIDARG otherwise). The sink is held (AddRef) until
// it is replaced or the object is released, and it is called on the
// object's receiving thread: it may release the object there, but not call
// it (the reply would have to come through that very thread).
HRESULT AdviseShutdown(IUnknown* server, IOPCShutdown* sink);

}  // namespace plat
