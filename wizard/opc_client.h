#pragma once
// The wizard's OPC DA client: it connects to an OPC server's COM class on
// the local machine by its ProgID and reads the server's status, as any OPC
// client would (platform/com.h, platform/opc_da.h). Every operation throws
// OPCException on failure.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/opc_da.h"

class OPCException {
 public:
  OPCException(plat::HRESULT result, std::wstring message) : m_result(result), m_message(std::move(message)) {}

  // The failing call's result, or 0.
  plat::HRESULT GetResult() const { return m_result; }
  const std::wstring& GetMessage() const { return m_message; }

 private:
  plat::HRESULT m_result;
  std::wstring m_message;
};

// The client's copy of a server's status.
struct ServerStatus {
  plat::FILETIME startTime;       // UTC
  plat::FILETIME currentTime;     // UTC
  plat::FILETIME lastUpdateTime;  // UTC
  std::uint32_t serverState = 0;
  std::uint32_t groupCount = 0;
  std::uint32_t bandWidth = 0;
  std::uint16_t majorVersion = 0;
  std::uint16_t minorVersion = 0;
  std::uint16_t buildNumber = 0;
  std::wstring vendorInfo;
};

// One connected server: its IOPCServer, IOPCBrowseServerAddressSpace and
// IOPCItemProperties, released when the object goes.
class COPCServer {
 public:
  // Takes a reference of its own on `server` and asks the same object for
  // the other two interfaces.
  explicit COPCServer(plat::IOPCServer* server);
  virtual ~COPCServer();
  COPCServer(const COPCServer&) = delete;
  COPCServer& operator=(const COPCServer&) = delete;

  void GetStatus(ServerStatus& status);

 private:
  void ReleaseInterfaces();

  plat::IOPCServer* m_server = nullptr;
  plat::IOPCBrowseServerAddressSpace* m_browse = nullptr;
  plat::IOPCItemProperties* m_itemProperties = nullptr;
};

class COPCHost {
 public:
  virtual ~COPCHost() = default;
  // The server object of the class registered for `progId`.
  virtual std::unique_ptr<COPCServer> ConnectDAServer(const std::wstring& progId) = 0;
};

// The host of the local machine.
class CLocalHost : public COPCHost {
 public:
  std::unique_ptr<COPCServer> ConnectDAServer(const std::wstring& progId) override;
};

// The host named `machine`; the empty name is the local machine, the only
// one there is (null for any other).
std::unique_ptr<COPCHost> MakeHost(const std::wstring& machine);

// Initialises COM on the calling thread and takes the task allocator; on
// failure COM is left as it was.
void InitCOM();
// Releases the task allocator and undoes InitCOM.
void UninitCOM();

// The OPC DA name of a server state ("RUNNING" ... "COMM FAULT", "UNKNOWN").
const char* GetServerStateName(std::uint32_t state);
// "major.minor-high.minor-low.build", e.g. 1, 0x0501, 485 give "1.5.1.485".
std::string FormatServerVersion(const ServerStatus& status);
// The UTC time `time` in local time as "%Y/%m/%d  %H:%M"; throws
// std::range_error when it cannot be converted.
std::string FormatLocalTime(const plat::FILETIME& time);
