// balance-sim: runs a simulated qTAV or TLQ balance on loopback TCP or on a
// pseudo-terminal until SIGINT or SIGTERM, for the demo and for trying the
// libraries by hand.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/utf8.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"

namespace {

struct Options {
  std::string protocol = "qtav";
  int tcp_port = -1;  // -1: not TCP
  std::string com;    // pseudo-terminal linked as this port name
  double weight = 0.0;
  double vary = 0.0;        // amplitude of the moving weight (0: fixed)
  double period_s = 4.0;    // seconds a move takes; the weight then rests as long
  int unit = -1;
  int decimals = -1;
  bool line_rate = false;
  bool long_lines = false;
  bool continuous = false;
  std::string model;  // UTF-8; empty: the simulator's own
};

void usage() {
  std::fprintf(stderr,
               "usage: balance-sim --protocol qtav|tlq (--tcp PORT | --pty COMn)\n"
               "                   [--weight W] [--vary AMPLITUDE] [--period SECONDS]\n"
               "                   [--unit INDEX] [--decimals N] [--line-rate]\n"
               "                   [--long-lines] [--continuous]   (the last two: tlq)\n"
               "                   [--model TEXT]   (qtav: the model designation, sent in\n"
               "                                     the balance's code page, Windows-1252)\n"
               "  --tcp 0 picks a free port. Prints where it listens; runs until SIGINT/SIGTERM.\n");
}

bool parse_number(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(out);
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    double v = 0;
    if (a == "--line-rate") o.line_rate = true;
    else if (a == "--long-lines") o.long_lines = true;
    else if (a == "--continuous") o.continuous = true;
    else if (!has_value) return false;
    else if (a == "--protocol") o.protocol = argv[++i];
    else if (a == "--pty") o.com = argv[++i];
    else if (a == "--model") o.model = argv[++i];
    else if (!parse_number(argv[++i], v)) return false;
    else if (a == "--tcp" && v >= 0 && v <= 65535) o.tcp_port = static_cast<int>(v);
    else if (a == "--weight") o.weight = v;
    else if (a == "--vary") o.vary = v;
    else if (a == "--period" && v > 0) o.period_s = v;
    else if (a == "--unit" && v >= 0 && v <= 28) o.unit = static_cast<int>(v);
    else if (a == "--decimals" && v >= 0 && v <= 9) o.decimals = static_cast<int>(v);
    else return false;
  }
  return (o.protocol == "qtav" || o.protocol == "tlq") && ((o.tcp_port >= 0) != !o.com.empty());
}

// The moving weight: it moves between the weight and the weight plus the
// amplitude along a half cosine, taking `period_s`, then rests (stable) as long.
void moving_weight(const Options& o, double t_s, double& weight, bool& stable) {
  const double cycle = std::fmod(t_s, 2 * o.period_s);
  const long step = static_cast<long>(t_s / (2 * o.period_s));
  const double from = o.weight + ((step % 2) ? o.vary : 0.0);
  const double to = o.weight + ((step % 2) ? 0.0 : o.vary);
  stable = cycle >= o.period_s;
  const double progress = stable ? 1.0 : (1 - std::cos(M_PI * cycle / o.period_s)) / 2;
  weight = from + (to - from) * progress;
}

template <typename Sim>
bool start(Sim& sim, const Options& o) {
  sim.set_line_rate(o.line_rate);
  sim.set_log_limit(1000);  // it may run for days
  const bool ok = o.tcp_port >= 0 ? sim.start_tcp(static_cast<std::uint16_t>(o.tcp_port)) : sim.start_pty(o.com);
  if (!ok) {
    std::fprintf(stderr, "balance-sim: %s\n", sim.error().c_str());
    return false;
  }
  std::printf("balance-sim %s listening on %s\n", o.protocol.c_str(), sim.where().c_str());
  std::fflush(stdout);
  return true;
}

// Waits for SIGINT or SIGTERM, moving the simulated weight about every
// 100 ms when the options ask for a varying weight.
template <typename Sim>
void run_until_signal(const sigset_t& signals, const Options& o, Sim& sim) {
  const timespec step{0, 100'000'000};
  const std::uint64_t start_ms = plat::monotonic_ms();
  while (sigtimedwait(&signals, nullptr, &step) < 0) {
    if (o.vary == 0) continue;
    double weight = 0;
    bool stable = true;
    moving_weight(o, (plat::monotonic_ms() - start_ms) / 1000.0, weight, stable);
    sim.set_load(weight, stable);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    usage();
    return 2;
  }
  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (o.protocol == "qtav") {
    sim::QtavSim sim;
    sim.update([&](sim::QtavState& s) {
      s.load = o.weight;
      if (o.unit >= 0) s.unit = s.data_unit = o.unit;
      if (o.decimals >= 0) s.decimals = s.data_decimals = o.decimals;
      s.measuring_cycle_ms = 100;
      if (!o.model.empty()) s.model = plat::cp1252_from_utf8(o.model);
    });
    if (!start(sim, o)) return 1;
    run_until_signal(signals, o, sim);
  } else {
    sim::TlqSim sim;
    sim.update([&](sim::TlqState& s) {
      s.load = o.weight;
      if (o.unit >= 0) s.unit = o.unit;
      if (o.decimals >= 0) s.decimals = o.decimals;
      s.long_lines = o.long_lines;
      if (o.continuous) s.mode = sim::TlqMode::Continuous;
    });
    if (!start(sim, o)) return 1;
    run_until_signal(signals, o, sim);
  }
  std::printf("balance-sim stopped\n");
  return 0;
}
