#pragma once
// The C interface of the scale libraries (Qtavlink.dll, Tlqlink.dll) and
// their result codes. Callers bind the seven exports by name at run time.
#include <cstdint>

#define SCALE_EXPORT extern "C" __attribute__((visibility("default")))

// Results of the exports.
inline constexpr int SCALE_ERR_FAULT = -1;      // bad pointer or size, internal failure
inline constexpr int SCALE_ERR_NO_ANSWER = -6;  // no answer to the connection establishment
inline constexpr int SCALE_ERR_BUSY = -16;      // other owner, already open, or no transport
// Results of the transports.
inline constexpr int SCALE_ERR_READ_TIMEOUT_1 = -7;
inline constexpr int SCALE_ERR_READ_TIMEOUT_2 = -8;
inline constexpr int SCALE_ERR_PORT = -19;
inline constexpr int SCALE_ERR_TCP_READ = -33;
inline constexpr int SCALE_ERR_TCP_TIMEOUT = -34;

// Device error codes reported as "ED;F;n".
inline constexpr int ERR_TLQ_NO_LINE = 310;
inline constexpr int ERR_RETRIES_EXHAUSTED = 311;
inline constexpr int ERR_IDENTIFICATION = 312;

namespace commlib {
// TCP port of a balance when the parameter string names none (switch PT).
inline constexpr int kDefaultTcpPort = 21554;
}  // namespace commlib

// Types of the exports, for callers that bind them at run time.
using scale_open_fn = int (*)(const char* port, const char* modus);
using scale_close_fn = int (*)(int handle);
using scale_write_fn = int (*)(int handle, const char* command, int length);
using scale_read_fn = int (*)(int handle, char* buffer, int size);
using scale_command_fn = int (*)(int handle, const char* command, int length, char* reply,
                                 int reply_size, int* reply_length);
using scale_pid_fn = int (*)(int caller_id);
using scale_open_pid_fn = int (*)();
