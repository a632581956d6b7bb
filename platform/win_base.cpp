/*
 * Gives the Windows base calls of plat their POSIX form. FILETIME values convert to and from
 * system_clock time through a fixed tick offset between the 1601 and 1970 epochs. GetLastError and
 * SetLastError share a per-thread error. error_message and error_from_errno turn codes into texts
 * and POSIX errno values into Windows codes, and neither keeps any state.
 */
#include "platform/win_base.h"

#include <cerrno>

namespace plat {

namespace {
// Each thread keeps its own last error, as on Windows; a thread that never called SetLastError
// reads ERROR_SUCCESS.
thread_local DWORD last_error = ERROR_SUCCESS;

// 1970-01-01 in 100-nanosecond intervals since 1601-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
}  // namespace

// Truncates the time to 100-nanosecond ticks since 1970, shifts them to 1601 and splits the 64
// bits: the Unix epoch itself gives high 0x019DB1DE and low 0xD53E8000.
FILETIME filetime_from(std::chrono::system_clock::time_point time) {
  const auto since_1970 = std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
  const auto ticks = static_cast<std::uint64_t>(since_1970 + kUnixEpochTicks);
  return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::chrono::system_clock::time_point time_from(const FILETIME& time) {
  // Rebuilds the 64-bit tick count from both halves, then moves it back to the 1970 epoch; a zero
  // FILETIME becomes a time 11644473600 seconds before 1970.
  const auto ticks = static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks - kUnixEpochTicks)));
}

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD error) { last_error = error; }

// Every error code that win_base.h declares has a fixed text here; any other code falls to the
// default.
std::string error_message(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT: return "The program is not a valid application.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no enabled devices "
             "associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_SERVICE_SPECIFIC_ERROR: return "The service has returned a service-specific error code.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_SERVICE_NOT_IN_EXE:
      return "The executable program that this service is configured to run in does not implement the service.";
    case ERROR_INVALID_WINDOW_HANDLE: return "Invalid window handle.";
    // A code without a text is printed in decimal, so 1401 gives "Unknown error 1401.".
    default: return "Unknown error " + std::to_string(error) + ".";
  }
}

DWORD error_from_errno(int error) {
  switch (error) {
    // An errno of zero maps to ERROR_SUCCESS, so HRESULT_FROM_WIN32 of the result stays S_OK for a
    // call that did not fail.
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // Permission refusals and a read-only file system all reach callers as ERROR_ACCESS_DENIED.
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    // Any errno not listed, such as EIO, becomes ERROR_GEN_FAILURE, whose text speaks of a failing
    // device.
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace plat
