#pragma once
// The service manager: our stand-in for the Windows service control manager,
// with the Win32 calls of both sides. Calls that return BOOL or a handle set
// the thread's last error (GetLastError) on failure, with Windows's codes:
// ERROR_SERVICE_EXISTS (1073), ERROR_SERVICE_DOES_NOT_EXIST (1060),
// ERROR_SERVICE_NOT_ACTIVE (1062), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
// (1063), ERROR_ACCESS_DENIED (5) for a handle without the right, ...
//
// How it works here (no daemon; every call does its own part):
// - A service's record is its registry key
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\<name> with "Type",
//   "Start", "ErrorControl", "ImagePath", "DisplayName", "DependOnService",
//   "ObjectName" and the sub-key "Security", as Windows keeps it; the calls
//   read it afresh each time, so a "Start" written straight into the
//   registry counts. Passwords are never stored.
// - StartServiceA starts the "ImagePath" program (a path, in double quotes
//   when it holds blanks, then its arguments; no shell) detached: its own
//   session, standard streams on /dev/null, working folder "/", as the
//   calling user. It is marked as started by the service manager, and the
//   call returns once its StartServiceCtrlDispatcherA has taken over (status
//   SERVICE_START_PENDING), or fails with ERROR_SERVICE_REQUEST_TIMEOUT when
//   the program ends before that or does not get there within 30 s.
// - The service's status is a file and its controls a Unix socket in
//   run/services/<name in lower case>/ (folder 0700, socket 0600); each
//   side checks that the other runs as the same user (or root). A control
//   is handed to the service's handler on the dispatcher's thread and
//   answered with the status that follows.
// - A service whose process has ended without reporting SERVICE_STOPPED
//   reads as stopped, with the exit code ERROR_PROCESS_ABORTED.
// - SIGTERM or SIGINT to a service process is the system shutting down: the
//   dispatcher hands SERVICE_CONTROL_SHUTDOWN to the handler when the
//   service accepts it, else the signal ends the process as usual.
// - Nothing starts services when the machine starts: "Start" = 2 (automatic)
//   is kept in the record only.
//
// Service names are plain names of at most 256 bytes (no '/', '\', control
// characters, not "." or ".."), compared without regard to case; any other
// name gives ERROR_INVALID_NAME.
#include "platform/win_base.h"

namespace plat {

struct ServiceHandle;
using SC_HANDLE = ServiceHandle*;
struct ServiceStatusToken;
using SERVICE_STATUS_HANDLE = ServiceStatusToken*;

// Access rights of the manager.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Access rights of a service.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;

// Types, start types and error control.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls, and the controls a service accepts.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};

// What QueryServiceConfigA fills in; the texts lie in the caller's buffer
// after the record. lpDependencies is a list of names, each ended by a zero,
// with one more zero at its end.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;
  char* lpServiceStartName;
  char* lpDisplayName;
};

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

// ---- the manager's side: install, configure, start, control ----

// The local machine's manager (`machine` must be null or empty; `database` is ignored).
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
// Creates the record. `binary_path` is the "ImagePath"; `dependencies` a
// zero-separated list ended by two zeros (may be null); a null `account`
// is "LocalSystem"; `tag_id` must be null and `password` is not stored.
// ERROR_SERVICE_EXISTS when a service of that name exists.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* display_name, DWORD access, DWORD type,
                         DWORD start_type, DWORD error_control, const char* binary_path,
                         const char* load_order_group, DWORD* tag_id, const char* dependencies,
                         const char* account, const char* password);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
// Fills `config` (a buffer of `size` bytes); ERROR_INSUFFICIENT_BUFFER with
// the size needed in `needed` when it is too small.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD size, DWORD* needed);
// SERVICE_NO_CHANGE and null texts leave a field as it is.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD type, DWORD start_type, DWORD error_control,
                          const char* binary_path, const char* load_order_group, DWORD* tag_id,
                          const char* dependencies, const char* account, const char* password,
                          const char* display_name);
// Starts the service (see above). The service main gets the service name
// as its only argument: `argc` must be 0. ERROR_SERVICE_ALREADY_RUNNING,
// ERROR_SERVICE_DISABLED, ERROR_FILE_NOT_FOUND (no such program),
// ERROR_SERVICE_REQUEST_TIMEOUT, ...
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
// Sends a control and fills `status` with the status after it.
// ERROR_SERVICE_NOT_ACTIVE when the service does not run,
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is start or stop pending,
// ERROR_INVALID_SERVICE_CONTROL for a control it does not accept.
// SERVICE_CONTROL_SHUTDOWN cannot be sent (ERROR_INVALID_PARAMETER).
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// Deletes the record at once when the service is stopped; a running service
// is marked for deletion (ERROR_SERVICE_MARKED_FOR_DELETE for what follows)
// and its record goes when it has stopped.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---- the service's side ----

// Runs the service of the table's first entry: starts its main function on
// a thread of its own and hands the controls to its handler on the calling
// thread. Returns TRUE once the service has reported SERVICE_STOPPED and its
// main function has returned (a main function that returns without
// reporting SERVICE_STOPPED reads as stopped with ERROR_PROCESS_ABORTED).
// FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063) when the
// program was not started by the service manager (from a shell, say).
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Registers the control handler of the running service `name` (compared
// without regard to case); null with ERROR_SERVICE_NOT_IN_EXE outside a
// dispatcher, ERROR_SERVICE_DOES_NOT_EXIST for another name.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
// Reports the service's status; from any thread.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

}  // namespace plat
