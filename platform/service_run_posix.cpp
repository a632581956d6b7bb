/*
 * Keeps the state that a service and the programs controlling it share: a registry record under
 * the Services key, and a private run folder per service, named by the lower-cased service name.
 * The status file in that folder holds the process identity and the SERVICE_STATUS as "name
 * number" lines, written atomically by write_state and parsed back by read_state. current_status
 * combines that file with a liveness check on the recorded process, so a service whose process
 * died reads as stopped. Deletion is two-step: finish_pending_delete removes a record whose
 * DeleteFlag is set, together with its run folder, only once current_status says the service no
 * longer runs.
 */
#include "platform/service_run_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/registry.h"

namespace plat::service_run {

namespace {

// Upper bound, in bytes, that valid_service_name puts on a name.
constexpr std::size_t kMaxServiceName = 256;

std::string status_path(const std::string& dir) { return join_path(dir, "status"); }

// True only when the record opens and DeleteFlag exists, is a REG_DWORD and is nonzero. A missing
// key, a missing value or any other value type counts as not marked, and the key is closed on both
// paths.
bool marked_for_delete(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, record_key(name).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD flag = 0, size = sizeof flag, type = 0;
  const bool marked = RegQueryValueExA(key, "DeleteFlag", nullptr, &type, reinterpret_cast<BYTE*>(&flag), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_DWORD && flag != 0;
  RegCloseKey(key);
  return marked;
}

}  // namespace

bool valid_service_name(const char* name) {
  if (!name) return false;
  const std::string text(name);
  // The name becomes one path component under the run folder (see service_dir), so "." and ".."
  // are refused here and separators are refused below. Bytes of 0x80 and above pass.
  if (text.empty() || text.size() > kMaxServiceName || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    // Control characters below 0x20 and DEL are refused along with both kinds of slash.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Plain concatenation; the name is not checked here, so callers validate it first.
std::string record_key(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }

std::string service_dir(const std::string& name) {
  const std::string services = private_run_dir("services");
  if (services.empty()) return "";
  // Lower-casing makes names that differ only in case share one folder. An empty run directory
  // propagates as "".
  return join_path(services, lower_name(name));
}

// Refusing "" keeps a failed service_dir from turning into a folder relative to the working
// directory.
bool make_service_dir(const std::string& dir) { return !dir.empty() && make_dirs(dir, 0700); }

bool write_state(const std::string& dir, const State& state) {
  const SERVICE_STATUS& s = state.status;
  std::ostringstream out;
  // read_state requires exactly these nine names, so a field added here must also be added to its
  // list.
  out << "pid " << state.process.pid << "\nstart " << state.process.start_time << "\ntype " << s.dwServiceType
      << "\nstate " << s.dwCurrentState << "\ncontrols " << s.dwControlsAccepted << "\nwin32 " << s.dwWin32ExitCode
      << "\nspecific " << s.dwServiceSpecificExitCode << "\ncheckpoint " << s.dwCheckPoint << "\nwait "
      << s.dwWaitHint << "\n";
  // The atomic replace means a concurrent read_state sees either the old file or the new one,
  // never a partial file.
  return write_file_atomic(status_path(dir), out.str(), 0600);
}

std::optional<State> read_state(const std::string& dir) {
  auto text = read_file(status_path(dir));
  if (!text) return std::nullopt;
  std::map<std::string, std::uint64_t> fields;
  std::istringstream in(*text);
  std::string key, number;
  // Pairs are read as whitespace-separated words. A trailing key without a number just ends the
  // loop, and a repeated key keeps its last value. For example, "pid 12\n" gives fields["pid"] =
  // 12.
  while (in >> key >> number) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // A partly numeric word such as "12x", or a negative one, fails the whole read rather than
    // being skipped.
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
    fields[key] = value;
  }
  // Every one of the nine names must be present; unknown extra names are ignored.
  for (const char* needed : {"pid", "start", "type", "state", "controls", "win32", "specific", "checkpoint", "wait"}) {
    if (!fields.count(needed)) return std::nullopt;
  }
  // Everything except "start" is narrowed to DWORD, to match the SERVICE_STATUS fields.
  auto dword = [&](const char* k) { return static_cast<DWORD>(fields[k]); };
  return State{{dword("pid"), fields["start"]},
               {dword("type"), dword("state"), dword("controls"), dword("win32"), dword("specific"),
                dword("checkpoint"), dword("wait")}};
}

SERVICE_STATUS current_status(const std::string& dir, bool* running) {
  SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  if (running) *running = false;
  // An empty dir means the run folder is unavailable, which is treated like a missing status file.
  auto state = dir.empty() ? std::nullopt : read_state(dir);
  if (!state) return stopped;
  // A service that reported stopped keeps its own exit codes, and its process is not checked.
  if (state->status.dwCurrentState == SERVICE_STOPPED) return state->status;
  // The file claims the service is active but its process is gone, so the reply is stopped with
  // ERROR_PROCESS_ABORTED, keeping only the recorded service type.
  if (!process_running(state->process)) {
    stopped.dwServiceType = state->status.dwServiceType;
    stopped.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
    return stopped;
  }
  if (running) *running = true;
  return state->status;
}

void delete_service_now(const std::string& name) {
  // The result of the registry removal is not checked. The folder is removed only when service_dir
  // resolves.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, record_key(name).c_str());
  const std::string dir = service_dir(name);
  if (!dir.empty()) remove_tree(dir);
}

bool finish_pending_delete(const std::string& name) {
  if (!marked_for_delete(name)) return false;
  bool running = false;
  // Only the running flag is used; the returned status is discarded.
  current_status(service_dir(name), &running);
  if (running) return false;
  delete_service_now(name);
  return true;
}

}  // namespace plat::service_run
