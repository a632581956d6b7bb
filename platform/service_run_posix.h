#pragma once
// What both sides of the service manager share (service_manager_posix.cpp
// for the callers, service_dispatcher_posix.cpp inside the service): the
// record's place in the registry, the run folder of a service with its
// status file and control socket, and the control exchange on the socket.
// Not for use outside platform/.
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/service.h"

namespace plat::service_run {

// The environment entry that marks a program as started by the service
// manager: PELDA_SERVICE_START=<service name>, with the start handshake's
// pipe on descriptor 3 (the dispatcher writes kStartedByte to it).
inline constexpr char kStartVariable[] = "PELDA_SERVICE_START";
inline constexpr int kHandshakeFd = 3;
inline constexpr char kStartedByte = 'R';

bool valid_service_name(const char* name);
// The record's key below HKEY_LOCAL_MACHINE.
std::string record_key(const std::string& name);
// run/services/<name in lower case>; "" when run/ cannot be used.
std::string service_dir(const std::string& name);
// Creates that folder (0700) when it is missing.
bool make_service_dir(const std::string& dir);

// The state a service process keeps in its status file.
struct State {
  ProcessIdentity process;
  SERVICE_STATUS status;
};

bool write_state(const std::string& dir, const State& state);
std::optional<State> read_state(const std::string& dir);
// The status as others see it: stopped when there is no state or its
// process has ended (then with ERROR_PROCESS_ABORTED unless it reported
// stopped itself). `running` tells whether the service runs.
SERVICE_STATUS current_status(const std::string& dir, bool* running = nullptr);

// Removes the record and the run folder of a service.
void delete_service_now(const std::string& name);
// Finishes the deletion of a record marked for deletion ("DeleteFlag") once
// its service no longer runs; true when the record is gone.
bool finish_pending_delete(const std::string& name);

// The control socket's address in a service's run folder, reached through
// an open descriptor of the folder so that no path length limits it.
class ControlAddress {
 public:
  explicit ControlAddress(const std::string& dir);
  ControlAddress(const ControlAddress&) = delete;
  ControlAddress& operator=(const ControlAddress&) = delete;
  ~ControlAddress();
  bool ok() const { return dir_fd_ >= 0; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return sizeof address_; }

 private:
  int dir_fd_ = -1;
  sockaddr_un address_{};
};

// One control exchange: a request and its reply, in the host's byte order
// (both ends are on this machine), each checked by its magic number.
inline constexpr DWORD kControlMagic = 0x31435350;  // "PSC1"
struct ControlRequest {
  DWORD magic;
  DWORD control;
};
struct ControlReply {
  DWORD magic;
  DWORD result;  // ERROR_SUCCESS or the control's error
  SERVICE_STATUS status;
};

// True when the peer of a connected Unix socket runs as this user or root.
bool peer_is_trusted(int fd);
// Bounds every send and receive on `fd` to `timeout_ms`.
void set_io_timeout(int fd, int timeout_ms);
bool send_all(int fd, const void* data, std::size_t size);
bool receive_all(int fd, void* data, std::size_t size);

}  // namespace plat::service_run
