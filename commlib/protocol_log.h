#pragma once
// The protocol log: a text file in which a library writes every command (and
// Qtavlink every reply) as a replayable script.
//
// Qtavlink's flavour opens the file for appending and closes it again for
// every write (other programs can read it meanwhile), time-stamps each
// command line and adds trace lines. Tlqlink's keeps the file open from PO to
// PC, truncates it at PO, and writes command lines only.
//
// Protocol file names come from outside input (raw requests): only a plain
// file name is accepted, created in the library's working folder.
#include <cstdint>
#include <cstdio>
#include <string>

namespace commlib {

struct Context;

struct ProtocolLog {
  ProtocolLog() = default;
  ProtocolLog(const ProtocolLog&) = delete;
  ProtocolLog& operator=(const ProtocolLog&) = delete;
  ~ProtocolLog();

  bool active = false;
  std::string path;              // file in the working folder
  std::int64_t start_ms = 0;     // wall clock at the start (Qtavlink)
  int column = 0;                // column reached on the current line (Qtavlink)
  std::FILE* file = nullptr;     // the open file (Tlqlink)
};

// Starts the log in `file_name` (a plain name). False when the name is not
// plain or the file cannot be opened; the log is then inactive.
bool protocol_log_start(Context& ctx, const std::string& file_name);
// Writes the close lines and ends the log. False when no log was active or
// its file did not open; the log is inactive afterwards in every case.
bool protocol_log_close(Context& ctx);
// The call line of a command (everything but XB, PO and PC), before it runs.
void protocol_log_command(Context& ctx, const char* command, int length);
// The reply comment (Qtavlink, at read-back).
void protocol_log_reply(Context& ctx, const char* reply, int length);
// Appends a formatted trace text as it is (Qtavlink; the text carries its own
// comment marks and line ends). Formats of 150 characters or more are
// ignored; the formatted text is cut to 203 characters.
void trace_line(Context& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Automatic start (Qtavlink, at every open): when no log is active and
// "<base>.ini" has a line not starting with ';' that contains "PROTOCOL=ON",
// starts the log in "<base>.pro".
void protocol_log_check(Context& ctx, const char* base_name);

// The commands PO and PC of both libraries: PO reads the file name from
// field 1 (at most 79 characters) and starts the log; PC closes it. The reply
// is the echo, or EF;P;<c>; no CR.
void run_protocol_open(Context& ctx);
void run_protocol_close(Context& ctx);

}  // namespace commlib
