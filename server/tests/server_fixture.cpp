/*
 * Sets up a private copy of the staged server programs for tests, and runs those programs, a
 * balance simulator and an XML-DA client as separate processes. An Installation links or copies
 * the staged bin files and Web folder into a private temporary root. Its destructor stops and
 * deletes the service, kills leftover server processes and removes that root. Tests write and read
 * files in the configuration folder, which lies outside the root. serve writes devcfg.xml for a
 * reserved port through startServing, which retries on a new port when the fatal log says the port
 * was taken.
 */
#include "server/tests/server_fixture.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/process.h"
#include "platform/service.h"
#include "testsupport/eventually.h"
#include "testsupport/reserved_port.h"

namespace servertest {

namespace {

// What a private copy of the staged installation needs in bin/.
const char* const kBinFiles[] = {kService,      kProgram,    "Qtavlink.dll", "Tlqlink.dll", "Fendrel.dll",
                                 "typecfg.xml", "errcfg.xml", "net"};

// A hard link where the file system allows one (programs built with the
// sanitizers are large), else a copy with the same mode.
bool linkOrCopy(const std::string& from, const std::string& to) {
  // When link fails, the file is copied instead and given the source's permission bits; st_mode &
  // 0777 drops the file-type bits, so chmod gets only rwx bits.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  struct stat st{};
  return ::stat(from.c_str(), &st) == 0 && plat::copy_file(from, to) && ::chmod(to.c_str(), st.st_mode & 0777) == 0;
}

// Recurses into subfolders; unlike the bin files, a file that fails to link or copy here is not
// reported.
void copyFolder(const std::string& from, const std::string& to) {
  plat::make_dirs(to);
  for (const std::string& name : plat::list_dir(from)) {
    const std::string source = plat::join_path(from, name);
    if (plat::is_directory(source))
      copyFolder(source, plat::join_path(to, name));
    else
      linkOrCopy(source, plat::join_path(to, name));
  }
}

// Stops the service when it runs and deletes its record.
void removeTheService() {
  // Without a service manager there is nothing to remove, so teardown goes on silently.
  plat::SC_HANDLE manager = plat::OpenSCManagerA(nullptr, nullptr, plat::SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  // When no service record exists, only the manager handle is closed.
  if (plat::SC_HANDLE service = plat::OpenServiceA(manager, kServiceName, plat::SERVICE_ALL_ACCESS)) {
    plat::SERVICE_STATUS status{};
    // The stop request's result is ignored: a service that is already stopped simply passes the
    // wait below at once.
    plat::ControlService(service, plat::SERVICE_CONTROL_STOP, &status);
    // Waits until the service reports stopped, or until its status can no longer be queried. Only
    // then is the record deleted, so the delete does not hit a running service.
    testfix::eventually([&] {
      return !plat::QueryServiceStatus(service, &status) || status.dwCurrentState == plat::SERVICE_STOPPED;
    });
    plat::DeleteService(service);
    plat::CloseServiceHandle(service);
  }
  plat::CloseServiceHandle(manager);
}

// Ends every server process of this machine folder that a test left behind.
void killServerProcesses() {
  // Matches on executable name only, so any process named like the service or the program is
  // killed with SIGKILL.
  std::vector<plat::ProcessEntry> processes;
  plat::snapshot_processes(processes);
  for (const auto& p : processes) {
    if (plat::names_equal(p.exe_file, kService) || plat::names_equal(p.exe_file, kProgram))
      ::kill(static_cast<pid_t>(p.pid), SIGKILL);
  }
}

}  // namespace

// Device fields and receiverPath go into attributes verbatim, so they must already be valid XML
// attribute text.
std::string devcfg(const std::vector<Device>& devices, std::uint16_t port, const std::string& receiverPath) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<configuration xmlns=\"http://www.kelvaring.com/Configuration/PELDA\" "
      "xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\">\n"
      "  <common>\n"
      "    <cmn:trace traceError=\"0xffffffff\" traceWarning=\"0xffffffff\" traceInfo=\"0xffffffff\" "
      "traceDebug=\"0\">\n"
      "      <cmn:tracefile traceFileEnable=\"true\" traceFile1=\"Trace1.trc\" traceFile2=\"Trace2.trc\" "
      "traceFileMaxSize=\"10000000\"/>\n"
      "    </cmn:trace>\n"
      "  </common>\n"
      "  <opcXmlConfig httpReceiver=\"" +
      receiverPath + "\" ipPort=\"" + std::to_string(port) + "\"/>\n  <addressSpace>\n";
  // Each device becomes one self-closing element, with an empty annotation.
  for (const Device& d : devices) {
    xml += "    <device name=\"" + d.name + "\" deviceType=\"" + d.type + "\" port=\"" + d.port + "\" modus=\"" +
           d.modus + "\" annotation=\"\" activate=\"" + d.activate + "\"/>\n";
  }
  return xml + "  </addressSpace>\n</configuration>\n";
}

std::uint16_t startServing(const Installation& install, const std::string& log,
                           const std::function<bool(std::uint16_t)>& start, const std::function<void()>& stop) {
  // At most five ports are tried; only a "port taken" outcome moves on to the next attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = testfix::reserved_port();
    // A failed start is not retried: it returns 0 at once.
    if (!start(port)) return 0;
    bool serving = false, portTaken = false;
    testfix::eventually(
        [&] {
          // Both conditions are rechecked on each poll. The log message names this attempt's port,
          // so a message left from an earlier attempt on another port does not count.
          serving = XmlDaClient(port).call("<GetStatus xmlns=\"" + xmldatest::kNs + "\"/>").status == 200;
          portTaken = install.readConfig(log).value_or("").find("HTTP server could not be started on port " +
                                                                std::to_string(port)) != std::string::npos;
          return serving || portTaken;
        },
        kWaitMs);
    if (serving) return port;
    // Stop only after a miss. When the wait timed out without the port message, the server is
    // stopped and 0 returned. Example: attempt 1's port is taken, so the server is stopped and
    // attempt 2 writes a new configuration.
    stop();
    if (!portTaken) return 0;
  }
  return 0;
}

