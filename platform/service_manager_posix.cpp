// The manager's side of the service manager: records, start and controls.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/service_run_posix.h"

namespace plat {

// One struct serves for both kinds of handle: `manager` tells them apart, and `access` holds the
// rights asked for when it was opened. Each call checks `access` against the one right it needs
// and never against the record. Handles are made with new, and CloseServiceHandle frees them.
struct ServiceHandle {
  bool manager;
  DWORD access;
  std::string name;  // the service's name (empty for the manager)
};

namespace {

using namespace service_run;

// How long launch waits for the dispatcher's handshake byte (30 s); a child that ends sooner is
// seen at once.
constexpr int kStartTimeoutMs = 30000;
// Used as the I/O timeout on the control socket, so it bounds the send and the wait for the
// handler's reply.
constexpr int kControlTimeoutMs = 30000;

// A self-relative security descriptor without owner or lists. Access to a
// service is decided by its run folder's owner; the "Security" sub-key is
// kept because Windows keeps one and callers test for it.
constexpr BYTE kSecurityDescriptor[20] = {1, 0, 0x00, 0x80};

// ---- results ----

BOOL fail(DWORD error) {
  // Sets the thread's last error and returns the failure value, so each check can fail in one
  // `return`.
  SetLastError(error);
  return 0;
}

// The handle-returning form of fail.
SC_HANDLE fail_handle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// A manager handle fails this as a null one does, so service calls answer ERROR_INVALID_HANDLE for
// it.
bool is_service(SC_HANDLE handle) { return handle && !handle->manager; }

// ---- the record in the registry ----

struct Record {
  // The defaults stand whenever a value is missing or not exactly four bytes; a record without
  // "Start", say, reads as demand start.
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string image_path;
  std::string group;
  std::string dependencies;  // zero-separated names, without the closing zero
  std::string object_name;
  std::string display_name;
  bool delete_pending = false;
};

// The first call gets only the size, and the second reads into a buffer of that size. The string
// is then cut to the size the second call reports. A missing value gives nullopt.
std::optional<std::string> query_bytes(HKEY key, const char* name) {
  DWORD size = 0;
  if (RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  std::string data(size, '\0');
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

// Cuts at the first zero, which drops the terminator set_text stores; a missing value reads as "".
std::string query_text(HKEY key, const char* name) {
  std::string text = query_bytes(key, name).value_or("");
  return text.substr(0, text.find('\0'));
}

DWORD query_dword(HKEY key, const char* name, DWORD otherwise) {
  auto bytes = query_bytes(key, name);
  // Only a four-byte value counts: an eight-byte value gives `otherwise`.
  if (!bytes || bytes->size() != sizeof(DWORD)) return otherwise;
  DWORD value = 0;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

// Fails only when the key cannot be opened; each missing value takes its default.
std::optional<Record> read_record(const std::string& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, record_key(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Record r;
  r.type = query_dword(key, "Type", r.type);
  r.start_type = query_dword(key, "Start", r.start_type);
  r.error_control = query_dword(key, "ErrorControl", r.error_control);
  r.image_path = query_text(key, "ImagePath");
  r.group = query_text(key, "Group");
  r.dependencies = query_bytes(key, "DependOnService").value_or("");
  while (!r.dependencies.empty() && r.dependencies.back() == '\0') r.dependencies.pop_back();
  r.object_name = query_text(key, "ObjectName");
  r.display_name = query_text(key, "DisplayName");
  // DeleteService sets this when the service was running at the time.
  r.delete_pending = query_dword(key, "DeleteFlag", 0) != 0;
  RegCloseKey(key);
  return r;
}

LONG set_dword(HKEY key, const char* name, DWORD value) {
  // Writes the four bytes in host order, which query_dword reads back with memcpy.
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG set_bytes(HKEY key, const char* name, DWORD type, const std::string& data) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
}

LONG set_text(HKEY key, const char* name, DWORD type, const std::string& text) {
  // Stores the text with its terminating zero.
  return set_bytes(key, name, type, text + '\0');
}

// A zero-separated list ended by two zeros, as callers pass it.
std::string dependency_list(const char* list) {
  std::string names;
  // Walks the names until the first empty one; a null list gives "". For "a\0b\0\0" it appends
  // "a\0" and "b\0", and the trim leaves "a\0b", as Record keeps it.
  for (const char* p = list; p && *p; p += std::strlen(p) + 1) names.append(p, std::strlen(p) + 1);
  while (!names.empty() && names.back() == '\0') names.pop_back();
  return names;
}

// Writes the fields that are given; SERVICE_NO_CHANGE and null leave one out.
LONG write_record(HKEY key, DWORD type, DWORD start_type, DWORD error_control, const char* binary_path,
                  const char* group, const char* dependencies, const char* account, const char* display_name) {
  LONG error = ERROR_SUCCESS;
  // Keeps only the first failure, but the fields after it are still written.
  auto keep = [&](LONG result) {
    if (error == ERROR_SUCCESS) error = result;
  };
  if (type != SERVICE_NO_CHANGE) keep(set_dword(key, "Type", type));
  if (start_type != SERVICE_NO_CHANGE) keep(set_dword(key, "Start", start_type));
  if (error_control != SERVICE_NO_CHANGE) keep(set_dword(key, "ErrorControl", error_control));
  if (binary_path) keep(set_text(key, "ImagePath", REG_EXPAND_SZ, binary_path));
  if (group) keep(set_text(key, "Group", REG_SZ, group));
  // Adds back the two closing zeros, so "a\0b" is stored as "a\0b\0\0" and an empty list as
  // "\0\0".
  if (dependencies) keep(set_bytes(key, "DependOnService", REG_MULTI_SZ, dependency_list(dependencies) + '\0' + '\0'));
  if (account) keep(set_text(key, "ObjectName", REG_SZ, account));
  if (display_name) keep(set_text(key, "DisplayName", REG_SZ, display_name));
  return error;
}

// Start types 0 to 4, error controls 0 to 3, and only the two process types pass.
// SERVICE_NO_CHANGE passes too, so CreateServiceA rejects it on its own.
bool valid_config(DWORD type, DWORD start_type, DWORD error_control) {
  const bool type_ok = type == SERVICE_NO_CHANGE || type == SERVICE_WIN32_OWN_PROCESS ||
                       type == SERVICE_WIN32_SHARE_PROCESS;
  const bool start_ok = start_type == SERVICE_NO_CHANGE || start_type <= SERVICE_DISABLED;
  const bool error_ok = error_control == SERVICE_NO_CHANGE || error_control <= 3;
  return type_ok && start_ok && error_ok;
}

LONG create_record(const char* name, const char* display_name, DWORD type, DWORD start_type, DWORD error_control,
                   const char* binary_path, const char* group, const char* dependencies, const char* account) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG error = RegCreateKeyExA(HKEY_LOCAL_MACHINE, record_key(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (error != ERROR_SUCCESS) return error;
  // An existing key is left untouched. This makes creating the record exclusive even when two
  // callers race past CreateServiceA's check.
  if (disposition != REG_CREATED_NEW_KEY) {
    RegCloseKey(key);
    return ERROR_SERVICE_EXISTS;
  }
  // A null account becomes "LocalSystem", and a null or empty display name becomes the service
  // name.
  error = write_record(key, type, start_type, error_control, binary_path, group, dependencies,
                       account ? account : "LocalSystem", display_name && *display_name ? display_name : name);
  HKEY security = nullptr;
  if (error == ERROR_SUCCESS) {
    error = RegCreateKeyExA(key, "Security", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &security, nullptr);
  }
  if (error == ERROR_SUCCESS) {
    error = RegSetValueExA(security, "Security", 0, REG_BINARY, kSecurityDescriptor, sizeof kSecurityDescriptor);
    RegCloseKey(security);
  }
  RegCloseKey(key);
  // Any failure after the key was made removes the partial record, so it never reads as an
  // existing service.
  if (error != ERROR_SUCCESS) delete_service_now(name);
  return error;
}

// ---- starting ----

// Waits for the dispatcher's handshake byte on `fd`.
bool wait_for_dispatcher(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  // Each EINTR starts the full wait over again.
  while ((ready = ::poll(&p, 1, kStartTimeoutMs)) < 0 && errno == EINTR) {
  }
  char byte = 0;
  // Succeeds only when exactly the byte kStartedByte arrives. A closed write end reads as zero
  // bytes, so the result is false without the full wait.
  return ready == 1 && ::read(fd, &byte, 1) == 1 && byte == kStartedByte;
}

DWORD launch(const std::string& name, const std::string& image_path) {
  // The first word is the program and the rest are its arguments; an empty "ImagePath" gives
  // ERROR_FILE_NOT_FOUND.
  const auto words = split_command_line(image_path);
  if (words.empty()) return ERROR_FILE_NOT_FOUND;
  int handshake[2];
  if (::pipe2(handshake, O_CLOEXEC) != 0) return error_from_errno(errno);
  std::uint32_t pid = 0;
  // The service name travels in the kStartVariable environment entry, and the write end of the
  // pipe goes to the child.
  const int error = start_detached(words[0], {words.begin() + 1, words.end()},
                                   {std::string(kStartVariable) + "=" + name}, handshake[1], pid);
  ::close(handshake[1]);
  const bool connected = error == 0 && wait_for_dispatcher(handshake[0]);
  ::close(handshake[0]);
  // start_detached's error is errno-style. It is checked only after both pipe ends are closed, so
  // no descriptor is left open.
  if (error != 0) return error_from_errno(error);
  return connected ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

// ---- controls ----

DWORD access_for_control(DWORD control) {
  // Unknown controls, SERVICE_CONTROL_SHUTDOWN (5) among them, map to 0, which ControlService
  // rejects as a parameter before any access check. Controls 128 to 255 need
  // SERVICE_USER_DEFINED_CONTROL.
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    default: return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

// Sends one control to the service's dispatcher; the error, or
// ERROR_SUCCESS with the status after it in `status`.
DWORD send_control(const std::string& dir, DWORD control, SERVICE_STATUS& status) {
  const int fd = local_socket::connect_to(dir, kControlSocket);
  // Nothing listening at the socket means no dispatcher runs.
  if (fd < 0) return ERROR_SERVICE_NOT_ACTIVE;
  DWORD result = ERROR_ACCESS_DENIED;
  // A socket held by another user (other than root) answers ERROR_ACCESS_DENIED without any
  // request sent.
  if (peer_is_trusted(fd)) {
    set_io_timeout(fd, kControlTimeoutMs);
    const ControlRequest request{kControlMagic, control};
    ControlReply reply{};
    // A failed send or receive, the I/O timeout or a wrong magic all end as this error.
    result = ERROR_SERVICE_REQUEST_TIMEOUT;
    if (send_all(fd, &request, sizeof request) && receive_all(fd, &reply, sizeof reply) &&
        reply.magic == kControlMagic) {
      status = reply.status;
      // This is the dispatcher's own verdict, such as ERROR_INVALID_SERVICE_CONTROL, and the
      // status comes back with it either way.
      result = reply.result;
    }
  }
  ::close(fd);
  return result;
}

// ---- QueryServiceConfigA ----

// Lays the texts out after the record in the caller's buffer.
class ConfigWriter {
 public:
  explicit ConfigWriter(QUERY_SERVICE_CONFIGA* config) : base_(reinterpret_cast<char*>(config)) {}
  // Has no bounds check: the caller must first make sure the buffer holds the size
  // QueryServiceConfigA computes. A 3-byte text lands at offset sizeof(QUERY_SERVICE_CONFIGA), and
  // the next text goes 4 bytes later.
  char* put(const std::string& text, std::size_t zeros = 1) {
    char* at = base_ + used_;
    std::memcpy(at, text.data(), text.size());
    std::memset(at + text.size(), 0, zeros);
    used_ += text.size() + zeros;
    return at;
  }

 private:
  char* base_;
  // Starts past the fixed record, so the texts follow it.
  std::size_t used_ = sizeof(QUERY_SERVICE_CONFIGA);
};

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char*, DWORD access) {
  if (machine && *machine) return fail_handle(ERROR_INVALID_PARAMETER);
  // Each call makes a fresh handle, and the requested access is kept without checks.
  return new ServiceHandle{true, access, ""};
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name, DWORD access, DWORD type,
                         DWORD start_type, DWORD error_control, const char* binary_path,
                         const char* load_order_group, DWORD* tag_id, const char* dependencies,
                         const char* account, const char*) {
  if (!manager || !manager->manager) return fail_handle(ERROR_INVALID_HANDLE);
  if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) return fail_handle(ERROR_ACCESS_DENIED);
  if (!valid_service_name(name)) return fail_handle(ERROR_INVALID_NAME);
  // SERVICE_NO_CHANGE means something only to ChangeServiceConfigA, and `tag_id` must be null.
  if (!binary_path || !*binary_path || tag_id || type == SERVICE_NO_CHANGE || start_type == SERVICE_NO_CHANGE ||
      error_control == SERVICE_NO_CHANGE || !valid_config(type, start_type, error_control)) {
    return fail_handle(ERROR_INVALID_PARAMETER);
  }
  // Clears a record whose deletion was pending once its service has stopped, so the name can be
  // reused. A record still running gives ERROR_SERVICE_MARKED_FOR_DELETE below.
  finish_pending_delete(name);
  if (auto existing = read_record(name)) {
    return fail_handle(existing->delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
  }
  const LONG error = create_record(name, display_name, type, start_type, error_control, binary_path,
                                   load_order_group, dependencies, account);
  if (error != ERROR_SUCCESS) return fail_handle(static_cast<DWORD>(error));
  return new ServiceHandle{false, access, name};
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access) {
  if (!manager || !manager->manager) return fail_handle(ERROR_INVALID_HANDLE);
  if (!valid_service_name(name)) return fail_handle(ERROR_INVALID_NAME);
  // A true result from finish_pending_delete gives ERROR_SERVICE_DOES_NOT_EXIST, as a missing
  // record does.
  if (finish_pending_delete(name) || !read_record(name)) return fail_handle(ERROR_SERVICE_DOES_NOT_EXIST);
  return new ServiceHandle{false, access, name};
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed) {
  if (!is_service(service)) return fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_QUERY_CONFIG) == 0) return fail(ERROR_ACCESS_DENIED);
  if (!needed) return fail(ERROR_INVALID_PARAMETER);
  auto r = read_record(service->name);
  if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  // Five texts each take one zero, and the dependency list takes one more, hence 6. An 11-byte
  // path with all else empty needs 17 bytes after the record.
  const std::size_t texts = r->image_path.size() + r->group.size() + r->dependencies.size() +
                            r->object_name.size() + r->display_name.size() + 6;
  *needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGA) + texts);
  // `needed` is set before this check, so a call with a null `config` learns the size.
  if (!config || size < *needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  ConfigWriter writer(config);
  QUERY_SERVICE_CONFIGA filled{};
  filled.dwServiceType = r->type;
  filled.dwStartType = r->start_type;
  filled.dwErrorControl = r->error_control;
  filled.lpBinaryPathName = writer.put(r->image_path);
  filled.lpLoadOrderGroup = writer.put(r->group);
  filled.dwTagId = 0;
  filled.lpDependencies = writer.put(r->dependencies, 2);
  filled.lpServiceStartName = writer.put(r->object_name);
  filled.lpDisplayName = writer.put(r->display_name);
  // The fixed record is copied in last, after the texts it points to.
  std::memcpy(static_cast<void*>(config), &filled, sizeof filled);
  return 1;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD type, DWORD start_type, DWORD error_control,
                          const char* binary_path, const char* load_order_group, DWORD* tag_id,
                          const char* dependencies, const char* account, const char*, const char* display_name) {
  if (!is_service(service)) return fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_CHANGE_CONFIG) == 0) return fail(ERROR_ACCESS_DENIED);
  // SERVICE_NO_CHANGE passes here, and `tag_id` must stay null.
  if (tag_id || !valid_config(type, start_type, error_control)) return fail(ERROR_INVALID_PARAMETER);
  auto r = read_record(service->name);
  if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (r->delete_pending) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  HKEY key = nullptr;
  LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, record_key(service->name).c_str(), 0, KEY_ALL_ACCESS, &key);
  if (error == ERROR_SUCCESS) {
    // Only fields given as non-null or other than SERVICE_NO_CHANGE are written. The password is
    // ignored.
    error = write_record(key, type, start_type, error_control, binary_path, load_order_group, dependencies, account,
                         display_name);
    RegCloseKey(key);
  }
  return error == ERROR_SUCCESS ? 1 : fail(static_cast<DWORD>(error));
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char**) {
  if (!is_service(service)) return fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_START) == 0) return fail(ERROR_ACCESS_DENIED);
  // `argv` is never read; the service main gets only the service name.
  if (argc != 0) return fail(ERROR_INVALID_PARAMETER);
  auto r = read_record(service->name);
  if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (r->delete_pending) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (r->start_type == SERVICE_DISABLED) return fail(ERROR_SERVICE_DISABLED);
  const std::string dir = service_dir(service->name);
  if (!make_service_dir(dir)) return fail(ERROR_ACCESS_DENIED);
  // The lock is held across the running check and the launch, so two starters cannot both see the
  // service stopped. It can thus be held for up to the 30 s start timeout.
  FileLock lock(join_path(dir, "start.lock"), true);  // one start at a time
  if (!lock.held()) return fail(ERROR_ACCESS_DENIED);
  bool running = false;
  current_status(dir, &running);
  if (running) return fail(ERROR_SERVICE_ALREADY_RUNNING);
  const DWORD error = launch(service->name, r->image_path);
  return error == ERROR_SUCCESS ? 1 : fail(error);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!is_service(service)) return fail(ERROR_INVALID_HANDLE);
  const DWORD needed = access_for_control(control);
  if (!status || needed == 0) return fail(ERROR_INVALID_PARAMETER);
  if ((service->access & needed) == 0) return fail(ERROR_ACCESS_DENIED);
  const std::string dir = service_dir(service->name);
  if (dir.empty()) return fail(ERROR_ACCESS_DENIED);  // the run folder is another user's
  bool running = false;
  *status = current_status(dir, &running);
  if (!running) return fail(ERROR_SERVICE_NOT_ACTIVE);
  const DWORD error = send_control(dir, control, *status);
  // When the dispatcher went away between the check and the connect, the status is read again so
  // it shows the stop.
  if (error == ERROR_SERVICE_NOT_ACTIVE) *status = current_status(dir);
  return error == ERROR_SUCCESS ? 1 : fail(error);
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  if (!is_service(service)) return fail(ERROR_INVALID_HANDLE);
  if ((service->access & SERVICE_QUERY_STATUS) == 0) return fail(ERROR_ACCESS_DENIED);
  if (!status) return fail(ERROR_INVALID_PARAMETER);
  *status = current_status(service_dir(service->name));
  return 1;
}

