// scale-bench: commands per second for W and WS through the _scale_command of
// Qtavlink and Tlqlink, each against its simulated balance over loopback TCP
// and over a pseudo-terminal with the simulator's line-rate emulation at 9600
// and 38400 baud.
//
// Over TCP each library round runs right beside a round of a bare client (no
// library) that sends the same request to a balance of its own; the figures
// are the medians of the pairs' differences (the library's time per command
// above the simulator's turnaround) and ratios (bare time over library
// time). On a line the limit is the wire time (bytes each way x 10 bits /
// baud) plus the simulator's turnaround over TCP, and each library round
// runs beside a bare round on a pseudo-terminal of its own at the same speed,
// which shows what the simulator's emulated line allows; where a library's protocol
// makes a command wait on purpose (Tlqlink's print read-ahead on a serial
// line), the wait is printed beside the figures, with the time spent beyond
// the limit plus that wait. Every figure is the median of several rounds,
// and each case prints its aims and whether the run met them.
//
// Besides the times it counts the heap allocations of the calling thread
// per command (malloc, calloc and realloc, which operator new goes through)
// and, on a line, the processor time per command of the calling thread and
// of the threads the library started.
//
//   scale-bench.exe [--protocol qtav|tlq|both] [--stage DIR] [--rounds N]
//                   [--tcp-commands N] [--line-seconds S]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "bench/verdict.h"
#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "platform/socket.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"

// ---- what the benchmark counts besides time ----

// Heap allocations of the calling thread. These replace the C library's
// allocation entries for the whole process (the libraries' operator new goes
// through malloc too) and count before handing over.
namespace {
thread_local std::uint64_t t_allocations = 0;
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

void* malloc(std::size_t size) {
  ++t_allocations;
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  ++t_allocations;
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
  ++t_allocations;
  return __libc_realloc(block, size);
}
}

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

struct Options {
  std::string protocol = "both";
  std::string stage = PELDA_STAGE_BIN;
  int rounds = 5;
  int tcp_commands = 5000;
  double line_seconds = 2.0;  // time spent on each emulated line measurement
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The ids of this process's threads.
std::set<int> thread_ids() {
  std::set<int> ids;
  for (const std::string& name : plat::list_dir("/proc/self/task")) ids.insert(std::atoi(name.c_str()));
  return ids;
}

// Processor time of the thread `id` of this process, in nanoseconds (0 when
// it has gone).
std::uint64_t thread_cpu_ns(int id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/schedstat");
  std::uint64_t ns = 0;
  stat >> ns;
  return ns;
}

// The processor time of a set of threads: the caller's and those a library
// started (every thread that was not there before it opened).
class LibraryThreads {
 public:
  // Call before the library opens.
  void note_existing() { existing_ = thread_ids(); }
  std::uint64_t cpu_ns() const {
    std::uint64_t sum = 0;
    const int self = static_cast<int>(gettid());
    for (int id : thread_ids())
      if (id == self || !existing_.count(id)) sum += thread_cpu_ns(id);
    return sum;
  }

 private:
  std::set<int> existing_;
};

// A simulated balance as the benchmark drives it: the simulator and the
// request of the one command it logged since clear_log().
class Balance {
 public:
  virtual ~Balance() = default;
  virtual sim::SimBase& sim() = 0;
  virtual void clear_log() = 0;
  // Empty unless exactly one request was logged.
  virtual Bytes logged_request() const = 0;
};

class SimulatedQtav final : public Balance {
 public:
  sim::SimBase& sim() override { return sim_; }
  void clear_log() override { sim_.clear_log(); }
  Bytes logged_request() const override {
    const std::vector<sim::QtavFrameRecord> frames = sim_.frames();
    return frames.size() == 1 ? frames.front().raw : Bytes{};
  }