// root_ must be initialised before bin_, which is built from it; the class declares them in that
// order.
Installation::Installation() : root_(plat::make_private_temp_dir("server-install-")), bin_(root_ + "/bin") {
  plat::make_dirs(bin_);
  for (const char* name : kBinFiles) {
    // A missing staged file fails the test by name, but construction still goes on.
    EXPECT_TRUE(linkOrCopy(std::string(PELDA_STAGE_BIN) + "/" + name, path(name))) << name;
  }
  copyFolder(std::string(PELDA_STAGE_DIR) + "/Web", root_ + "/Web");
}

// The service is stopped before processes are killed and the tree removed, so nothing still runs
// from the folder being deleted.
Installation::~Installation() {
  removeTheService();
  killServerProcesses();
  plat::remove_tree(root_);
}

// Outside root_, so the destructor's remove_tree leaves it in place.
std::string Installation::configFolder() const { return plat::program_data_dir() + "/Kelvaring/PeldaOPC"; }

void Installation::writeConfig(const std::string& name, const std::string& text) const {
  plat::make_dirs(configFolder());
  EXPECT_TRUE(plat::write_file_atomic(configFolder() + "/" + name, text));
}

std::optional<std::string> Installation::readConfig(const std::string& name) const {
  return plat::read_file(configFolder() + "/" + name);
}

std::optional<std::vector<std::string>> Installation::fatalLog(const std::string& name) const {
  const std::optional<std::string> text = readConfig(name);
  // A log without its last line end is still being written: not read yet.
  if (!text || (!text->empty() && text->back() != '\n')) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0, end;
  while ((end = text->find('\n', start)) != std::string::npos) {
    // "MM/DD/YY HH:MM:SS: " before each message
    const std::string line = text->substr(start, end - start);
    // Checks the 19-character stamp layout: '/' at 2 and 5, ' ' at 8, ':' at 11 and 14, ": " at
    // 17. Example: "01/02/03 04:05:06: boom" yields "boom".
    EXPECT_TRUE(line.size() > 19 && line[2] == '/' && line[5] == '/' && line[8] == ' ' && line[11] == ':' &&
                line[14] == ':' && line.compare(17, 2, ": ") == 0)
        << line;
    // A line too short to carry a stamp is kept whole after the failed expectation.
    lines.push_back(line.size() > 19 ? line.substr(19) : line);
    start = end + 1;
  }
  return lines;
}

