// server-bench: the OPC server as a whole. Ombrix.exe runs as a separate
// process from a private copy of the staged installation, with a
// "devcfg.xml" the benchmark writes, and is driven over OPC XML-DA on
// loopback.
//
// Whole road: an OPC XML-DA Read of "Scale1.Weight.Net.Value" (MaxAge 0, so
// it goes to the balance) from a simulated qTAV balance over loopback TCP,
// per read, against the sum of the library's own "WS" through
// `_scale_command` (a copy of Qtavlink.dll loaded here, on a simulated
// balance of its own) and a bare cpp-httplib round trip that carries the
// same request and response bytes. In each round the three (and the same
// read from the cache and one the I/O thread answers) take turns call by
// call; the figures are the medians of the rounds and of the rounds' ratios.
// Then the sleeps per call of each on the serving side (the hand-offs to
// threads that waited), a figure that hardly moves with the machine's load.
//
// Scale: the server with N devices on the fake scale library (FakeScale.dll
// of the unit tests, which answers at once) for several N, and with N
// simulated qTAV balances over loopback TCP: the time from the program's
// start until every unit is connected ("Status.PowerFail" 0 for every
// device), the resident memory, threads and open files of the process, where
// the memory lies (the library copies, the thread stacks, the rest), reads
// per second with 16 clients spread over the devices, and the time the
// program takes to stop. A device type with two items beside the full one
// shows what the tags cost.
//
// Isolation: the read latency of one device (a simulated qTAV balance over
// loopback TCP, "Scale1.Weight.Net.Value" with MaxAge 0) while nothing else
// is asked, while another qTAV balance ("Slow", moving) runs 2 s stable
// weight reads ("W;S;2" written to its raw request) with command writes
// ("Cmd.ClearError") queued behind them, and while a TLQ balance on an
// emulated 9600-baud pseudo-terminal line ("Line", COM5) is kept alive and
// read now and then: the 50th and 99th percentile of each phase and the
// 99th percentile's distance from the idle phase's.
//
// Size: N devices on the fake library (the largest of --counts, at least
// 100): a MaxAge 0 Read of every item of 100 devices, then of every item of
// all devices in Reads of 100 devices one after another, then Reads of
// 138 ... 20,000 items from the cache with the server's processor time per
// item.
//
//   server-bench [--part road|scale|isolation|size|both|all] [--rounds N] [--reads N]
//                [--counts 10,100,1000] [--balances N] [--seconds S] [--repeats N]
//   ("both" is road and scale; "all" adds isolation, whose phases last
//   --seconds x 5, and size)
//                [--stage DIR]
// --stage: the staged installation to run (default: this build's).
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_server.h"
#include "bench/verdict.h"
#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/event.h"
#include "platform/files.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kReceiver = "/Kelvaring/PELDA";
const std::string kNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";
constexpr int kClients = 16;
constexpr double kRoadAim = 1.2;
// How long the program may take to serve, to connect its units, to stop.
constexpr double kWaitSeconds = 120;