 private:
  sim::QtavSim sim_;
};

class SimulatedTlq final : public Balance {
 public:
  SimulatedTlq() { sim_.set_load(12.345); }
  sim::SimBase& sim() override { return sim_; }
  void clear_log() override { sim_.clear_log(); }
  // The escape command as it went over the line: ESC, the text, CR, LF.
  Bytes logged_request() const override {
    const std::vector<std::string> texts = sim_.command_texts();
    if (texts.size() != 1) return {};
    const std::string bytes = "\x1b" + texts.front() + "\r\n";
    return Bytes(bytes.begin(), bytes.end());
  }

 private:
  sim::TlqSim sim_;
};

template <typename T>
std::unique_ptr<Balance> make_balance() {
  return std::make_unique<T>();
}

// A qTAV reply is a frame: its length byte, then that many bytes.
std::size_t qtav_reply_size(const std::uint8_t* bytes, std::size_t have) {
  return have >= 1 && have >= 1u + bytes[0] ? 1u + bytes[0] : 0;
}

// A TLQ reply is a printed line, ending with LF.
std::size_t tlq_reply_size(const std::uint8_t* bytes, std::size_t have) {
  return have >= 1 && bytes[have - 1] == '\n' ? have : 0;
}

// What a case aims at; a negative value is no aim.
struct Aims {
  double tcp_library_us = -1;     // most library time per command over TCP
  double tcp_ratio = -1;          // least bare time over library time over TCP
  double line_ratio = -1;         // least limit over time per command on a line
  double line_beyond_wait_us = -1;  // most time beyond limit + wait on purpose on a line
  double line_cpu_us = -1;        // most processor time per command on a line
};

// What differs between the libraries as the benchmark sees them.
struct Protocol {
  std::string key;           // as given to --protocol
  std::string library_file;  // in the stage folder
  std::string com_port;      // the pseudo-terminal's port name
  std::uint8_t data_bits;    // as the library sets the line
  std::unique_ptr<Balance> (*make)();
  // The size of the complete reply at the start of `bytes`; 0 while incomplete.
  std::size_t (*reply_size)(const std::uint8_t* bytes, std::size_t have);
  Aims aims;
  // What a weight command waits on purpose on a serial line, and why.
  double line_wait_us = 0;
  const char* line_wait = "";
  // What the open waits on purpose over TCP and on a serial line, if anything.
  const char* open_wait_tcp = "";
  const char* open_wait_line = "";
};

const Protocol kProtocols[] = {
    {"qtav", "Qtavlink.dll", "COM3", 8, make_balance<SimulatedQtav>, qtav_reply_size,
     {.tcp_library_us = 5, .line_ratio = 0.95}, 0, "", "", ""},
    // Tlqlink reads a weight with a print read: before it sends the print
    // command it reads ahead for a line the balance may have printed unasked.
    // On a serial line that read ahead never stops and costs one character
    // time-out (500 ms) per command; over TCP only the first print read of a
    // loaded library (the open's probe) waits, 1450 ms.
    {"tlq", "Tlqlink.dll", "COM6", 7, make_balance<SimulatedTlq>, tlq_reply_size,
     {.tcp_library_us = 15, .tcp_ratio = 0.8, .line_beyond_wait_us = 2000, .line_cpu_us = 1000}, 500e3,
     "the print read-ahead waits 500 ms for a line printed unasked before each print command",
     "the probe's print read-ahead waits 1450 ms for a line printed unasked (only the first print "
     "read of a loaded library over TCP)",
     "the probe's print read-ahead waits 500 ms for a line printed unasked"},
};

// "met" or "MISSED" (or "not judged") for a figure against its aim
// (`most`: the figure must not exceed it).
std::string verdict(double figure, double aim, bool most) {
  return bench::verdict(most ? figure <= aim : figure >= aim);
}

struct Library {
  plat::DynLib lib;
  scale_open_fn open = nullptr;
  scale_close_fn close = nullptr;
  scale_command_fn command = nullptr;
  LibraryThreads threads;
  int failed = 0;            // commands whose reply was not their echo
  std::string failed_reply;  // the last such reply