int Installation::run(const std::string& program, const std::vector<std::string>& args) const {
  testfix::ChildProcess process;
  int status = 0;
  // Failure to start, no end within kWaitMs, or an exit by signal all give -1.
  if (!start(process, program, args) || !process.waitFor(kWaitMs, status)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Installation::start(testfix::ChildProcess& process, const std::string& program,
                         const std::vector<std::string>& args) const {
  return process.start(path(program), args);
}

std::uint16_t Installation::serve(testfix::ChildProcess& server, const std::vector<Device>& devices,
                                  const std::string& receiverPath) const {
  return startServing(
      *this, kProgramLog,
      [&](std::uint16_t port) {
        // Runs again on each retry, so the configuration always names the port being tried.
        writeConfig("devcfg.xml", devcfg(devices, port, receiverPath));
        return start(server, kProgram);
      },
      [&] { server.stop(); });
}

bool Simulator::start(const std::string& protocol, const std::string& port, const std::string& weight,
                      const std::vector<std::string>& options) {
  // Kept so that restart and device can reuse the same settings.
  protocol_ = protocol;
  port_ = port;
  weight_ = weight;
  options_ = options;
  // For TCP the first run asks for port 0; the port actually used is learned from the simulator's
  // first line.
  return run(port == "tcp" ? "0" : port);
}

// Reuses the TCP port learned on the first run, so devices already configured still point at it.
bool Simulator::restart() { return run(port_ == "tcp" ? std::to_string(tcpPort_) : port_); }

// Starts balance-sim on the TCP port `where` (0: a free one) or the
// pseudo-terminal named `where`.
bool Simulator::run(const std::string& where) {
  std::vector<std::string> args{"--protocol", protocol_, "--weight", weight_, "--decimals", "3"};
  args.insert(args.end(), options_.begin(), options_.end());
  // The mode flag and its argument always come last, after any extra options.
  args.insert(args.end(), {port_ == "tcp" ? "--tcp" : "--pty", where});
  if (!process_.start(BALANCE_SIM_EXE, args)) return false;
  const std::string line = process_.readLine();  // "listening on ..."
  if (line.find("listening") == std::string::npos) return false;
  // The port is the text after the last colon of the "listening" line.
  const auto colon = line.rfind(':');
  if (port_ == "tcp" && colon != std::string::npos) tcpPort_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  // TCP counts as started only once a nonzero port was parsed; a pseudo-terminal counts as started
  // once "listening" is seen.
  return port_ != "tcp" || tcpPort_ != 0;
}

Device Simulator::device(const std::string& name) const {
  // Any protocol other than "qtav" maps to "TLQ".
  const std::string type = protocol_ == "qtav" ? "qTAV" : "TLQ";
  if (port_ == "tcp") return {name, type, "TCP IP", "/ip 127.0.0.1 /pt " + std::to_string(tcpPort_)};
  return {name, type, port_, "/b 9600"};
}

xmldatest::Reply XmlDaClient::call(const std::string& operation) const {
  return xmldatest::postSoap(port_, path_, xmldatest::envelope(operation), xmldatest::soapAction(operation), 60);
}

bool XmlDaClient::waitUntilServing(std::uint32_t timeoutMs) const {
  return testfix::eventually(
      [&] { return call("<GetStatus xmlns=\"" + xmldatest::kNs + "\"/>").status == 200; }, timeoutMs);
}

std::string XmlDaClient::readRequest(const std::vector<std::string>& items, int maxAgeMs) {
  // MaxAge is passed in milliseconds; 0 is the default.
  std::string request = "<Read xmlns=\"" + xmldatest::kNs +
                        "\"><Options ReturnItemName=\"true\"/><ItemList MaxAge=\"" + std::to_string(maxAgeMs) + "\">";
  for (const std::string& item : items) request += "<Items ItemName=\"" + item + "\"/>";
  return request + "</ItemList></Read>";
}

std::string XmlDaClient::writeRequest(const std::string& item, const std::string& value) {
  return "<Write xmlns=\"" + xmldatest::kNs +
         "\" ReturnValuesOnReply=\"false\"><Options ReturnItemName=\"true\"/><ItemList>"
         "<Items ItemName=\"" +
         item + "\"><Value xsi:type=\"xsd:string\">" + value + "</Value></Items></ItemList></Write>";
}

std::vector<XmlDaClient::Value> XmlDaClient::read(const std::vector<std::string>& items, int maxAgeMs) const {
  xmldatest::Reply reply = call(readRequest(items, maxAgeMs));
  std::vector<Value> values;
  for (const auto* item : xmldatest::children(xmldatest::child(reply.response(), "RItemList"), "Items")) {
    const auto* value = xmldatest::child(item, "Value");
    // With no '|' in the type, find returns npos and npos + 1 wraps to 0, so the whole type string
    // is kept. An item without a Value gets "" for both text and type.
    const std::string_view type = value ? value->xsiType() : std::string_view();
    values.push_back({value ? std::string(value->text) : "",
                      xmldatest::attr(xmldatest::child(item, "Quality"), "QualityField"),
                      xmldatest::attr(item, "ResultID"), std::string(type.substr(type.find('|') + 1))});
  }
  return values;
}

// On timeout the values of the last read are returned, which may still be incomplete or bad.
std::vector<XmlDaClient::Value> XmlDaClient::readUntilGood(const std::vector<std::string>& items) const {
  std::vector<Value> values;
  testfix::eventually(
      [&] {
        values = read(items);
        // Good means every requested item came back with neither a quality field nor a result id.
        return values.size() == items.size() && std::all_of(values.begin(), values.end(), [](const Value& v) {
                 return v.quality.empty() && v.resultId.empty();
               });
      },
      kWaitMs);
  return values;
}

std::vector<std::string> XmlDaClient::browse(const std::string& path) const {
  xmldatest::Reply reply = call("<Browse xmlns=\"" + xmldatest::kNs + "\" ItemName=\"" + path + "\"/>");
  std::vector<std::string> names;
  // Each Elements child contributes its Name attribute, in reply order.
  for (const auto* e : xmldatest::children(reply.response(), "Elements")) names.push_back(xmldatest::attr(e, "Name"));
  return names;
}

std::string XmlDaClient::write(const std::string& item, const std::string& value) const {
  xmldatest::Reply reply = call(writeRequest(item, value));
  // A non-200 reply gives "HTTP <status>", and a reply with no Items gives "no item". These texts
  // never equal the "" that signals success.
  if (reply.status != 200) return "HTTP " + std::to_string(reply.status);
  const auto* result = xmldatest::child(xmldatest::child(reply.response(), "RItemList"), "Items");
  return result ? xmldatest::attr(result, "ResultID") : "no item";
}

}  // namespace servertest
