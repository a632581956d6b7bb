/*
 * Runs the server's life as one process-wide object: initialize installs tracing and a RequestPath
 * as the tags' command gateway, and prepare configures and starts the kit entry. loadConfiguration
 * reads the three XML files, places the active devices and builds the command index; start opens
 * HTTP, the I/O thread and one communication unit per active device, while stop and finalize take
 * these down again. The name-space-built and I/O-started events go to the kit's creator and end up
 * set whether start-up succeeds or fails. handleCommandLine handles registration switches and
 * notes a COM start, and onLastClientReleased closes a COM-started process once its last client
 * leaves.
 */
#include "server/server_app.h"

#include <algorithm>
#include <exception>

#include "server/config_files.h"
#include "server/config_repository.h"
#include "server/creator_da.h"
#include "server/fatal_log.h"
#include "server/node.h"
#include "server/registration.h"
#include "server/request_path.h"
#include "server/trace_groups.h"
#include "server/trace_handler.h"
#include "server/xmlconfig_file.h"

namespace {

// Made by the first create() call and deleted by destroy(); get() returns null before and after,
// which CEventHandler checks.
std::atomic<CServerApp*> theApp{nullptr};

// The kit's timings: a request's time-out, the fastest sampling rate and the
// expiry of a subscription that is not polled (ms); and its HTTP threads.
constexpr DWORD kRequestTimeoutMs = 30000;
constexpr DWORD kMinSamplingRateMs = 0;
constexpr DWORD kSubscriptionExpiryMs = 180000;
constexpr DWORD kHTTPWorkers = 40;

// A substring test on the lowered command line: a switch counts anywhere in it, e.g. "/regserver"
// in "prog.exe /regserver /s".
bool holdsAny(const SOCmnString& text, std::initializer_list<const char*> switches) {
  for (const char* s : switches) {
    if (text.find(s) >= 0) return true;
  }
  return false;
}

// An error of the application's start-up or shutdown (group "ALL").
void traceAppError(const char* sourceId, const SOCmnString& text) {
  SOCmnTrace::instance().traceText(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, sourceId, text);
}

}  // namespace

CServerApp* CServerApp::create() {
  if (!theApp.load()) theApp.store(new CServerApp());
  return theApp.load();
}

CServerApp* CServerApp::get() { return theApp.load(); }

void CServerApp::destroy() { delete theApp.exchange(nullptr); }

CServerApp::CServerApp() : m_entry(*SODaSEntry::getInstance()) {
  plat::guid_from_string(ServerIdentity::kClsid, m_clsid);
}

CServerApp::~CServerApp() {
  // dropRequestPath clears the gateway only while it is this path's, and resetting an already
  // empty pointer does nothing, so this also runs after finalize().
  dropRequestPath();
  ConfigRepository::release();
}

bool CServerApp::initialize() {
  SOCmnTrace::instance().setTraceHandler(SOCmnNew<CTraceHandler>());
  applyTraceSettings(m_traceSettings);
  // Must exist before loadConfiguration, which fills its tag list and command index, and before
  // start, which starts its thread and units.
  m_requestPath = std::make_unique<RequestPath>(m_entry);
  CommandGateway::set(m_requestPath.get());
  return true;
}

bool CServerApp::prepare() {
  m_entry.setCreator(SOCmnNew<CCreatorDA>(m_nameSpaceBuiltEvent, m_ioStartedEvent));
  m_entry.initialize(m_serverType, m_clsid, nullptr);
  m_entry.setVersionInfo(ServerIdentity::kVersionMajor, ServerIdentity::kVersionMinor, ServerIdentity::kVersionBuild);
  m_entry.setRegisterInfo(ServerIdentity::kVersionIndependentProgId, ServerIdentity::kProgId,
                          ServerIdentity::kDescription, m_serviceName);
  m_entry.setVendorInfo(ServerIdentity::kVendor);
  m_entry.setTimeouts(kRequestTimeoutMs, kMinSamplingRateMs, kSubscriptionExpiryMs);
  m_entry.setEventHandler(SOCmnNew<CEventHandler>());
  m_entry.setHTTPWorkerCount(kHTTPWorkers);
  return m_entry.start();
}

bool CServerApp::loadConfiguration() {
  if (!buildObjectSpaces()) {
    // Both start-up events are set even on failure, so neither stays unset.
    releaseStartupWaits();
    return false;
  }
  m_nameSpaceBuiltEvent.set();
  return true;
}