  bool load(const std::string& path) {
    if (path.empty() || !lib.open(path)) return false;
    open = lib.function<scale_open_fn>("_scale_open");
    close = lib.function<scale_close_fn>("_scale_close");
    command = lib.function<scale_command_fn>("_scale_command");
    return open && close && command;
  }
  // True when the reply echoes the command ("W;...", "WS;..."); otherwise
  // counts the failure and keeps the reply. Allocates nothing unless it fails.
  bool run(std::string_view text) {
    char reply[256];
    int length = 0;
    const int result = command(0, text.data(), static_cast<int>(text.size()), reply, sizeof reply, &length);
    const std::string_view got(reply, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof reply))));
    if (result > 0 && got.size() > text.size() && got.substr(0, text.size()) == text && got[text.size()] == ';')
      return true;
    ++failed;
    failed_reply = std::string(got.substr(0, got.find('\r')));
    return false;
  }
  // Prints the failures counted since the last report, if any.
  void report_failures(const std::string& command) {
    if (failed > 0)
      std::printf("  %-4s %d commands failed, the last with \"%s\"\n", command.c_str(), failed,
                  failed_reply.c_str());
    failed = 0;
  }
  // Opens and prints the result and the time it took; true when it gave 1.
  bool timed_open(const std::string& port, const std::string& modus, const char* wait) {
    threads.note_existing();
    const Clock::time_point start = Clock::now();
    const int result = open(port.c_str(), modus.c_str());
    std::printf("  open %s \"%s\": %d in %.0f ms%s%s\n", port.c_str(), modus.c_str(), result,
                seconds_since(start) * 1e3, *wait ? "; " : "", wait);
    return result == 1;
  }
};

// One round of commands: its time, heap allocations of the calling thread
// and processor time of the library's threads, each per command.
struct Round {
  double us = -1;  // negative when every command failed
  double allocations = 0;
  double cpu_us = 0;
};

// A round of `count` commands or `seconds`, whichever ends first, failed
// commands included (the library counts them).
Round library_round(Library& lib, const std::string& command, int count, double seconds) {
  const std::uint64_t cpu_before = lib.threads.cpu_ns();
  const std::uint64_t allocations_before = t_allocations;
  const Clock::time_point start = Clock::now();
  const int failed_before = lib.failed;
  int done = 0;
  while (done < count && seconds_since(start) < seconds) {
    lib.run(command);
    ++done;
  }
  Round round;
  round.us = seconds_since(start) * 1e6 / done;
  round.allocations = static_cast<double>(t_allocations - allocations_before) / done;
  round.cpu_us = static_cast<double>(lib.threads.cpu_ns() - cpu_before) / 1e3 / done;
  if (lib.failed - failed_before == done) {
    std::fprintf(stderr, "scale-bench: every %s failed, the last with \"%s\"\n", command.c_str(),
                 lib.failed_reply.c_str());
    round.us = -1;
  }
  return round;
}

// The request `command` sends, as the balance logged it (three tries, since
// a loaded machine can make a command fail).
Bytes capture_request(Library& lib, Balance& balance, const std::string& command) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    balance.clear_log();
    if (!lib.run(command)) continue;
    Bytes request = balance.logged_request();
    if (!request.empty()) return request;
  }
  std::fprintf(stderr, "scale-bench: no request of %s logged (last reply \"%s\")\n", command.c_str(),
               lib.failed_reply.c_str());
  return {};
}

