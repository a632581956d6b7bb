#pragma once
// Shared set-up of the tests that run the staged server programs: a private
// copy of the staged installation (the unit copies its libraries into
// "Comm_Dll" beside the program, so programs of parallel tests must not
// share a folder), the configuration folder of the test's stand-in machine,
// the programs as separate processes, and a small OPC XML-DA client.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "opckit/xmlda/tests/xmlda_fixture.h"
#include "testsupport/child_process.h"
#include "testsupport/reserved_port.h"

namespace servertest {

inline constexpr char kService[] = "OmbrixService.exe";
inline constexpr char kProgram[] = "Ombrix.exe";
inline constexpr char kServiceName[] = "KelvaringPeldaOPCDriver";
inline constexpr char kServiceLog[] = "fatalerrorsservice.log";
inline constexpr char kProgramLog[] = "fatalerrorsoutproc.log";
// Generous: a loaded machine may take long to start an ASan build, and
// Tlqlink's open over TCP alone takes about 1.5 s.
inline constexpr std::uint32_t kWaitMs = 60000;

struct Device {
  std::string name;
  std::string type;  // "qTAV" or "TLQ"
  std::string port;
  std::string modus;
  std::string activate = "true";
};

// A "devcfg.xml" with the devices, the HTTP port and receiver path, and the
// trace into "Trace1.trc" with every level on.
std::string devcfg(const std::vector<Device>& devices, std::uint16_t port,
                   const std::string& receiverPath = "/Kelvaring/PELDA");

class Installation;

// Starts a server through `start(port)` (which writes a configuration that
// serves on `port` and starts the server) on a reserved port, and waits until
// it serves. A process outside the tests may still take the port before the
// server binds it; the server then goes on without HTTP and says so in its
// fatal log `log`: `stop()` ends that server and another port is tried.
// The port it serves on, 0 when it did not serve.
std::uint16_t startServing(const Installation& install, const std::string& log,
                           const std::function<bool(std::uint16_t)>& start, const std::function<void()>& stop);

class Installation {
 public:
  Installation();
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;
  // Stops what the test left running (services, programs) and removes the copy.
  ~Installation();

  const std::string& bin() const { return bin_; }
  std::string path(const std::string& name) const { return bin_ + "/" + name; }
  // The machine's configuration folder (not created).
  std::string configFolder() const;
  // Writes a file into the configuration folder, creating the folder.
  void writeConfig(const std::string& name, const std::string& text) const;
  std::optional<std::string> readConfig(const std::string& name) const;
  // The lines of a fatal-error log without their time stamps; none when
  // there is no log, or while its last line is still being written.
  std::optional<std::vector<std::string>> fatalLog(const std::string& name) const;

  // Runs a program of the copy to its end: its exit status (-1 when it did
  // not end within kWaitMs or did not exit normally).
  int run(const std::string& program, const std::vector<std::string>& args = {}) const;
  // Starts a program of the copy.
  bool start(testfix::ChildProcess& process, const std::string& program,
             const std::vector<std::string>& args = {}) const;
  // Writes "devcfg.xml" with `devices`, starts Ombrix.exe by hand in
  // `server` and waits until it serves (see startServing): the port it
  // serves on, 0 when it did not serve.
  std::uint16_t serve(testfix::ChildProcess& server, const std::vector<Device>& devices,
                      const std::string& receiverPath = "/Kelvaring/PELDA") const;
  // "net start NAME" / "net stop NAME": its exit status.
  int net(const std::string& verb) const { return run("net", {verb, kServiceName}); }

 private:
  std::string root_;
  std::string bin_;
};

// A simulated balance (balance-sim) on loopback TCP or a pseudo-terminal.
class Simulator {
 public:
  ~Simulator() { stop(); }
  // "qtav" or "tlq"; `port` is "tcp" or a COM name ("COM4"); `options` more
  // of balance-sim's options ("--vary", "5").
  bool start(const std::string& protocol, const std::string& port, const std::string& weight = "12.5",
             const std::vector<std::string>& options = {});
  // The TCP port it listens on (0 for a pseudo-terminal).
  std::uint16_t tcpPort() const { return tcpPort_; }
  // An active device `name` of the balance's type on its port.
  Device device(const std::string& name) const;
  // The balance falls silent (its process is stopped: connections and the
  // pseudo-terminal stay open, nothing is answered) and comes back.
  void silence() { process_.signal(SIGSTOP); }
  void resume() { process_.signal(SIGCONT); }
  void stop() {
    resume();
    process_.stop();
  }
  // Starts the stopped balance again on the same port (the same TCP port or
  // pseudo-terminal name), with the weight and options of `start`.
  bool restart();

 private:
  testfix::ChildProcess process_;
  bool run(const std::string& where);

  std::string protocol_;
  std::string port_;
  std::string weight_;
  std::vector<std::string> options_;
  std::uint16_t tcpPort_ = 0;
};

// OPC XML-DA over HTTP against a running server.
class XmlDaClient {
 public:
  XmlDaClient(std::uint16_t port, std::string path = "/Kelvaring/PELDA") : port_(port), path_(std::move(path)) {}
  // POSTs one operation element (its name is the SOAPAction's operation).
  xmldatest::Reply call(const std::string& operation) const;
  // Waits until GetStatus answers; false after `timeoutMs`.
  bool waitUntilServing(std::uint32_t timeoutMs = kWaitMs) const;
  // A Read of the items: each item's value text ("" without a value) and quality.
  struct Value {
    std::string text;
    std::string quality;  // "" for good
    std::string resultId;
    std::string type;  // the value's xsi:type without its namespace ("double")
  };
  std::vector<Value> read(const std::vector<std::string>& items, int maxAgeMs = 0) const;
  // Reads `items` until all of them are good at once (the first value an
  // item takes after the server's start has a bad quality), at most
  // kWaitMs: the values read last.
  std::vector<Value> readUntilGood(const std::vector<std::string>& items) const;
  // Browses below `path`: the names of the elements found.
  std::vector<std::string> browse(const std::string& path) const;
  // Writes a string value: the item's result id ("" on success).
  std::string write(const std::string& item, const std::string& value) const;

  // The operation elements of a Read and of a Write of a string value.
  static std::string readRequest(const std::vector<std::string>& items, int maxAgeMs = 0);
  static std::string writeRequest(const std::string& item, const std::string& value);

 private:
  std::uint16_t port_;
  std::string path_;
};

}  // namespace servertest