bool CServerApp::buildObjectSpaces() {
  const SOCmnString devicePath = findConfigFile("devcfg.xml");
  const SOCmnString typePath = findConfigFile("typecfg.xml");
  const SOCmnString errorPath = findConfigFile("errcfg.xml");
  // Every missing file is written to the fatal log before returning, so one run names all of them,
  // not only the first.
  if (devicePath.isEmpty()) fatalLog().write("Device configuation file '%s' does't exist.", "devcfg.xml");
  if (typePath.isEmpty()) fatalLog().write("Type configuation file '%s' does't exist.", "typecfg.xml");
  if (errorPath.isEmpty()) fatalLog().write("Error configuation file '%s' does 't exist.", "errcfg.xml");
  if (devicePath.isEmpty() || typePath.isEmpty() || errorPath.isEmpty()) return false;
  if (!loadConfigFiles(devicePath, typePath, errorPath)) return false;
  placeDevices();
  // The index is built from the tags that placement collected, so it must follow placeDevices.
  m_requestPath->buildCommandIndex();
  return true;
}

bool CServerApp::loadConfigFiles(const SOCmnString& devicePath, const SOCmnString& typePath,
                                 const SOCmnString& errorPath) {
  SOCmnPointer<XmlconfigFile> types = SOCmnNew<XmlconfigFile>(typePath, m_traceSettings);
  SOCmnPointer<XmlconfigFile> devices = SOCmnNew<XmlconfigFile>(devicePath, m_traceSettings);
  SOCmnPointer<XmlconfigFile> errors = SOCmnNew<XmlconfigFile>(errorPath, m_traceSettings);
  // All three files are loaded before any is parsed; the first load that fails skips the rest.
  if (!types->load() || !devices->load() || !errors->load()) return false;
  // The device types must exist before the devices that name them. A parse
  // error leaves in effect what was read before it.
  types->parse();
  devices->parse();
  errors->parse();
  return true;
}

void CServerApp::placeDevices() {
  const SOCmnPointer<SODaSNode> root = m_entry.getNameSpaceRoot();
  for (const SOCmnPointer<DeviceConfig>& device : ConfigRepository::instance().getDevices()) {
    if (device->isActive()) {
      // Inactive devices get no branch; createCommsUnits skips the same devices, so tags and units
      // cover the same set.
      CNode::addDeviceBranch(root, *device, m_requestPath->getTags());
    } else {
      SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, SOCMNTRACE_G_ALL, "CServerApp::buildObjectSpaces",
                                   "Device '%s' is deactivated", device->getName().c_str());
    }
  }
}

bool CServerApp::start() {
  // A failed HTTP start is only reported; a failed I/O thread ends start-up.
  startHTTP();
  if (!m_requestPath->startIoThread()) {
    releaseStartupWaits();
    return false;
  }
  // The units exist before requests may reach the I/O thread.
  createCommsUnits();
  m_ioStartedEvent.set();
  return true;
}

void CServerApp::startHTTP() {
  const ConfigRepository& config = ConfigRepository::instance();
  m_entry.setHTTPPort(config.getIpPort());
  m_entry.addXMLDAReceiver(config.getReceiverPath());
  m_entry.addWebServer(config.getReceiverPath());
  // The entry is started again here after the HTTP port and receivers are set; failure does not
  // stop the server.
  if (m_entry.start()) return;
  // Another program holds the port: the server goes on without HTTP, and the
  // fatal log tells a user who has no trace file.
  const SOCmnString text =
      SOCmnString::formatted("HTTP server could not be started on port %u", unsigned{config.getIpPort()});
  traceAppError("CServerApp::start", text);
  fatalLog().write("%s", text.c_str());
}

void CServerApp::createCommsUnits() {
  for (const SOCmnPointer<DeviceConfig>& device : ConfigRepository::instance().getDevices()) {
    if (!device->isActive()) continue;
    m_requestPath->addCommsUnit(std::make_unique<CommsUnit>(device->getName(), device->getPort(), device->getModus(),
                                                            device->getDeviceType()->getCommunicationLib(),
                                                            *m_requestPath));
  }
}

void CServerApp::releaseStartupWaits() {
  m_nameSpaceBuiltEvent.set();
  m_ioStartedEvent.set();
}