struct Options {
  std::string part = "both";
  int rounds = 15;
  int reads = 400;  // per round and per kind of the whole road
  std::vector<int> counts = {10, 100, 1000};
  int balances = 100;
  double seconds = 2;  // of each reads-per-second measurement
  int repeats = 3;     // runs of each scale case
  std::string stage = PELDA_STAGE_DIR;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- OPC XML-DA ----

std::string envelope(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

std::string read_request(const std::vector<std::string>& items, int max_age_ms) {
  std::string body = "<Read xmlns=\"" + kNs + "\"><Options ReturnItemName=\"true\"/><ItemList MaxAge=\"" +
                     std::to_string(max_age_ms) + "\">";
  for (const std::string& item : items) body += "<Items ItemName=\"" + item + "\"/>";
  return envelope(body + "</ItemList></Read>");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// One client connection (keep-alive, no Nagle) to the server's receiver.
class XmlDaClient {
 public:
  explicit XmlDaClient(int port) : client_("127.0.0.1", port) {
    client_.set_tcp_nodelay(true);
    client_.set_keep_alive(true);
    client_.set_connection_timeout(2);
    client_.set_read_timeout(30);
  }
  // The response body of an operation; empty unless the status was 200.
  std::string post(const std::string& operation, const std::string& request) {
    const httplib::Headers headers{{"SOAPAction", "\"" + kNs + operation + "\""}};
    auto res = client_.Post(kReceiver, headers, request, "text/xml; charset=utf-8");
    return res && res->status == 200 ? res->body : std::string();
  }
  std::string read(const std::string& request) { return post("Read", request); }

 private:
  httplib::Client client_;
};

// A good value: the reply has one, and no quality field (which stands for a
// quality other than good).
bool good_value(const std::string& reply) {
  return reply.find("<Value") != std::string::npos && reply.find("QualityField") == std::string::npos;
}

// ---- the server process ----

// What /proc shows of a process.
struct ProcessFigures {
  double rss_kb = 0;
  double threads = 0;
  double files = 0;
  double library_kb = 0;  // resident in the mappings of the library copies ("Comm_Dll")
  double stacks_kb = 0;   // resident in the thread stacks (anonymous 8 MiB mappings)
  double copies_mb = 0;   // disk space of the library copies ("Comm_Dll")
};

// A field of a /proc status file.
double status_field_of(const std::string& path, const std::string& name) {
  std::ifstream status(path);
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  return 0;
}

double status_field(int pid, const std::string& name) {
  return status_field_of("/proc/" + std::to_string(pid) + "/status", name);
}

// The disk space the files of `folder` take (allocated blocks).
double disk_mb(const std::string& folder) {
  double bytes = 0;
  for (const std::string& name : plat::list_dir(folder)) {
    struct stat st {};
    if (::stat(plat::join_path(folder, name).c_str(), &st) == 0) bytes += 512.0 * static_cast<double>(st.st_blocks);
  }
  return bytes / (1024 * 1024);
}

// The figures of process `pid`, whose library copies lie in `copies`.
ProcessFigures process_figures(int pid, const std::string& copies) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  f.copies_mb = disk_mb(copies);
  f.rss_kb = status_field(pid, "VmRSS");
  f.threads = status_field(pid, "Threads");
  f.files = static_cast<double>(plat::list_dir(proc + "/fd").size());
  // smaps: a mapping's header line ("start-end perms offset dev inode
  // [path]"), then its fields, among them "Rss:".
  std::ifstream smaps(proc + "/smaps");
  std::string line;
  bool library = false, stack = false;
  while (std::getline(smaps, line)) {
    const std::size_t dash = line.find('-');
    const std::size_t blank = line.find(' ');
    if (dash != std::string::npos && blank != std::string::npos && dash < blank &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const unsigned long start = std::stoul(line.substr(0, dash), nullptr, 16);
      const unsigned long end = std::stoul(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode >> path;
      library = path.find("/Comm_Dll/") != std::string::npos;
      stack = path.empty() && end - start == 8ul << 20;
    } else if (line.rfind("Rss:", 0) == 0) {
      const double kb = std::atof(line.c_str() + 4);
      if (library) f.library_kb += kb;
      if (stack) f.stacks_kb += kb;
    }
  }
  return f;
}

struct Device {
  std::string name;
  std::string type;
  std::string modus;
  std::string port = "TCP IP";
};

// A private copy of the staged installation in the machine folder, and
// Ombrix.exe run from it.
class Server {
 public:
  Server(const std::string& machine, const std::string& stage) : machine_(machine), bin_(machine + "/bin") {
    copy_folder(stage + "/bin", bin_);
    copy_folder(stage + "/Web", machine + "/Web");
    plat::copy_file(FAKE_SCALE_PATH, bin_ + "/FakeScale.dll");
    const std::string types = bin_ + "/typecfg.xml";
    plat::write_file_atomic(types, with_fake_types(plat::read_file(types).value_or("")));
  }
  ~Server() { stop(); }

  // Writes the configuration for `devices` and starts the program.
  bool start(const std::vector<Device>& devices) {
    port_ = free_port();
    const std::string config = machine_ + "/ProgramData/Kelvaring/PeldaOPC";
    plat::make_dirs(config);
    plat::write_file_atomic(config + "/devcfg.xml", devcfg(devices));
    plat::remove_tree(bin_ + "/Comm_Dll");
    const std::string program = bin_ + "/Ombrix.exe";
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
      close_range(3, ~0u, 0);  // the program's open files are its own
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }
  // SIGTERM and the wait for the program's end: the seconds it took, or a
  // negative value when it did not end with exit code 0 in time.
  double stop() {
    if (pid_ <= 0) return 0;
    const Clock::time_point start = Clock::now();
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (seconds_since(start) > kWaitSeconds) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    const double took = seconds_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -took;
  }
  int pid() const { return pid_; }
  ProcessFigures figures() const { return process_figures(pid_, bin_ + "/Comm_Dll"); }
  int port() const { return port_; }
  // The items of the "Fake" type (those of "qTAV").
  int fake_items() const { return fake_items_; }
  const std::vector<std::string>& fake_item_ids() const { return fake_item_ids_; }

  // Waits until GetStatus answers; false when it does not in time.
  bool wait_serving() const {
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < kWaitSeconds) {
      XmlDaClient client(port_);
      if (client.post("GetStatus", envelope("<GetStatus xmlns=\"" + kNs + "\"/>")).find("StatusInfo") !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // Waits until every device's "Status.PowerFail" reads 0 (its unit has a
  // session); false when they do not in time. The units start in the order
  // of the devices: it reads the last one's until it is connected, and only
  // then all of them (a read of every device while the units start would
  // slow their start).
  bool wait_connected(const std::vector<Device>& devices) const {
    if (devices.empty()) return true;
    const Clock::time_point start = Clock::now();
    return wait_all_connected({devices.back()}, start) && wait_all_connected(devices, start);
  }

 private:
  bool wait_all_connected(const std::vector<Device>& devices, Clock::time_point start) const {
    std::vector<std::string> items;
    for (const Device& d : devices) items.push_back(d.name + ".Status.PowerFail");
    const std::string request = read_request(items, 0);
    XmlDaClient client(port_);
    std::string reply;
    while (seconds_since(start) < kWaitSeconds) {
      reply = client.read(request);
      if (count_of(reply, ">0</Value>") == devices.size()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "server-bench: the last read of the connections gave:\n%.2000s\n", reply.c_str());
    return false;
  }

  static void copy_folder(const std::string& from, const std::string& to) {
    plat::make_dirs(to);
    for (const std::string& name : plat::list_dir(from)) {
      const std::string source = plat::join_path(from, name), target = plat::join_path(to, name);
      if (plat::is_directory(source)) copy_folder(source, target);
      else if (::link(source.c_str(), target.c_str()) != 0) plat::copy_file(source, target);
    }
  }

  // The staged types and two on FakeScale.dll: "Fake" with the items of
  // "qTAV", "FakeBare" with only a weight and the connection.
  std::string with_fake_types(std::string types) {
    const std::size_t begin = types.find("<deviceType name=\"qTAV\"");
    const std::size_t end = types.find("</deviceType>", begin);
    const std::size_t insert = types.find("</deviceTypes>");
    if (begin == std::string::npos || end == std::string::npos || insert == std::string::npos) return types;
    std::string fake = types.substr(begin, end + 13 - begin);
    fake_items_ = static_cast<int>(count_of(fake, "<item "));
    for (std::size_t at = fake.find("<item id=\""); at != std::string::npos; at = fake.find("<item id=\"", at + 1)) {
      const std::size_t id = at + 10;
      fake_item_ids_.push_back(fake.substr(id, fake.find('"', id) - id));
    }
    fake.replace(0, fake.find('>'), "<deviceType name=\"Fake\" communicationLib=\"FakeScale.dll\"");
    const std::string bare =
        "<deviceType name=\"FakeBare\" communicationLib=\"FakeScale.dll\">"
        "<item id=\"Weight.Net.Value\" datatype=\"double\" scalecommand=\"NetWeight\"/>"
        "<item id=\"Status.PowerFail\" datatype=\"int\"/></deviceType>\n";
    return types.insert(insert, fake + "\n" + bare);
  }

  // Errors only into the trace file: the benchmark measures the server, not its trace.
  std::string devcfg(const std::vector<Device>& devices) const {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<configuration xmlns=\"http://www.kelvaring.com/Configuration/PELDA\" "
        "xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\">\n"
        "  <common><cmn:trace traceError=\"0xffffffff\" traceWarning=\"0\" traceInfo=\"0\" traceDebug=\"0\">"
        "<cmn:tracefile traceFileEnable=\"true\" traceFile1=\"Trace1.trc\" traceFile2=\"Trace2.trc\" "
        "traceFileMaxSize=\"10000000\"/></cmn:trace></common>\n"
        "  <opcXmlConfig httpReceiver=\"" +
        std::string(kReceiver) + "\" ipPort=\"" + std::to_string(port_) + "\"/>\n  <addressSpace>\n";
    for (const Device& d : devices)
      xml += "    <device name=\"" + d.name + "\" deviceType=\"" + d.type + "\" port=\"" + d.port + "\" modus=\"" +
             d.modus + "\" annotation=\"\" activate=\"true\"/>\n";
    return xml + "  </addressSpace>\n</configuration>\n";
  }

  // A loopback port that was free a moment ago.
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
    ::close(fd);
    return port;
  }

  std::string machine_;
  std::string bin_;
  pid_t pid_ = -1;
  int port_ = 0;
  int fake_items_ = 0;
  std::vector<std::string> fake_item_ids_;
};

// ---- the whole road ----

// A copy of Qtavlink.dll loaded here with a session on `balance`.
class Library {
 public:
  bool open(const std::string& machine, const std::string& stage, const sim::QtavSim& balance) {
    const std::string folder = machine + "/library";
    plat::make_dirs(folder);
    const std::string copy = folder + "/Qtavlink.dll";
    if (!plat::copy_file(stage + "/bin/Qtavlink.dll", copy) || !lib_.open(copy)) return false;
    open_ = lib_.function<scale_open_fn>("_scale_open");
    close_ = lib_.function<scale_close_fn>("_scale_close");
    command_ = lib_.function<scale_command_fn>("_scale_command");
    const std::string modus = "/ip 127.0.0.1 /pt " + std::to_string(balance.tcp_port());
    return open_ && close_ && command_ && open_("TCP IP", modus.c_str()) == 1;
  }
  ~Library() {
    if (close_) close_(0);
  }
  // True when the reply is the weight ("WS;...").
  bool ws() {
    char reply[256];
    int length = 0;
    return command_(0, "WS", 2, reply, sizeof reply, &length) > 0 && length > 3 && reply[2] == ';';
  }

 private:
  plat::DynLib lib_;
  scale_open_fn open_ = nullptr;
  scale_close_fn close_ = nullptr;
  scale_command_fn command_ = nullptr;
};

// Mean and median microseconds per call.
struct CallTimes {
  double mean_us = 0;
  double median_us = 0;
};

// `count` calls of each of `calls`, interleaved call by call with the order
// turning each time, so that a change of the machine's load falls on all of
// them alike: the times of each; empty when a call failed.
std::vector<CallTimes> time_interleaved(int count, const std::vector<std::function<bool()>>& calls) {
  const std::size_t n = calls.size();
  std::vector<std::vector<double>> each(n);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t which = (i + k) % n;
      const Clock::time_point t = Clock::now();
      if (!calls[which]()) return {};
      each[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
  }
  std::vector<CallTimes> times;
  for (std::vector<double>& us : each) {
    double sum = 0;
    for (double v : us) sum += v;
    times.push_back({sum / count, median(std::move(us))});
  }
  return times;
}

// Microseconds from an event's set() in one thread to the end of its wait
// in another, over `count` hand-offs each way (the server's threads hand a
// read on through such events).
double hand_off_us(int count) {
  plat::Event ping, pong;
  std::thread partner([&] {
    for (int i = 0; i < count; ++i) {
      ping.wait(plat::kInfinite);
      pong.set();
    }
  });
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    ping.set();
    pong.wait(plat::kInfinite);
  }
  const double us = seconds_since(start) * 1e6 / (2.0 * count);
  partner.join();
  return us;
}

// The voluntary context switches (the times a thread went to sleep) of the
// threads of process `pid`, thread `except` left out.
double sleeps_of(int pid, int except) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double sum = 0;
  for (const std::string& tid : plat::list_dir(tasks))
    if (std::atoi(tid.c_str()) != except) sum += status_field_of(tasks + "/" + tid + "/status", "voluntary_ctxt_switches");
  return sum;
}

// The sleeps per call on the serving side: of the server's threads and of
// this program's threads other than the caller's (the simulated balances,
// the bare HTTP server, the library's own), over `count` calls. Unlike the
// times, they hardly depend on the machine's load: each is a hand-off to a
// thread that waited.
double sleeps_per_call(int server_pid, int count, const std::function<bool()>& call) {
  const int self = static_cast<int>(gettid());
  auto sleeps = [&] { return sleeps_of(server_pid, -1) + sleeps_of(getpid(), self); };
  const double before = sleeps();
  for (int i = 0; i < count; ++i)
    if (!call()) return -1;
  return (sleeps() - before) / count;
}

std::string load_average() {
  std::ifstream loadavg("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  loadavg >> one >> five >> fifteen;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
  return text;
}

bool whole_road(const Options& o, Server& server, const std::string& machine) {
  sim::QtavSim served, direct;
  for (sim::QtavSim* balance : {&served, &direct}) {
    balance->set_log_limit(static_cast<std::size_t>(o.reads) * 2);
    balance->set_load(12.345);
    if (!balance->start_tcp()) return false;
  }
  const std::vector<Device> devices{{"Scale1", "qTAV", "/ip 127.0.0.1 /pt " + std::to_string(served.tcp_port())}};
  if (!server.start(devices) || !server.wait_serving() || !server.wait_connected(devices)) {
    std::fprintf(stderr, "server-bench: the server did not connect its balance\n");
    return false;
  }
  Library library;
  if (!library.open(machine, o.stage, direct)) {
    std::fprintf(stderr, "server-bench: Qtavlink.dll did not open its balance\n");
    return false;
  }
  const std::string request = read_request({"Scale1.Weight.Net.Value"}, 0);
  XmlDaClient client(server.port());
  // An item's first read after the start has no value yet.
  std::string sample;
  for (int attempt = 0; attempt < 100 && !good_value(sample); ++attempt) sample = client.read(request);
  if (!good_value(sample)) {
    std::fprintf(stderr, "server-bench: the weight read gave no good value:\n%s\n", sample.c_str());
    return false;
  }
  BareServer bare(kReceiver, sample);
  XmlDaClient bare_client(bare.port());

  std::printf("Whole road: an OPC XML-DA Read of Scale1.Weight.Net.Value (MaxAge 0) through Ombrix.exe to a\n"
              "simulated qTAV balance over loopback TCP, against Qtavlink's own WS to a simulated balance of\n"
              "its own plus a bare cpp-httplib round trip with the same bytes (%zu out, %zu back);\n"
              "%d rounds of %d of each, interleaved call by call; medians of the rounds\n",
              request.size(), sample.size(), o.rounds, o.reads);
  // Where the server's time goes: the same read answered from the cache
  // (MaxAge one hour), and a read that the I/O thread answers without the
  // balance ("Status.PowerFail").
  const std::string cached_request = read_request({"Scale1.Weight.Net.Value"}, 3600000);
  const std::string io_request = read_request({"Scale1.Status.PowerFail"}, 0);
  const std::vector<std::function<bool()>> calls{
      [&] { return good_value(client.read(request)); },
      [&] { return library.ws(); },
      [&] { return !bare_client.read(request).empty(); },
      [&] { return good_value(client.read(cached_request)); },
      [&] { return good_value(client.read(io_request)); },
  };
  std::vector<double> reads, commands, bares, ratios, frames, hand_offs, typical_ratios, cached, io;
  const std::string load_before = load_average();
  for (int r = 0; r < o.rounds; ++r) {
    served.clear_log();
    const std::vector<CallTimes> times = time_interleaved(o.reads, calls);
    if (times.empty()) {
      std::fprintf(stderr, "server-bench: a read or command failed in round %d\n", r + 1);
      return false;
    }
    const CallTimes &read = times[0], &ws = times[1], &http = times[2];
    frames.push_back(static_cast<double>(served.frames().size()) / o.reads);
    reads.push_back(read.mean_us);
    commands.push_back(ws.mean_us);
    bares.push_back(http.mean_us);
    ratios.push_back(read.mean_us / (ws.mean_us + http.mean_us));
    typical_ratios.push_back(read.median_us / (ws.median_us + http.median_us));
    cached.push_back(times[3].mean_us);
    io.push_back(times[4].mean_us);
    hand_offs.push_back(hand_off_us(o.reads));
  }
  const double ratio = median(ratios);
  std::printf("  %10s %10s %10s %10s %10s %14s %14s\n", "read us", "WS us", "http us", "sum us", "read/sum",
              "median calls", "frames/read");
  std::printf("  %10.1f %10.1f %10.1f %10.1f %10.3f %14.3f %14.2f\n", median(reads), median(commands), median(bares),
              median(commands) + median(bares), ratio, median(typical_ratios), median(frames));
  std::printf("  (read/sum: of the rounds' mean times; median calls: the same of the rounds' median call times)\n");
  std::printf("  read - sum: %.1f us; a thread hand-off (an event set in one thread, the wait in another "
              "ending): %.1f us\n",
              median(reads) - median(commands) - median(bares), median(hand_offs));
  std::printf("  the server's part: %.1f us a read from the cache, %.1f us a read the I/O thread answers, %.1f us "
              "the weight read\n",
              median(cached), median(io), median(reads));
  std::printf("  sleeps per call on the serving side (the server's threads, and the simulators', the bare server's\n"
              "  and the library's threads here):");
  for (const std::function<bool()>& call : calls) std::printf(" %.2f", sleeps_per_call(server.pid(), o.reads, call));
  std::printf(" (read, WS, http, cache, I/O thread)\n");
  std::printf("  load average: %s at the start, %s at the end\n", load_before.c_str(), load_average().c_str());
  // The aim holds the typical read to the typical sum: on a loaded machine a
  // round's mean follows the few calls that waited for a processor, which
  // fall on one side or the other by chance.
  const double typical = median(typical_ratios);
  std::printf("  aim: read/sum of the median calls at most %.1f: %s\n", kRoadAim,
              bench::verdict(typical <= kRoadAim).c_str());
  return server.stop() >= 0;
}

// ---- scale ----

struct ScaleFigures {
  int devices = 0;
  double serving_s = 0;  // from the start until GetStatus answers
  double startup_s = 0;  // from the start until every unit is connected
  ProcessFigures process;
  double reads_per_s = 0;  // replies that carry the item
  double no_value = 0;     // of them, those without a good value
  double failed = 0;       // requests without such a reply
  double threads_after = 0;  // threads of the process after the reads
  double stop_s = 0;
};

// Reads per second of 16 clients, client c reading the weight of devices
// c, c + 16, ... in turn (all clients share the devices when fewer).
void reads_per_second(const Server& server, const std::vector<Device>& devices, double seconds, ScaleFigures& f) {
  std::atomic<long> replies{0}, no_value{0}, failed{0};
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::string> requests;
      for (std::size_t d = c % devices.size(); d < devices.size(); d += kClients)
        requests.push_back(read_request({devices[d].name + ".Weight.Net.Value"}, 0));
      XmlDaClient client(server.port());
      for (std::size_t i = 0; Clock::now() < end; ++i) {
        const std::string reply = client.read(requests[i % requests.size()]);
        if (reply.find("<Items ") == std::string::npos) {
          ++failed;
          continue;
        }
        ++replies;
        if (!good_value(reply)) ++no_value;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  f.reads_per_s = static_cast<double>(replies) / seconds;
  f.no_value = static_cast<double>(no_value);
  f.failed = static_cast<double>(failed);
}

// One run of the server with `devices`; false when it did not serve or connect.
bool scale_run(const Options& o, Server& server, const std::vector<Device>& devices, ScaleFigures& f) {
  f = ScaleFigures{};
  f.devices = static_cast<int>(devices.size());
  const Clock::time_point start = Clock::now();
  if (!server.start(devices) || !server.wait_serving()) return false;
  f.serving_s = seconds_since(start);
  if (!server.wait_connected(devices)) {
    std::fprintf(stderr, "server-bench: the server with %zu devices did not connect them\n", devices.size());
    return false;
  }
  f.startup_s = seconds_since(start);
  // A moment for what the first keep-alives allocate.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  f.process = server.figures();
  if (!devices.empty()) reads_per_second(server, devices, o.seconds, f);
  f.threads_after = server.figures().threads;
  f.stop_s = server.stop();
  if (f.stop_s < 0)
    std::fprintf(stderr, "server-bench: the server with %zu devices did not end with exit code 0\n",
                 devices.size());
  return true;
}

// Every figure the median of its runs.
ScaleFigures median_of(const std::vector<ScaleFigures>& runs) {
  ScaleFigures m = runs.front();
  auto take = [&](auto member) {
    std::vector<double> values;
    for (const ScaleFigures& run : runs) values.push_back(member(run));
    return median(values);
  };
  m.serving_s = take([](const ScaleFigures& f) { return f.serving_s; });
  m.startup_s = take([](const ScaleFigures& f) { return f.startup_s; });
  m.process.rss_kb = take([](const ScaleFigures& f) { return f.process.rss_kb; });
  m.process.threads = take([](const ScaleFigures& f) { return f.process.threads; });
  m.process.files = take([](const ScaleFigures& f) { return f.process.files; });
  m.process.library_kb = take([](const ScaleFigures& f) { return f.process.library_kb; });
  m.process.stacks_kb = take([](const ScaleFigures& f) { return f.process.stacks_kb; });
  m.process.copies_mb = take([](const ScaleFigures& f) { return f.process.copies_mb; });
  m.reads_per_s = take([](const ScaleFigures& f) { return f.reads_per_s; });
  m.no_value = take([](const ScaleFigures& f) { return f.no_value; });
  m.failed = take([](const ScaleFigures& f) { return f.failed; });
  m.threads_after = take([](const ScaleFigures& f) { return f.threads_after; });
  m.stop_s = take([](const ScaleFigures& f) { return f.stop_s; });
  return m;
}

// The median figures of `o.repeats` runs with `devices`.
bool scale_case(const Options& o, Server& server, const std::vector<Device>& devices, ScaleFigures& f) {
  std::vector<ScaleFigures> runs(static_cast<std::size_t>(o.repeats));
  for (ScaleFigures& run : runs)
    if (!scale_run(o, server, devices, run)) return false;
  f = median_of(runs);
  return true;
}

std::vector<Device> fake_devices(int count, const std::string& type) {
  std::vector<Device> devices;
  for (int i = 1; i <= count; ++i) devices.push_back({"Dev" + std::to_string(i), type, "/fake"});
  return devices;
}

void print_scale_header() {
  std::printf("  %-9s %7s %8s %8s %8s %8s %6s %8s %9s %9s %9s %9s %7s %9s %7s\n", "library", "devices", "serve s",
              "start s", "RSS MB", "threads", "files", "libs MB", "stacks MB", "copies MB", "reads/s", "no value",
              "failed", "thr after", "stop s");
}

void print_scale(const char* library, const ScaleFigures& f) {
  std::printf("  %-9s %7d %8.3f %8.3f %8.1f %8.0f %6.0f %8.2f %9.2f %9.1f %9.0f %9.0f %7.0f %9.0f %7.2f\n", library,
              f.devices, f.serving_s, f.startup_s, f.process.rss_kb / 1024, f.process.threads, f.process.files,
              f.process.library_kb / 1024, f.process.stacks_kb / 1024, f.process.copies_mb, f.reads_per_s,
              f.no_value, f.failed, f.threads_after, f.stop_s);
}

// What one device costs between two cases, per device.
struct DeviceCost {
  double kb = 0, library_kb = 0, stacks_kb = 0, threads = 0, files = 0, startup_ms = 0;
};

DeviceCost cost(const ScaleFigures& from, const ScaleFigures& to) {
  const double n = to.devices - from.devices;
  DeviceCost c;
  c.kb = (to.process.rss_kb - from.process.rss_kb) / n;
  c.library_kb = (to.process.library_kb - from.process.library_kb) / n;
  c.stacks_kb = (to.process.stacks_kb - from.process.stacks_kb) / n;
  c.threads = (to.process.threads - from.process.threads) / n;
  c.files = (to.process.files - from.process.files) / n;
  c.startup_ms = (to.startup_s - from.startup_s) * 1e3 / n;
  return c;
}

void print_cost(const std::string& what, const DeviceCost& c) {
  std::printf("  %-30s %7.1f KiB (libs %5.1f, stacks %4.1f, rest %5.1f) %5.2f threads %5.2f files %7.2f ms\n",
              what.c_str(), c.kb, c.library_kb, c.stacks_kb, c.kb - c.library_kb - c.stacks_kb, c.threads, c.files,
              c.startup_ms);
}

// "met" when a figure grows in a straight line with the devices: at every
// count it lies on the line from no device to the most devices, within
// `share` of what the devices add there or within `floor`.
std::string on_line(const std::vector<ScaleFigures>& runs, double (*figure)(const ScaleFigures&), double share,
                    double floor) {
  const ScaleFigures& none = runs.front();
  const ScaleFigures& most = runs.back();
  const double per_device = (figure(most) - figure(none)) / most.devices;
  for (const ScaleFigures& run : runs) {
    const double added = per_device * run.devices;
    if (std::abs(figure(run) - figure(none) - added) > std::max(share * added, floor)) return bench::verdict(false);
  }
  return bench::verdict(true);
}

// What a unit's start takes apart from the server, here in this process:
// the copy of its library (a temporary file written, synced and renamed),
// the load of the copy, and a thread's start and end. Milliseconds each,
// the median of `count`.
void unit_steps(const std::string& machine, const std::string& library, int count) {
  const std::string folder = machine + "/steps";
  plat::make_dirs(folder);
  std::vector<double> copies, loads, threads;
  for (int i = 0; i < count; ++i) {
    const std::string copy = folder + "/copy_" + std::to_string(i) + ".dll";
    Clock::time_point t = Clock::now();
    plat::copy_file_atomic(library, copy, 0700);
    copies.push_back(seconds_since(t) * 1e3);
    t = Clock::now();
    plat::DynLib lib;
    lib.open(copy);
    loads.push_back(seconds_since(t) * 1e3);
    t = Clock::now();
    std::thread([] {}).join();
    threads.push_back(seconds_since(t) * 1e3);
  }
  plat::remove_tree(folder);
  std::printf("  a unit's steps for %s: copy %.3f ms, load %.3f ms, thread %.3f ms (medians of %d, here)\n",
              plat::base_name(library).c_str(), median(copies), median(loads), median(threads), count);
}

bool scale(const Options& o, Server& server, const std::string& machine) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  std::printf("\nScale: Ombrix.exe with N devices; serve: from the program's start until GetStatus answers;\n"
              "start: until every unit is connected; RSS, threads, open files of the process 1.5 s later\n"
              "(libs: resident in the library copies, stacks: in thread stacks; copies: the disk space of the\n"
              "library copies); reads/s: %d clients, each reading one device's weight (MaxAge 0) after\n"
              "another for %.1f s (no value: replies without a\n"
              "good value; the fake library echoes the command, which is no weight); stop: SIGTERM to the\n"
              "end (negative: not with exit code 0). Medians of %d runs. Open-file limit: %llu\n",
              kClients, o.seconds, o.repeats, static_cast<unsigned long long>(files.rlim_cur));
  print_scale_header();
  std::vector<int> counts{0};
  counts.insert(counts.end(), o.counts.begin(), o.counts.end());
  std::vector<ScaleFigures> fake;
  for (int count : counts) {
    ScaleFigures f;
    if (!scale_case(o, server, fake_devices(count, "Fake"), f)) return false;
    print_scale(count == 0 ? "none" : "fake", f);
    fake.push_back(f);
  }
  ScaleFigures bare;
  if (!scale_case(o, server, fake_devices(o.counts.back(), "FakeBare"), bare)) return false;
  print_scale("fake bare", bare);

  std::vector<std::unique_ptr<sim::QtavSim>> balances;
  std::vector<Device> devices;
  for (int i = 1; i <= o.balances; ++i) {
    balances.push_back(std::make_unique<sim::QtavSim>());
    balances.back()->set_log_limit(16);
    if (!balances.back()->start_tcp()) return false;
    devices.push_back(
        {"Dev" + std::to_string(i), "qTAV", "/ip 127.0.0.1 /pt " + std::to_string(balances.back()->tcp_port())});
  }
  ScaleFigures simulated;
  if (!scale_case(o, server, devices, simulated)) return false;
  print_scale("qtav sim", simulated);

  std::printf("  per device (memory, threads, open files, start-up):\n");
  for (std::size_t i = 1; i < fake.size(); ++i)
    print_cost("fake " + std::to_string(fake[i - 1].devices) + " -> " + std::to_string(fake[i].devices),
               cost(fake[i - 1], fake[i]));
  print_cost("fake bare (2 items), 0 -> N", cost(fake.front(), bare));
  print_cost("qtav sim, 0 -> N", cost(fake.front(), simulated));
  unit_steps(machine, FAKE_SCALE_PATH, 100);
  unit_steps(machine, o.stage + "/bin/Qtavlink.dll", 100);
  const int items = server.fake_items();
  std::printf("  tags: %.0f bytes per item (\"Fake\" has the qTAV type's %d items, \"FakeBare\" 2)\n",
              (fake.back().process.rss_kb - bare.process.rss_kb) * 1024 / fake.back().devices / (items - 2), items);
  std::printf("  aim: memory in a straight line with the devices (within 5 %% or 1 MiB): %s\n",
              on_line(fake, [](const ScaleFigures& f) { return f.process.rss_kb; }, 0.05, 1024).c_str());
  std::printf("  aim: threads in a straight line with the devices: %s\n",
              on_line(fake, [](const ScaleFigures& f) { return f.process.threads; }, 0, 0.5).c_str());
  std::printf("  aim: start-up in a straight line with the devices (within 50 %% or 0.5 s): %s\n",
              on_line(fake, [](const ScaleFigures& f) { return f.startup_s; }, 0.5, 0.5).c_str());
  return true;
}

// ---- isolation ----

std::string write_request(const std::string& item, const std::string& value) {
  return envelope("<Write xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"false\"><Options/><ItemList><Items ItemName=\"" +
                  item + "\"><Value xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                  "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\">" + value +
                  "</Value></Items></ItemList></Write>");
}

// The `share` percentile of `values` (sorted here).
double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Clients that keep the other devices busy in one phase of the isolation
// benchmark, each on its own thread, until the object goes.
class Load {
 public:
  Load(int port, std::vector<std::pair<std::string, int>> jobs) {
    // A job: a request and the pause after each (ms).
    for (auto& [request, pause_ms] : jobs)
      threads_.emplace_back([this, port, request = std::move(request), pause_ms] {
        XmlDaClient client(port);
        const std::string operation = request.find("<Write") != std::string::npos ? "Write" : "Read";
        while (!done_) {
          client.post(operation, request);
          for (int waited = 0; waited < pause_ms && !done_; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
  }
  ~Load() {
    done_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

struct Latency {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t reads = 0;
};

// Reads `request` for `seconds`, one read every 20 ms: the latencies.
Latency read_latency(int port, const std::string& request, double seconds) {
  XmlDaClient client(port);
  std::vector<double> ms;
  const Clock::time_point start = Clock::now();
  while (seconds_since(start) < seconds) {
    const Clock::time_point begin = Clock::now();
    if (!good_value(client.read(request))) return {};
    ms.push_back(seconds_since(begin) * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {percentile(ms, 0.5), percentile(ms, 0.99), ms.size()};
}

bool isolation(const Options& o, Server& server) {
  constexpr double kAimMs = 10;
  const double seconds = o.seconds * 5;
  sim::QtavSim scale, slow;
  sim::TlqSim line;
  scale.set_load(12.345);
  slow.set_load(7.5, false);  // moving: a stable read waits for its limit
  line.set_load(3.25);
  line.set_line_rate(true);
  for (sim::QtavSim* balance : {&scale, &slow}) balance->set_log_limit(1000);
  if (!scale.start_tcp() || !slow.start_tcp() || !line.start_pty("COM5")) {
    std::fprintf(stderr, "server-bench: the simulated balances did not start\n");
    return false;
  }
  const std::vector<Device> devices{{"Scale1", "qTAV", "/ip 127.0.0.1 /pt " + std::to_string(scale.tcp_port())},
                                    {"Slow", "qTAV", "/ip 127.0.0.1 /pt " + std::to_string(slow.tcp_port())},
                                    {"Line", "TLQ", "/b 9600", "COM5"}};
  if (!server.start(devices) || !server.wait_serving() || !server.wait_connected(devices)) {
    std::fprintf(stderr, "server-bench: the server did not connect its balances\n");
    return false;
  }
  const std::string request = read_request({"Scale1.Weight.Net.Value"}, 0);
  XmlDaClient warm(server.port());
  for (int attempt = 0; attempt < 100 && !good_value(warm.read(request)); ++attempt) {
  }
  std::printf("Isolation: the latency of an OPC XML-DA Read of Scale1.Weight.Net.Value (MaxAge 0, a qTAV balance\n"
              "over loopback TCP, one read every 20 ms) for %.0f s in each phase\n",
              seconds);
  std::printf("  %-58s %8s %8s %8s %10s\n", "phase", "reads", "p50 ms", "p99 ms", "p99 - idle");
  const Latency idle = read_latency(server.port(), request, seconds);
  std::printf("  %-58s %8zu %8.2f %8.2f %10s\n", "idle: nothing else asked", idle.reads, idle.p50_ms, idle.p99_ms, "");
  struct Phase {
    const char* name;
    std::vector<std::pair<std::string, int>> jobs;
  };
  const Phase phases[] = {
      {"Slow runs W;S;2 (2 s), command writes wait behind it",
       {{write_request("Slow.System.Config.Request", "W;S;2"), 0}, {write_request("Slow.Cmd.ClearError", "1"), 0}}},
      {"Line kept alive on 9600 baud, its weight read every 1.2 s", {{read_request({"Line.Weight.Net.Value"}, 0), 1200}}},
  };
  bool met = idle.reads > 0;
  for (const Phase& phase : phases) {
    Latency busy;
    {
      Load load(server.port(), phase.jobs);
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the other device is busy
      busy = read_latency(server.port(), request, seconds);
    }
    const double distance = busy.p99_ms - idle.p99_ms;
    met = met && busy.reads > 0 && distance <= kAimMs;
    std::printf("  %-58s %8zu %8.2f %8.2f %10.2f\n", phase.name, busy.reads, busy.p50_ms, busy.p99_ms, distance);
  }
  std::printf("  aim: every phase's p99 within %.0f ms of the idle one's: %s\n", kAimMs, bench::verdict(met).c_str());
  return server.stop() >= 0;
}

// ---- size ----

// The processor time process `pid` has used, in seconds: the sum of its
// threads' run times, which the scheduler counts in nanoseconds (the
// process's user and system times count only in clock ticks).
double process_cpu_seconds(int pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  for (const std::string& tid : plat::list_dir(tasks)) {
    std::ifstream schedstat(tasks + "/" + tid + "/schedstat");
    double runNs = 0;
    if (schedstat >> runNs) ns += runNs;
  }
  return ns / 1e9;
}

// Every item of the devices `first` .. `first + count - 1` ("Dev1" ...).
std::vector<std::string> items_of(const Server& server, int first, int count) {
  std::vector<std::string> items;
  for (int d = first; d < first + count; ++d)
    for (const std::string& id : server.fake_item_ids()) items.push_back("Dev" + std::to_string(d) + "." + id);
  return items;
}

// One Read: its seconds, or a negative value when it failed or an item had no result.
double timed_read(XmlDaClient& client, const std::string& request, std::size_t items) {
  const Clock::time_point start = Clock::now();
  const std::string reply = client.read(request);
  const double took = seconds_since(start);
  return count_of(reply, "<Items ") == items && count_of(reply, "ResultID=\"E_TIMEDOUT\"") == 0 ? took : -took;
}

// A Read of every item of many devices with MaxAge 0 (each device's
// commands go out in parallel, the I/O thread hands out every result), and
// Reads of growing size from the cache (the server's processor time per
// item), on devices of the fake library, which answers at once.
bool size(const Options& o, Server& server) {
  constexpr double kHundredAim = 0.3, kThousandAim = 3.0, kGrowthAim = 1.5;
  const int devices = std::max(100, o.counts.back());
  if (!server.start(fake_devices(devices, "Fake")) || !server.wait_serving() ||
      !server.wait_connected(fake_devices(devices, "Fake")))
    return false;
  XmlDaClient client(server.port());
  const int items = server.fake_items();
  std::printf("\nSize: Ombrix.exe with %d devices on the fake library (%d items each); MaxAge 0 Reads of every\n"
              "item of 100 devices (median of %d), then of all devices in Reads of 100 devices one after another;\n"
              "then Reads from the cache (MaxAge 1 h) of growing size: the server's processor time per item\n"
              "(median of %d Reads each). %s\n",
              devices, items, o.repeats, o.repeats, bench::load_text().c_str());
  const std::string hundred = read_request(items_of(server, 1, 100), 0);
  std::vector<double> times;
  for (int i = 0; i < o.repeats; ++i) times.push_back(timed_read(client, hundred, 100u * items));
  const double hundredSeconds = median(times);
  std::printf("  all %d items of 100 devices, MaxAge 0: %.3f s a Read; aim at most %.1f s: %s\n", 100 * items,
              hundredSeconds, kHundredAim, bench::verdict(hundredSeconds > 0 && hundredSeconds <= kHundredAim).c_str());
  double allSeconds = 0;
  bool allGood = true;
  for (int first = 1; first <= devices; first += 100) {
    const double took = timed_read(client, read_request(items_of(server, first, 100), 0), 100u * items);
    allGood = allGood && took > 0;
    allSeconds += std::abs(took);
  }
  std::printf("  all %d items of %d devices in %d Reads of 100 devices: %.3f s; aim at most %.1f s (1000 devices): %s\n",
              devices * items, devices, devices / 100, allSeconds, kThousandAim,
              bench::verdict(allGood && allSeconds <= kThousandAim * devices / 1000).c_str());
  const std::vector<std::string> every = items_of(server, 1, devices);
  std::vector<double> perItem;
  for (std::size_t count : {138u, 1380u, 13800u, 20000u}) {
    if (count > every.size()) break;
    const std::string request =
        read_request(std::vector<std::string>(every.begin(), every.begin() + static_cast<long>(count)), 3600000);
    // Reads of 20,000 items in all a measurement.
    const std::size_t reads = std::max<std::size_t>(1, 20000 / count);
    std::vector<double> us;
    for (int i = 0; i < o.repeats; ++i) {
      const double cpu = process_cpu_seconds(server.pid());
      for (std::size_t r = 0; r < reads; ++r)
        if (timed_read(client, request, count) < 0) return false;
      us.push_back((process_cpu_seconds(server.pid()) - cpu) * 1e6 / static_cast<double>(count * reads));
    }
    perItem.push_back(median(us));
    std::printf("  %6zu items from the cache: %.2f us of server processor time an item\n", count, perItem.back());
  }
  const double growth = perItem.empty() ? 0 : perItem.back() / perItem.front();
  std::printf("  largest/smallest per item: %.2f; aim at most %.1f: %s\n", growth, kGrowthAim,
              bench::verdict(growth > 0 && growth <= kGrowthAim).c_str());
  return server.stop() >= 0;
}

std::vector<int> parse_counts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');)
    if (std::atoi(part.c_str()) > 0) counts.push_back(std::atoi(part.c_str()));
  std::sort(counts.begin(), counts.end());
  return counts;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--part") o.part = argv[i + 1];
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--reads") o.reads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--counts") o.counts = parse_counts(argv[i + 1]);
    else if (a == "--balances") o.balances = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--seconds") o.seconds = std::max(0.5, std::atof(argv[i + 1]));
    else if (a == "--repeats") o.repeats = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--stage") o.stage = argv[i + 1];
    else return false;
  }
  return argc % 2 == 1 && !o.counts.empty() &&
         (o.part == "road" || o.part == "scale" || o.part == "isolation" || o.part == "size" || o.part == "both" ||
          o.part == "all");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: server-bench [--part road|scale|isolation|size|both|all] [--rounds N] [--reads N]\n"
                 "                    [--counts 10,100,1000] [--balances N] [--seconds S] [--repeats N]\n"
                 "                    [--stage DIR]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // A private machine folder for the server's configuration, copies and trace.
  const std::string machine = plat::make_private_temp_dir("server-bench-");
  setenv("PELDA_MACHINE_DIR", machine.c_str(), 1);
  bool ok = true;
  {
    Server server(machine, o.stage);
    const auto runs = [&o](const char* part) {
      return o.part == part || o.part == "all" ||
             (o.part == "both" && std::string(part) != "isolation" && std::string(part) != "size");
    };
    if (runs("road")) ok = whole_road(o, server, machine);
    if (ok && runs("scale")) ok = scale(o, server, machine);
    if (ok && runs("isolation")) ok = isolation(o, server);
    if (ok && runs("size")) ok = size(o, server);
  }
  plat::remove_tree(machine);
  return ok ? 0 : 1;
}
