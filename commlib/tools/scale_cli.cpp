// scale-cli: loads a scale library by path, opens a session and sends the
// commands given on the command line, printing each reply.
//
//   scale-cli.exe LIBRARY [--port PORT] [--modus TEXT] [--pid N] [--every MS] [COMMAND...]
//
// The port defaults to COM1 and the parameter string to "". With --every the
// commands are sent MS milliseconds apart (live weights). Control
// characters of a reply are shown as <CR> or \xHH.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commlib/scale_api.h"
#include "platform/clock.h"
#include "platform/dynlib.h"

namespace {

// pid 0 and every_ms 0 leave the pid call and the pauses out; commands keep their command-line
// order.
struct Options {
  std::string library;
  std::string port = "COM1";
  std::string modus;
  int pid = 0;
  int every_ms = 0;
  std::vector<std::string> commands;
};

int usage() {
  std::fprintf(stderr, "usage: scale-cli.exe LIBRARY [--port PORT] [--modus TEXT] [--pid N] [--every MS] [COMMAND...]\n");
  return 2;
}

// argv[1] is always the library. An option as the last argument has no value and is sent as a
// command, like any unknown word. atoi yields 0 for non-numeric text, which disables --pid or
// --every. The result is false only when no library is given.
bool parse_options(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.library = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      o.port = argv[++i];
    } else if (arg == "--modus" && has_value) {
      o.modus = argv[++i];
    } else if (arg == "--pid" && has_value) {
      o.pid = std::atoi(argv[++i]);
    } else if (arg == "--every" && has_value) {
      o.every_ms = std::atoi(argv[++i]);
    } else {
      o.commands.push_back(arg);
    }
  }
  return true;
}

// CR prints as <CR>, and every other byte below 0x20 or from 0x7F up prints as \xHH, e.g. LF
// becomes "\x0A". The 8-byte hex buffer fits the four characters and the terminator.
std::string printable(const char* bytes, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '\r') {
      out += "<CR>";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Exports {
  scale_open_fn open;
  scale_close_fn close;
  scale_read_fn read;
  scale_command_fn command;
  scale_pid_fn pid;
};

// Every one of the five underscore-prefixed exports must resolve; otherwise main reports the load
// as failed.
bool bind(const plat::DynLib& lib, Exports& e) {
  e.open = lib.function<scale_open_fn>("_scale_open");
  e.close = lib.function<scale_close_fn>("_scale_close");
  e.read = lib.function<scale_read_fn>("_scale_read");
  e.command = lib.function<scale_command_fn>("_scale_command");
  e.pid = lib.function<scale_pid_fn>("_scale_pid");
  return e.open && e.close && e.read && e.command && e.pid;
}

// The pid is set before opening, and the read right after open fetches the reply to open. A
// negative count prints as empty. The handle is used and closed whatever open returned.
void run_session(const Options& o, const Exports& e) {
  if (o.pid != 0) e.pid(o.pid);
  int handle = e.open(o.port.c_str(), o.modus.c_str());
  char reply[1100];
  int n = e.read(handle, reply, sizeof reply);
  std::printf("open %s \"%s\" = %d (%s)\n", o.port.c_str(), o.modus.c_str(), handle,
              printable(reply, n > 0 ? n : 0).c_str());
  for (std::size_t i = 0; i < o.commands.size(); ++i) {
    const std::string& command = o.commands[i];
    // The pause comes only between commands, never before the first.
    if (i > 0 && o.every_ms > 0) plat::sleep_ms(static_cast<std::uint32_t>(o.every_ms));
    int length = 0;
    // length starts at 0, and only the first length bytes of reply are shown.
    int r = e.command(handle, command.c_str(), static_cast<int>(command.size()), reply, sizeof reply, &length);
    std::printf("> %s\n< %s", command.c_str(), printable(reply, length).c_str());
    // Only negative results are printed; other results stay silent.
    if (r < 0) std::printf("  (result %d)", r);
    std::printf("\n");
  }
  std::printf("close = %d\n", e.close(handle));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) return usage();
  std::string path = options.library;
  // A bare file name gets "./" so it names a file in the working directory.
  if (path.find('/') == std::string::npos) path = "./" + path;
  plat::DynLib lib;
  Exports exports{};
  // Load failures exit with 1; usage errors exit with 2.
  if (!lib.open(path) || !bind(lib, exports)) {
    std::fprintf(stderr, "scale-cli: cannot load %s: %s\n", path.c_str(), lib.error().c_str());
    return 1;
  }
  run_session(options, exports);
  return 0;
}
