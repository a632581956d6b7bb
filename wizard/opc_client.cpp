/*
 * Wraps the COM calls of an OPC DA client. InitCOM initialises COM and keeps the task allocator in
 * the file-wide taskAllocator. CLocalHost goes from a ProgID through the class factory and
 * IUnknown to IOPCServer. COPCServer takes its own reference to that interface and queries the
 * browse and item-properties interfaces from it. GetStatus copies the server's status record and
 * frees it with the task allocator. Failed results become an OPCException through ThrowOnFailure,
 * and the remaining functions turn status values into text.
 */
#include "wizard/opc_client.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

using namespace plat;

namespace {

// The task allocator while COM is initialised; released at program exit
// when it is still held then.
struct TaskAllocator {
  IMalloc* malloc = nullptr;

  // Releases the allocator at program exit if UninitCOM did not already drop it.
  ~TaskAllocator() { Drop(); }
  void Drop() {
    if (malloc) malloc->Release();
    malloc = nullptr;
  }
  void Free(void* block) const {
    // Without a held allocator, for example after UninitCOM, blocks go to CoTaskMemFree.
    if (malloc) malloc->Free(block);
    else CoTaskMemFree(block);
  }
};

TaskAllocator taskAllocator;

// An interface pointer that is released when it goes.
template <class Interface>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (m_pointer) m_pointer->Release();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  Interface* get() const { return m_pointer; }
  Interface* operator->() const { return m_pointer; }
  // Gives the address of the pointer itself for a COM out parameter; call it only while the
  // pointer is still null, since an old interface would be overwritten without a Release.
  void** out() { return reinterpret_cast<void**>(&m_pointer); }

 private:
  Interface* m_pointer = nullptr;
};

void ThrowOnFailure(HRESULT result, const wchar_t* message) {
  if (FAILED(result)) throw OPCException(result, message);
}

}  // namespace

// ---- COPCServer ----

COPCServer::COPCServer(IOPCServer* server) : m_server(server) {
  // The AddRef comes first, so ReleaseInterfaces in the catch balances it; an interface obtained
  // before a later query fails is released there too.
  m_server->AddRef();
  try {
    ThrowOnFailure(m_server->QueryInterface(IID_IOPCBrowseServerAddressSpace, reinterpret_cast<void**>(&m_browse)),
                   L"Failed to obtain IID_IOPCBrowseServerAddressSpace interface");
    ThrowOnFailure(m_server->QueryInterface(IID_IOPCItemProperties, reinterpret_cast<void**>(&m_itemProperties)),
                   L"Failed to obtain IID_IOPCItemProperties interface");
  } catch (...) {
    ReleaseInterfaces();
    throw;
  }
}

COPCServer::~COPCServer() { ReleaseInterfaces(); }

void COPCServer::ReleaseInterfaces() {
  if (m_itemProperties) m_itemProperties->Release();
  if (m_browse) m_browse->Release();
  if (m_server) m_server->Release();
  // Nulling the pointers makes a second call release nothing.
  m_itemProperties = nullptr;
  m_browse = nullptr;
  m_server = nullptr;
}

void COPCServer::GetStatus(ServerStatus& status) {
  OPCSERVERSTATUS* record = nullptr;
  // On failure this throws before `record` is touched, so nothing needs freeing.
  ThrowOnFailure(m_server->GetStatus(&record), L"Failed to get status");
  status.startTime = record->ftStartTime;
  status.currentTime = record->ftCurrentTime;
  status.lastUpdateTime = record->ftLastUpdateTime;
  status.serverState = record->dwServerState;
  status.groupCount = record->dwGroupCount;
  status.bandWidth = record->dwBandWidth;
  status.majorVersion = record->wMajorVersion;
  status.minorVersion = record->wMinorVersion;
  status.buildNumber = record->wBuildNumber;
  if (record->szVendorInfo) {
    status.vendorInfo = record->szVendorInfo;
    // The vendor string is a separate server allocation and is freed before the record that points
    // to it.
    taskAllocator.Free(record->szVendorInfo);
  }
  taskAllocator.Free(record);
}

// ---- hosts ----

std::unique_ptr<COPCServer> CLocalHost::ConnectDAServer(const std::wstring& progId) {
  CLSID clsid{};
  ThrowOnFailure(CLSIDFromProgID(progId.c_str(), &clsid), L"Failed to convert progID to class ID");
  Held<IClassFactory> factory;
  ThrowOnFailure(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, factory.out()),
                 L"Failed get Class factory");
  Held<IUnknown> object;
  ThrowOnFailure(factory->CreateInstance(nullptr, IID_IUnknown, object.out()), L"Failed get create OPC server ref");
  Held<IOPCServer> server;
  ThrowOnFailure(object->QueryInterface(IID_IOPCServer, server.out()),
                 L"Failed obtain IID_IOPCServer interface from server");
  // COPCServer adds its own reference, so when `server` releases its reference on return, the
  // returned object holds the one that remains.
  return std::make_unique<COPCServer>(server.get());
}

std::unique_ptr<COPCHost> MakeHost(const std::wstring& machine) {
  // Any non-empty machine name yields null rather than an exception.
  if (!machine.empty()) return nullptr;
  return std::make_unique<CLocalHost>();
}

// ---- COM ----

void InitCOM() {
  ThrowOnFailure(CoInitialize(nullptr), L"CoInitialize failed");
  // Fails harmlessly when the process's security is set already.
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                       EOAC_NONE, nullptr);
  // On failure, CoUninitialize undoes the CoInitialize above before throwing.
  const HRESULT result = CoGetMalloc(MEMCTX_TASK, &taskAllocator.malloc);
  if (FAILED(result)) {
    CoUninitialize();
    throw OPCException(result, L"CoGetMalloc failed");
  }
}

void UninitCOM() {
  // The allocator is released while COM is still initialised.
  taskAllocator.Drop();
  CoUninitialize();
}

// ---- texts ----

const char* GetServerStateName(std::uint32_t state) {
  switch (state) {
    case OPC_STATUS_RUNNING: return "RUNNING";
    case OPC_STATUS_FAILED: return "FAILED";
    case OPC_STATUS_NOCONFIG: return "NOCONFIG";
    case OPC_STATUS_SUSPENDED: return "SUSPENDED";
    case OPC_STATUS_TEST: return "TEST";
    case OPC_STATUS_COMM_FAULT: return "COMM FAULT";
    default: return "UNKNOWN";
  }
}

std::string FormatServerVersion(const ServerStatus& status) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", status.majorVersion, status.minorVersion >> 8,
                status.minorVersion & 0xFF, status.buildNumber);
  return text;
}

std::string FormatLocalTime(const FILETIME& time) {
  // 100-nanosecond ticks since 1601-01-01; 1970-01-01 is this many seconds later.
  constexpr std::int64_t kUnixEpochSeconds = 11644473600LL;
  // Joins the two 32-bit halves into one 64-bit tick count.
  const std::uint64_t ticks = (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  // Dividing by 10,000,000 turns ticks into whole seconds and drops the fraction;
  // 116444736000000000 ticks give 11644473600 seconds, which is 0 after the shift to 1970-01-01.
  const auto seconds = static_cast<std::time_t>(static_cast<std::int64_t>(ticks / 10000000) - kUnixEpochSeconds);
  std::tm local{};
  char text[64];
  tzset();  // the zone as it is now
  // A failed conversion, or a result that does not fit the buffer, becomes the range_error.
  if (!localtime_r(&seconds, &local) || std::strftime(text, sizeof text, "%Y/%m/%d  %H:%M", &local) == 0) {
    throw std::range_error("time out of range");
  }
  return text;
}