void CServerApp::stop() {
  // Units stop first so no more results reach the tags; the I/O thread stops only after the kit
  // entry, and then fails the requests tags still hold.
  m_requestPath->stopCommsUnits();
  releaseStartupWaits();
  waitForLocalClients();
  // Each step is guarded on its own, so an exception from the entry's stop still lets the I/O
  // thread stop.
  try {
    if (!m_entry.stop()) traceAppError("CServerApp::stop", "OPC runtime could not be terminated");
  } catch (const std::exception&) {
    traceAppError("CServerApp::stop", ": Exception during entryDA->stop()");
  }
  try {
    if (!m_requestPath->stopIoThread()) traceAppError("CServerApp::stop", "Thread could not be terminated");
  } catch (const std::exception&) {
    traceAppError("CServerApp::stop", ": Exception during m_ioThread.stop()");
  }
}

void CServerApp::waitForLocalClients() {
  {
    std::lock_guard lock(m_lastClientLock);
    // Made under the lock before clients are told to shut down, so an onLastClientReleased during
    // that shutdown finds it.
    m_lastClientEvent = std::make_unique<plat::Event>(plat::Event::Reset::Auto);
  }
  const auto clients = m_entry.getClientServers();
  if (std::any_of(clients.begin(), clients.end(), [](const auto& server) { return server->isCOMClient(); })) {
    m_entry.shutdownAllClients("Server shutdown");
    // Waits at most kLastClientWaitMs, and only when at least one COM client was connected.
    m_lastClientEvent->wait(kLastClientWaitMs);
  }
  std::lock_guard lock(m_lastClientLock);
  // Cleared under the same lock, so a late release never sets a destroyed event.
  m_lastClientEvent.reset();
}

void CServerApp::finalize() {
  // The kit's threads reach the tags, and through them the request path,
  // until the entry has ended.
  CommandGateway::set(nullptr);
  m_entry.terminate();
  dropRequestPath();
  ConfigRepository::release();
}

void CServerApp::dropRequestPath() {
  // Clears the gateway only while it still points at this path, leaving any other gateway
  // installed.
  if (CommandGateway::get() == m_requestPath.get()) CommandGateway::set(nullptr);
  m_requestPath.reset();
}

void CServerApp::removeTraceHandler() { SOCmnTrace::instance().setTraceHandler(nullptr); }

bool CServerApp::handleCommandLine(const SOCmnString& commandLine) {
  if (commandLine.isEmpty()) return false;
  const SOCmnString text = commandLine.toLower();
  // Reset on every call; only an embedding switch sets it again.
  m_startedByCom = false;
  if (holdsAny(text, {"-regserver", "/regserver"})) {
    // With no service name, a service of the removal name is deleted; otherwise the service is
    // installed or updated.
    if (m_serviceName.isEmpty())
      removeService(m_removalServiceName);
    else
      installService(m_serviceName);
    // The kit's registration precedes registerLocalServer32, which writes into a key that must
    // already exist.
    m_entry.registerServer();
    registerLocalServer32();
    return true;
  }
  if (holdsAny(text, {"-unregserver", "/unregserver"})) {
    m_entry.unregisterServer();
    m_entry.unregisterCategories();
    removeService(m_removalServiceName);
    return true;
  }
  if (holdsAny(text, {"-embedding", "/embedding", "-embedded", "/embedded"})) m_startedByCom = true;
  return false;
}

void CServerApp::onLastClientReleased() {
  // A count above one means other clients still hold the module.
  if (m_entry.getModuleLockCount() > 1) return;  // other clients remain
  {
    std::lock_guard lock(m_lastClientLock);
    if (m_lastClientEvent) m_lastClientEvent->set();
  }
  // Only an out-of-process server that COM started closes itself, by sending WM_CLOSE to its main
  // window.
  if (!m_startedByCom || m_serverType != kOutOfProcessServer) return;
  m_entry.revokeClassObjects();
  if (plat::HWND window = m_mainWindow.load()) {
    SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, TG_CFG, "SM_PORT_CFG", "Last Client gone... post WM_QUIT");
    plat::PostMessageA(window, plat::WM_CLOSE, 0, 0);
  }
}

void CEventHandler::onLastClientReleased() {
  if (CServerApp* app = CServerApp::get()) app->onLastClientReleased();
}
