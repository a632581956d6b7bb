// scale-bench: loads a staged scale library, opens it on its simulated
// balance (loopback TCP or a pseudo-terminal, optionally at line rate) and
// times a run of one command: the open, then each command's latency.
//
//   scale-bench [--protocol tlq|qtav] [--medium tcp|pty] [--count N]
//               [--baud B] [--line-rate] [--command TEXT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string protocol = "tlq";
  std::string medium = "tcp";
  int count = 50;
  int baud = 9600;
  bool line_rate = false;
  std::string command = "W";
};

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--line-rate") {
      o.line_rate = true;
    } else if (!has_value) {
      return false;
    } else if (a == "--protocol") {
      o.protocol = argv[++i];
    } else if (a == "--medium") {
      o.medium = argv[++i];
    } else if (a == "--count") {
      o.count = std::atoi(argv[++i]);
    } else if (a == "--baud") {
      o.baud = std::atoi(argv[++i]);
    } else if (a == "--command") {
      o.command = argv[++i];
    } else {
      return false;
    }
  }
  return (o.protocol == "tlq" || o.protocol == "qtav") && (o.medium == "tcp" || o.medium == "pty") &&
         o.count > 0 && o.count <= 100000 && o.baud > 0;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The simulated balance of the protocol, started on the medium.
std::unique_ptr<sim::SimBase> start_balance(const Options& o) {
  std::unique_ptr<sim::SimBase> balance;
  if (o.protocol == "tlq") {
    auto tlq = std::make_unique<sim::TlqSim>();
    tlq->set_load(12.345);
    balance = std::move(tlq);
  } else {
    auto qtav = std::make_unique<sim::QtavSim>();
    qtav->set_load(100.5);
    balance = std::move(qtav);
  }
  balance->set_line_rate(o.line_rate, static_cast<std::uint32_t>(o.baud));
  bool started = o.medium == "tcp" ? balance->start_tcp() : balance->start_pty("COM7");
  if (!started) {
    std::fprintf(stderr, "scale-bench: balance: %s\n", balance->error().c_str());
    return nullptr;
  }
  return balance;
}

void report(const Options& o, double open_ms, int open_result, std::vector<double> latencies, int failures) {
  std::sort(latencies.begin(), latencies.end());
  double total = 0;
  for (double l : latencies) total += l;
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  std::printf("%s over %s at %d baud%s: open %d in %.0f ms\n", o.protocol.c_str(), o.medium.c_str(), o.baud,
              o.line_rate ? " (line rate)" : "", open_result, open_ms);
  std::printf("  %zu x \"%s\": %.1f per second, mean %.1f ms, p50 %.1f ms, p95 %.1f ms, max %.1f ms, "
              "%d failed\n",
              latencies.size(), o.command.c_str(), 1000.0 * latencies.size() / total, total / latencies.size(),
              at(0.5), at(0.95), latencies.back(), failures);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: scale-bench [--protocol tlq|qtav] [--medium tcp|pty] [--count N] [--baud B]\n"
                 "                   [--line-rate] [--command TEXT]\n");
    return 2;
  }
  std::string machine = plat::make_private_temp_dir("scale-bench-");
  setenv("PELDA_MACHINE_DIR", machine.c_str(), 1);
  plat::change_dir(machine);

  std::unique_ptr<sim::SimBase> balance = start_balance(o);
  std::string name = o.protocol == "tlq" ? "Tlqlink.dll" : "Qtavlink.dll";
  plat::DynLib library;
  if (!balance || !library.open(plat::join_path(PELDA_STAGE_BIN, name))) {
    std::fprintf(stderr, "scale-bench: cannot load %s %s\n", name.c_str(), library.error().c_str());
    plat::remove_tree(machine);
    return 1;
  }
  auto open = library.function<scale_open_fn>("_scale_open");
  auto command = library.function<scale_command_fn>("_scale_command");
  auto close = library.function<scale_close_fn>("_scale_close");

  bool tcp = o.medium == "tcp";
  std::string modus = tcp ? "/ip 127.0.0.1 /pt " + std::to_string(balance->tcp_port())
                          : "/b " + std::to_string(o.baud);
  auto start = Clock::now();
  int opened = open(tcp ? "TCP IP" : "COM7", modus.c_str());
  double open_ms = ms_since(start);

  std::vector<double> latencies;
  int failures = 0;
  std::string expected_echo = o.command.substr(0, o.command.find(';'));
  for (int i = 0; i < o.count; ++i) {
    char reply[512];
    int length = 0;
    start = Clock::now();
    command(0, o.command.data(), static_cast<int>(o.command.size()), reply, sizeof reply, &length);
    latencies.push_back(ms_since(start));
    if (std::string(reply, static_cast<std::size_t>(std::max(length, 0))).rfind(expected_echo + ";", 0) != 0) {
      ++failures;
    }
  }
  close(0);
  report(o, open_ms, opened, latencies, failures);
  balance->stop();
  plat::remove_tree(machine);
  return 0;
}
