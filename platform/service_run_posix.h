#pragma once
// What both sides of the service manager share (service_manager_posix.cpp
// for the callers, service_dispatcher_posix.cpp inside the service): the
// record's place in the registry, the run folder of a service with its
// status file and control socket, and the control exchange on the socket.
// Not for use outside platform/.
#include <optional>
#include <string>

#include "platform/local_socket_posix.h"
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

// The control socket's name in a service's run folder.
inline constexpr char kControlSocket[] = "control";

using local_socket::peer_is_trusted;
using local_socket::receive_all;
using local_socket::send_all;
using local_socket::set_io_timeout;

}  // namespace plat::service_run