BOOL DeleteService(SC_HANDLE service) {
  if (!is_service(service)) return fail(ERROR_INVALID_HANDLE);
  // The standard DELETE right is part of SERVICE_ALL_ACCESS.
  if ((service->access & DELETE) == 0) return fail(ERROR_ACCESS_DENIED);
  auto r = read_record(service->name);
  if (!r) return fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (r->delete_pending) return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  bool running = false;
  current_status(service_dir(service->name), &running);
  if (!running) {
    delete_service_now(service->name);
    return 1;
  }
  HKEY key = nullptr;
  LONG error = RegOpenKeyExA(HKEY_LOCAL_MACHINE, record_key(service->name).c_str(), 0, KEY_SET_VALUE, &key);
  if (error == ERROR_SUCCESS) {
    // The dispatcher's finish_pending_delete removes the record after the service has stopped.
    error = set_dword(key, "DeleteFlag", 1);
    RegCloseKey(key);
  }
  // The service may have stopped meanwhile, with nobody left to see the flag.
  if (error == ERROR_SUCCESS) finish_pending_delete(service->name);
  return error == ERROR_SUCCESS ? 1 : fail(static_cast<DWORD>(error));
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  if (!handle) return fail(ERROR_INVALID_HANDLE);
  // Both kinds of handle are freed the same way, and the handle must not be used after this.
  delete handle;
  return 1;
}

}  // namespace plat
