// qtav-bench: commands per second for W and WS through Qtavlink's
// _scale_command, against the simulated qTAV balance over loopback TCP and
// over a pseudo-terminal with the simulator's line-rate emulation.
//
// For each case it prints the wire-time limit (bytes each way x 10 bits /
// baud, plus the simulator's own turnaround) and the ratio reached; over TCP
// it prints the library's time per command above the simulator's turnaround,
// which a bare client (no library) measures with the same telegram.
//
//   qtav-bench.exe [--library PATH] [--tcp-commands N] [--line-seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "sim/qtav_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string library = PELDA_STAGE_BIN "/Qtavlink.dll";
  int tcp_commands = 5000;
  double line_seconds = 3.0;  // time spent on each emulated line case
};

struct Library {
  plat::DynLib lib;
  scale_open_fn open = nullptr;
  scale_close_fn close = nullptr;
  scale_command_fn command = nullptr;

  bool load(const std::string& path) {
    if (!lib.open(path)) return false;
    open = lib.function<scale_open_fn>("_scale_open");
    close = lib.function<scale_close_fn>("_scale_close");
    command = lib.function<scale_command_fn>("_scale_command");
    return open && close && command;
  }
  bool run(const std::string& text) {
    char reply[256];
    int length = 0;
    return command(0, text.data(), static_cast<int>(text.size()), reply, sizeof reply, &length) > 0 &&
           reply[0] == text[0];
  }
};

// The telegram of one command as the balance received it, and its reply size.
struct Telegram {
  std::string command;
  std::vector<std::uint8_t> request;
  std::size_t reply_bytes = 0;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `command` until `count` commands or `seconds` have passed; commands per second.
double commands_per_second(Library& q, const std::string& command, int count, double seconds) {
  const Clock::time_point start = Clock::now();
  int done = 0;
  while (done < count && seconds_since(start) < seconds) {
    if (!q.run(command)) {
      std::fprintf(stderr, "qtav-bench: %s failed\n", command.c_str());
      return 0;
    }
    ++done;
  }
  return done / seconds_since(start);
}

// The request frame of one command and the size of the balance's reply frame.
Telegram capture_telegram(Library& q, sim::QtavSim& sim, const std::string& command) {
  sim.clear_log();
  q.run(command);
  Telegram t;
  t.command = command;
  const std::vector<sim::QtavFrameRecord> frames = sim.frames();
  if (frames.size() != 1) return t;
  t.request = frames.front().raw;
  return t;
}

// The simulator's own turnaround: a bare client sends the telegram and reads
// the reply frame, `count` times. Fills the reply size; microseconds each.
double bare_round_trip_us(Telegram& t, int count) {
  sim::QtavSim sim;
  if (!sim.start_tcp()) return -1;
  std::uint32_t address = 0;
  plat::resolve_ipv4("127.0.0.1", address);
  plat::TcpClient client;
  if (!client.connect(address, sim.tcp_port(), 3000)) return -1;
  std::uint8_t reply[512];
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (client.send(t.request.data(), t.request.size(), 3000) < 0) return -1;
    std::size_t have = 0, want = 1;
    while (have < want) {
      std::size_t n = 0;
      if (client.receive(reply + have, sizeof reply - have, 3'000'000, n) != plat::TcpClient::Receive::Data) return -1;
      have += n;
      if (have >= 1) want = 1u + reply[0];
    }
    t.reply_bytes = want;
  }
  return seconds_since(start) * 1e6 / count;
}

void print_header() {
  std::printf("%-22s %-4s %10s %12s %12s %8s\n", "case", "cmd", "cmd/s", "us/cmd", "limit us", "ratio");
}

void print_line(const std::string& name, const std::string& command, double rate, double limit_us) {
  const double us = rate > 0 ? 1e6 / rate : 0;
  std::printf("%-22s %-4s %10.0f %12.1f %12.1f %8.3f\n", name.c_str(), command.c_str(), rate, us, limit_us,
              us > 0 ? limit_us / us : 0);
}

