#pragma once
// The local object-call layer: the wire format and the sockets that the COM
// client calls (com.h) and the OPC kit's server of class objects
// (opckit/da/com_server.h) share.
//
// Sockets: one per registered class object, run/com/{CLSID} (the folder
// 0700, the socket 0600). Each side checks that the other runs as the same
// user or root.
//
// Wire format, version 1. Every frame is
//   length     u32  the number of bytes that follow (4 .. kMaxFrameSize)
//   version    u16  kWireVersion
//   operation  u16  an Operation
//   payload         the operation's fields in order, nothing more
// Integers are little-endian; a GUID is its Data1 (u32), Data2 and Data3
// (u16) and Data4 (8 bytes); a text is its byte count (u32, at most
// kMaxTextSize) and that many bytes of UTF-8. Every length is checked before
// it is used: a frame of another version, of an unknown operation, with a
// length out of bounds or a payload that is short or too long is malformed,
// and the side that receives it closes that connection.
//
// The conversation on a connection:
// - The client's first frame is ConnectClass (the connection then stands
//   for the class object: LockServer may follow) or CreateInstance (the
//   connection then stands for the one server object made for it:
//   QueryInterface and GetStatus may follow). Any other request closes the
//   connection.
// - Every request gets its reply in order: Result, or Status for GetStatus.
// - The server may send ShutdownRequest on an object's connection at any time.
// - Closing a connection releases what it held: the server object, the
//   server locks of LockServer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace plat::objcall {

inline constexpr std::uint16_t kWireVersion = 1;
inline constexpr std::uint32_t kMaxFrameSize = 64 * 1024;
inline constexpr std::uint32_t kMaxTextSize = 4096;

enum class Operation : std::uint16_t {
  // client to server
  ConnectClass = 1,    // clsid
  CreateInstance = 2,  // clsid, iid
  QueryInterface = 3,  // iid
  LockServer = 4,      // u32: 1 lock, 0 unlock
  GetStatus = 5,       // nothing
  // server to client
  Result = 0x81,           // u32 HRESULT
  Status = 0x82,           // u32 HRESULT, then (only when it succeeded) a StatusRecord
  ShutdownRequest = 0x83,  // text: the reason
};

struct Frame {
  Operation operation{};
  std::string payload;
};

// A server's status as GetStatus carries it: the fields of OPCSERVERSTATUS
// in their order (the times as u64 FILETIME ticks), the vendor text in UTF-8.
struct StatusRecord {
  FILETIME startTime;
  FILETIME currentTime;
  FILETIME lastUpdateTime;
  std::uint32_t serverState = 0;
  std::uint32_t groupCount = 0;
  std::uint32_t bandWidth = 0;
  std::uint16_t majorVersion = 0;
  std::uint16_t minorVersion = 0;
  std::uint16_t buildNumber = 0;
  std::string vendorInfo;
};

// ---- frames of each operation, and their readers ----
// A reader is true when `frame` is of its operation and its payload is
// exactly the operation's fields.

Frame connect_class_frame(REFCLSID clsid);
bool read_connect_class(const Frame& frame, CLSID& clsid);
Frame create_instance_frame(REFCLSID clsid, REFIID iid);
bool read_create_instance(const Frame& frame, CLSID& clsid, IID& iid);
Frame query_interface_frame(REFIID iid);
bool read_query_interface(const Frame& frame, IID& iid);
Frame lock_server_frame(bool lock);
bool read_lock_server(const Frame& frame, bool& lock);
Frame get_status_frame();
bool read_get_status(const Frame& frame);
Frame result_frame(HRESULT result);
bool read_result(const Frame& frame, HRESULT& result);
Frame status_frame(HRESULT result, const StatusRecord& status);
bool read_status(const Frame& frame, HRESULT& result, StatusRecord& status);
// A reason longer than kMaxTextSize is cut there.
Frame shutdown_request_frame(std::string_view reason);
bool read_shutdown_request(const Frame& frame, std::string& reason);

// The bytes of a frame on the wire.
std::string encode_frame(const Frame& frame);

// Collects the bytes received on a connection and cuts frames out of them.
class FrameReader {
 public:
  enum class Next { Frame, More, Malformed };

  void append(const char* data, std::size_t size) { buffer_.append(data, size); }
  // The next complete frame; More when it has not all arrived yet;
  // Malformed (for good) when the bytes cannot be a frame.
  Next next(Frame& frame);

 private:
  std::string buffer_;
  bool malformed_ = false;
};

// ---- sockets ----

// Sends a whole frame; false when the connection is gone or the peer did
// not take it within the socket's send time-out.
bool send_frame(int fd, const Frame& frame);

// Listens for the clients of the class object `clsid`. S_OK with the
// listening socket (non-blocking) in `fd`; CO_E_OBJISREG when a running process serves
// the class already; E_ACCESSDENIED when run/com/ cannot be used.
HRESULT listen_class(REFCLSID clsid, int& fd);
// Removes the class's socket: new clients find no class object from now on
// (its listening socket is closed by its owner; connected clients stay).
void remove_class_socket(REFCLSID clsid);
// Accepts a waiting client: its connection, or -1 when none waits or its
// process does not run as this user or root (then it is closed).
int accept_client(int listen_fd);

// Connects to the class object of `clsid`. S_OK with the connection in
// `fd`; S_FALSE when no process serves the class; E_ACCESSDENIED when the
// serving process runs as another user (not root).
HRESULT connect_class(REFCLSID clsid, int& fd);

}  // namespace plat::objcall
