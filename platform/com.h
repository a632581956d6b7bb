#pragma once
// COM for the server's local clients: our stand-in on the local object-call
// layer (object_call.h), with COM's names, arguments and HRESULTs, so that a
// client (the wizard's status test, tests) reads as it would on Windows:
//
//   CoInitialize(nullptr);
//   CLSID clsid;
//   CLSIDFromProgID(L"Kelvaring.PeldaOPCDriver.DA.1", &clsid);
//   IUnknown* server = nullptr;
//   CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void**)&server);
//   ... QueryInterface(IID_IOPCServer, ...), GetStatus (opc_da.h) ...
//   server->Release();
//   CoUninitialize();
//
// How it works here:
// - Only local servers exist. A server registers a class object by
//   listening on the class's socket in run/com/ (the OPC kit does this when
//   its entry starts, see opckit/da/com_server.h). CoGetClassObject connects
//   to it; each object made by IClassFactory::CreateInstance has a
//   connection of its own, and its last Release closes that connection,
//   which releases the server's object. A client process that dies releases
//   its objects the same way.
// - Activation, when no class object of the class is registered: the class
//   must be registered below HKEY_CLASSES_ROOT\CLSID\{clsid}
//   (REGDB_E_CLASSNOTREG otherwise). When its AppID names a "LocalService",
//   that service is started through the service manager; otherwise the
//   "LocalServer32" command line is started (split into program and
//   arguments, no shell, detached) with "-Embedding" appended. The client
//   then tries to connect until the class object appears, for at most 30 s
//   (PELDA_COM_ACTIVATION_TIMEOUT_MS sets a shorter bound, for tests);
//   CO_E_SERVER_EXEC_FAILURE when it does not, or when the program cannot be
//   started or the started server ends first.
// - Security: the socket folder is 0700 and each socket 0600; a client only
//   talks to a server running as its own user or root (E_ACCESSDENIED
//   otherwise), and the server checks its clients the same way. This stands
//   for the AppID's access permissions and CoInitializeSecurity's levels,
//   which are accepted and otherwise not used.
// - A call on an object whose server has gone fails with RPC_E_DISCONNECTED;
//   a call that gets no reply within 30 s with RPC_E_TIMEOUT.
// - Interface pointers and wide strings: OLECHAR is wchar_t (32 bits here,
//   UTF-16 on Windows); texts cross the wire as UTF-8.
// - Interfaces have no virtual destructors, as in COM: objects go with their
//   last Release.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win_base.h"

namespace plat {

using ULONG = std::uint32_t;
using SIZE_T = std::size_t;
using OLECHAR = wchar_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using WCHAR = wchar_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using CLSID = GUID;
using IID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFCLSID = const GUID&;
using REFIID = const GUID&;

bool operator==(REFGUID a, REFGUID b);
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The task allocator: the memory a call hands to its caller (CoTaskMemAlloc).
struct IMalloc : IUnknown {
  virtual void* Alloc(SIZE_T size) = 0;
  virtual void* Realloc(void* block, SIZE_T size) = 0;
  virtual void Free(void* block) = 0;
  virtual SIZE_T GetSize(void* block) = 0;
  // 1: allocated here, 0: not, -1: cannot tell (always -1 here).
  virtual int DidAlloc(void* block) = 0;
  virtual void HeapMinimize() = 0;

 protected:
  ~IMalloc() = default;
};

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const IID IID_IMalloc;

// Class contexts.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = 0x17;

// Arguments of CoInitializeSecurity (accepted, not used).
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;
inline constexpr DWORD MEMCTX_TASK = 1;

// COM's result codes (the general ones are in win_base.h).
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x80004028u);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);

// ---- initialisation and memory ----

// Counted per thread: S_OK for the thread's first call, S_FALSE for each
// further one; `reserved` must be null (E_INVALIDARG).
HRESULT CoInitialize(void* reserved);
// Undoes one CoInitialize of the calling thread.
void CoUninitialize();
// Sets the process's security once: S_OK, then RPC_E_TOO_LATE;
// CO_E_NOTINITIALIZED before CoInitialize on the calling thread.
HRESULT CoInitializeSecurity(void* security_descriptor, LONG auth_services, void* auth_list, void* reserved1,
                             DWORD authn_level, DWORD imp_level, void* auth_info, DWORD capabilities,
                             void* reserved3);
// The task allocator (`context` must be MEMCTX_TASK); the caller releases it.
HRESULT CoGetMalloc(DWORD context, IMalloc** malloc);
void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* block, SIZE_T size);
void CoTaskMemFree(void* block);
// Blocks of task memory allocated and not yet freed, in the whole process
// (for tests that check that a caller frees what it is given).
std::size_t task_memory_blocks();

// ---- class ids ----

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, and back (braces
// required, either case).
std::string guid_to_string(REFGUID guid);
bool guid_from_string(std::string_view text, GUID& guid);
// Wide texts and UTF-8 (a bad sequence becomes U+FFFD).
std::wstring wide_text(std::string_view utf8);
std::string utf8_text(std::wstring_view wide);

// The CLSID in text, in task memory that the caller frees.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
// CO_E_CLASSSTRING for a text that is no CLSID in braces.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
// The class registered for a ProgID (HKEY_CLASSES_ROOT\<ProgID>\CLSID);
// CO_E_CLASSSTRING when there is none.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid);

// ---- objects ----

// The class object of `clsid` (IID_IClassFactory or IID_IUnknown), from a
// local server, started when none runs (see above). `context` must include
// CLSCTX_LOCAL_SERVER (REGDB_E_CLASSNOTREG otherwise); `server_info` must be
// null (remote servers do not exist here). CO_E_NOTINITIALIZED before
// CoInitialize.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID iid, void** object);
// CoGetClassObject, then IClassFactory::CreateInstance. Aggregation is not
// offered (CLASS_E_NOAGGREGATION).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

}  // namespace plat