// The simulator's own turnaround: a bare client on a balance of its own
// sends `request` and reads the reply, `count` times. Microseconds each
// (negative on a failure); sets `reply_bytes`.
double bare_round_trip_us(const Protocol& p, const Bytes& request, int count, std::size_t& reply_bytes) {
  const std::unique_ptr<Balance> balance = p.make();
  if (!balance->sim().start_tcp()) return -1;
  balance->sim().set_log_limit(16);
  std::uint32_t address = 0;
  plat::resolve_ipv4("127.0.0.1", address);
  plat::TcpClient client;
  if (!client.connect(address, balance->sim().tcp_port(), 3000)) return -1;
  std::uint8_t reply[512];
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (client.send(request.data(), request.size(), 3000) < 0) return -1;
    std::size_t have = 0, size = 0;
    while (size == 0) {
      std::size_t n = 0;
      if (have == sizeof reply ||
          client.receive(reply + have, sizeof reply - have, 3'000'000, n) != plat::TcpClient::Receive::Data)
        return -1;
      have += n;
      size = p.reply_size(reply, have);
    }
    reply_bytes = size;
  }
  return seconds_since(start) * 1e6 / count;
}

// Receives until `reply_size` finds a whole reply; false on a failure.
template <typename Receive>
bool receive_reply(const Protocol& p, Receive receive) {
  std::uint8_t reply[512];
  std::size_t have = 0;
  while (p.reply_size(reply, have) == 0) {
    const long n = have < sizeof reply ? receive(reply + have, sizeof reply - have) : -1;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// What the simulator's emulated line allows: a bare client on a balance and
// pseudo-terminal of its own, at `baud`, sends `request` and reads the reply
// for `seconds`. Microseconds each (negative on a failure).
double bare_line_round_us(const Protocol& p, const Bytes& request, std::uint32_t baud, double seconds) {
  const std::unique_ptr<Balance> balance = p.make();
  if (!balance->sim().start_pty("")) return -1;
  balance->sim().set_log_limit(16);
  plat::SerialDevice device;
  if (!device.open(balance->sim().device_path()) || !device.set_line({baud, p.data_bits, 1, 'O'})) return -1;
  balance->sim().set_line_rate(true);
  const plat::Waker waker;
  auto receive = [&](std::uint8_t* buffer, std::size_t size) -> long {
    for (;;) {
      const long n = device.read(buffer, size);
      if (n != -1) return n;
      if (device.wait_readable(3000, waker) != plat::SerialDevice::Wait::Ready) return -1;
    }
  };
  const Clock::time_point start = Clock::now();
  int done = 0;
  while (seconds_since(start) < seconds) {
    if (device.write(request.data(), request.size()) != static_cast<long>(request.size()) || !receive_reply(p, receive))
      return -1;
    ++done;
  }
  return seconds_since(start) * 1e6 / done;
}

// What the TCP case measured of a command, for the line cases' limits.
struct Measured {
  std::string command;
  std::size_t reply_bytes = 0;
  double turnaround_us = 0;
};

// Each library round beside a bare round; the medians of the rounds, of the
// pairs' differences and of their ratios.
bool tcp_command(const Protocol& p, Library& lib, Balance& balance, const Options& o, const std::string& command,
                 Measured& m) {
  const Bytes request = capture_request(lib, balance, command);
  if (request.empty()) return false;
  m = Measured{command, 0, 0};
  std::vector<double> bare, library, difference, ratio, allocations;
  for (int r = 0; r < o.rounds; ++r) {
    const double bare_us = bare_round_trip_us(p, request, o.tcp_commands, m.reply_bytes);
    const Round round = library_round(lib, command, o.tcp_commands, 60.0);
    if (bare_us < 0 || round.us < 0) return false;
    bare.push_back(bare_us);
    library.push_back(round.us);
    difference.push_back(round.us - bare_us);
    ratio.push_back(bare_us / round.us);
    allocations.push_back(round.allocations);
  }
  m.turnaround_us = median(bare);
  const double us = median(library);
  std::printf("  %-4s %10.1f %10.1f %10.1f %10.1f %10.3f %10.1f\n", command.c_str(), 1e6 / us, us, m.turnaround_us,
              median(difference), median(ratio), median(allocations));
  lib.report_failures(command);
  const Aims& a = p.aims;
  if (a.tcp_library_us >= 0)
    std::printf("  %-4s aim: library us at most %.0f: %s\n", command.c_str(), a.tcp_library_us,
                verdict(median(difference), a.tcp_library_us, true).c_str());
  if (a.tcp_ratio >= 0)
    std::printf("  %-4s aim: bare/library at least %.2f: %s\n", command.c_str(), a.tcp_ratio,
                verdict(median(ratio), a.tcp_ratio, false).c_str());
  return true;
}

bool tcp_case(const Protocol& p, Library& lib, const Options& o, std::vector<Measured>& measured) {
  const std::unique_ptr<Balance> balance = p.make();
  if (!balance->sim().start_tcp()) return false;
  balance->sim().set_log_limit(16);
  std::printf("\n%s over loopback TCP: %d commands per round, %d rounds, each beside a round of a bare client\n",
              p.library_file.c_str(), o.tcp_commands, o.rounds);
  const std::string modus = "/ip 127.0.0.1 /pt " + std::to_string(balance->sim().tcp_port());
  if (!lib.timed_open("TCP IP", modus, p.open_wait_tcp)) return false;
  std::printf("  (medians; library us: library minus bare per pair; bare/library: per pair)\n");
  std::printf("  %-4s %10s %10s %10s %10s %10s %10s\n", "cmd", "cmd/s", "us/cmd", "bare us", "library us",
              "bare/lib", "allocs/cmd");
  for (const std::string command : {"W", "WS"}) {
    Measured m;
    if (!tcp_command(p, lib, *balance, o, command, m)) return false;
    measured.push_back(m);
  }
  lib.close(0);
  return true;
}

bool line_command(const Protocol& p, Library& lib, Balance& balance, const Options& o, int baud,
                  const Measured& m) {
  const Bytes request = capture_request(lib, balance, m.command);
  const std::size_t out = request.size();
  if (out == 0) return false;
  const double wire_us = static_cast<double>(out + m.reply_bytes) * 10.0 * 1e6 / baud;
  const double limit_us = wire_us + m.turnaround_us;
  std::vector<double> us, cpu, allocations, bare, beyond_bare;
  for (int r = 0; r < o.rounds; ++r) {
    const double bare_us = bare_line_round_us(p, request, static_cast<std::uint32_t>(baud), o.line_seconds / 4);
    const Round round = library_round(lib, m.command, 1 << 30, o.line_seconds);
    if (round.us < 0 || bare_us < 0) return false;
    us.push_back(round.us);
    cpu.push_back(round.cpu_us);
    allocations.push_back(round.allocations);
    bare.push_back(bare_us);
    beyond_bare.push_back(round.us - p.line_wait_us - bare_us);
  }
  const double t = median(us);
  std::printf("  %-4s %10.1f %10.0f %10.0f %10.3f %10.0f %10.1f %10.0f %10.0f   %zu bytes out, %zu back\n",
              m.command.c_str(), 1e6 / t, t, limit_us, limit_us / t, median(cpu), median(allocations), median(bare),
              median(beyond_bare), out, m.reply_bytes);
  lib.report_failures(m.command);
  const Aims& a = p.aims;
  if (p.line_wait_us > 0)
    std::printf("  %-4s %.0f us waited on purpose (%s): ratio to limit + wait %.3f, %.0f us beyond it\n",
                m.command.c_str(), p.line_wait_us, p.line_wait, (limit_us + p.line_wait_us) / t,
                t - limit_us - p.line_wait_us);
  if (a.line_ratio >= 0)
    std::printf("  %-4s aim: ratio at least %.2f: %s\n", m.command.c_str(), a.line_ratio,
                verdict(limit_us / t, a.line_ratio, false).c_str());
  if (a.line_beyond_wait_us >= 0)
    std::printf("  %-4s aim: at most %.0f us beyond limit + wait: %s\n", m.command.c_str(), a.line_beyond_wait_us,
                verdict(t - limit_us - p.line_wait_us, a.line_beyond_wait_us, true).c_str());
  if (a.line_cpu_us >= 0)
    std::printf("  %-4s aim: processor time under %.0f us: %s\n", m.command.c_str(), a.line_cpu_us,
                verdict(median(cpu), a.line_cpu_us, true).c_str());
  return true;
}

bool line_case(const Protocol& p, Library& lib, const Options& o, int baud, const std::vector<Measured>& measured) {
  const std::unique_ptr<Balance> balance = p.make();
  if (!balance->sim().start_pty(p.com_port)) return false;
  std::printf("\n%s on a pseudo-terminal at %d baud with line-rate emulation: %.1f s per round, median of %d "
              "rounds\n  (limit: wire time + simulator turnaround; cpu: processor time of the caller's and the "
              "library's threads;\n  bare: a bare client on an emulated line of its own beside each round; lib-bare: "
              "median of the\n  pairs' differences, without the wait on purpose)\n",
              p.library_file.c_str(), baud, o.line_seconds, o.rounds);
  if (!lib.timed_open(p.com_port, "/b " + std::to_string(baud), p.open_wait_line)) return false;
  std::printf("  %-4s %10s %10s %10s %10s %10s %10s %10s %10s\n", "cmd", "cmd/s", "us/cmd", "limit us", "ratio",
              "cpu us", "allocs/cmd", "bare us", "lib-bare");
  balance->sim().set_log_limit(16);
  balance->sim().set_line_rate(true);
  for (const Measured& m : measured)
    if (!line_command(p, lib, *balance, o, baud, m)) return false;
  lib.close(0);
  return true;
}

// A copy of the library file in its own folder below `machine`: TCP mode
// stays on in a loaded library once set, so each medium gets its own.
std::string copy_library(const Protocol& p, const Options& o, const std::string& machine, const std::string& medium) {
  const std::string folder = plat::join_path(machine, p.key + "-" + medium);
  const std::string copy = plat::join_path(folder, p.library_file);
  const auto bytes = plat::read_file(plat::join_path(o.stage, p.library_file));
  if (!bytes || !plat::make_dirs(folder) || !plat::write_file_atomic(copy, *bytes)) return {};
  return copy;
}

bool run_protocol(const Protocol& p, const Options& o, const std::string& machine) {
  Library tcp, line;
  if (!tcp.load(copy_library(p, o, machine, "tcp")) || !line.load(copy_library(p, o, machine, "line"))) {
    std::fprintf(stderr, "scale-bench: cannot load %s from %s\n", p.library_file.c_str(), o.stage.c_str());
    return false;
  }
  std::vector<Measured> measured;
  if (!tcp_case(p, tcp, o, measured)) return false;
  for (int baud : {9600, 38400})
    if (!line_case(p, line, o, baud, measured)) return false;
  return true;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--protocol") o.protocol = argv[i + 1];
    else if (a == "--stage") o.stage = argv[i + 1];
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--tcp-commands") o.tcp_commands = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--line-seconds") o.line_seconds = std::max(0.5, std::atof(argv[i + 1]));
    else return false;
  }
  return argc % 2 == 1 && (o.protocol == "qtav" || o.protocol == "tlq" || o.protocol == "both");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: scale-bench.exe [--protocol qtav|tlq|both] [--stage DIR] [--rounds N]\n"
                 "                       [--tcp-commands N] [--line-seconds S]\n");
    return 2;
  }
  // A private machine folder: the pseudo-terminals are linked there as COM
  // ports, and the libraries' trace files are written there.
  const std::string machine = plat::make_private_temp_dir("scale-bench-");
  setenv("PELDA_MACHINE_DIR", machine.c_str(), 1);
  plat::change_dir(machine);
  bool ok = true;
  for (const Protocol& p : kProtocols)
    if (ok && (o.protocol == "both" || o.protocol == p.key)) ok = run_protocol(p, o, machine);
  plat::remove_tree(machine);
  return ok ? 0 : 1;
}