// What the TCP case measured of a command: its telegram and the bare turnaround.
struct Measured {
  Telegram telegram;
  double turnaround_us = 0;
};

bool tcp_case(Library& q, const Options& o, std::vector<Measured>& measured) {
  sim::QtavSim sim;
  if (!sim.start_tcp()) return false;
  const std::string modus = "/ip 127.0.0.1 /pt " + std::to_string(sim.tcp_port());
  if (q.open("TCP IP", modus.c_str()) != 1) return false;
  sim.set_log_limit(16);
  std::printf("\nloopback TCP, %d commands each\n", o.tcp_commands);
  print_header();
  for (const std::string command : {"W", "WS"}) {
    Telegram t = capture_telegram(q, sim, command);
    const double bare_us = bare_round_trip_us(t, o.tcp_commands);
    if (bare_us < 0) return false;
    measured.push_back({t, bare_us});
    const double rate = commands_per_second(q, command, o.tcp_commands, 60.0);
    print_line("tcp", command, rate, bare_us);
    std::printf("%-22s %-4s simulator turnaround %.1f us; library time per command %.1f us\n", "", command.c_str(),
                bare_us, 1e6 / rate - bare_us);
  }
  q.close(0);
  return true;
}

bool line_case(Library& q, const Options& o, int baud, const std::vector<Measured>& measured) {
  sim::QtavSim sim;
  if (!sim.start_pty("COM3")) return false;
  const std::string modus = "/b " + std::to_string(baud);
  if (q.open("COM3", modus.c_str()) != 1) return false;
  sim.set_log_limit(16);
  sim.set_line_rate(true);
  for (const Measured& m : measured) {
    const std::string command = m.telegram.command;
    const std::size_t out = capture_telegram(q, sim, command).request.size();
    const double wire_us = static_cast<double>(out + m.telegram.reply_bytes) * 10.0 * 1e6 / baud;
    const double rate = commands_per_second(q, command, 1 << 30, o.line_seconds);
    print_line("pty " + std::to_string(baud) + " baud", command, rate, wire_us + m.turnaround_us);
    std::printf("%-22s %-4s %zu bytes out, %zu bytes back\n", "", command.c_str(), out, m.telegram.reply_bytes);
  }
  q.close(0);
  return true;
}

// A copy of the library file in its own folder below `machine`.
std::string copy_library(const std::string& path, const std::string& machine, const std::string& name) {
  const std::string folder = plat::join_path(machine, name);
  const std::string copy = plat::join_path(folder, "Qtavlink.dll");
  const auto bytes = plat::read_file(path);
  if (!bytes || !plat::make_dirs(folder) || !plat::write_file_atomic(copy, *bytes)) return {};
  return copy;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--library") o.library = argv[i + 1];
    else if (a == "--tcp-commands") o.tcp_commands = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--line-seconds") o.line_seconds = std::max(0.5, std::atof(argv[i + 1]));
    else return false;
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: qtav-bench.exe [--library PATH] [--tcp-commands N] [--line-seconds S]\n");
    return 2;
  }
  // A private machine folder: the pseudo-terminal is linked there as COM3.
  const std::string machine = plat::make_private_temp_dir("qtav-bench-");
  setenv("PELDA_MACHINE_DIR", machine.c_str(), 1);
  // TCP mode stays on in a library instance once set: each case loads a copy
  // of its own.
  Library tcp, line;
  if (!tcp.load(copy_library(o.library, machine, "tcp")) || !line.load(copy_library(o.library, machine, "line"))) {
    std::fprintf(stderr, "qtav-bench: cannot load %s\n", o.library.c_str());
    return 1;
  }
  std::vector<Measured> measured;
  bool ok = tcp_case(tcp, o, measured);
  std::printf("\npseudo-terminal with line-rate emulation, %.1f s each (limit: wire time + turnaround)\n",
              o.line_seconds);
  print_header();
  for (int baud : {9600, 38400}) ok = ok && line_case(line, o, baud, measured);
  plat::remove_tree(machine);
  return ok ? 0 : 1;
}
