#include "server/comms_unit.h"

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <set>

#include "opckit/core/trace.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/utf8.h"
#include "server/item_values.h"
#include "server/trace_groups.h"
#include "server/trace_handler.h"

namespace {

constexpr const char* kCopyFolder = "Comm_Dll";
// Failed copies after which a unit gives up loading its library.
constexpr int kCopyAttempts = 10;
// The error code of a fatal reply that carries none.
constexpr int kFatalWithoutCode = 400;
constexpr int kFirstFatalCode = 300;

// The numbers of the copies that live units of the process have loaded. A
// new copy takes the lowest free number, so units that are only created are
// numbered 1, 2, 3 ... and no two live units ever load the same file.
std::mutex gCopyMutex;
std::set<int> gCopyNumbersInUse;

const char* stateName(LayerState state) {
  switch (state) {
    case UNIT_DISCONNECTED: return "UNIT_DISCONNECTED";
    case UNIT_IDLE: return "UNIT_IDLE";
    case UNIT_SENDING_RECEIVING: return "UNIT_SENDING_RECEIVING";
  }
  return "?";
}

bool isFatal(const SOCmnString& reply, int errorCode) {
  return errorCode >= kFirstFatalCode || reply == "ED;F" || reply == "ED;I";
}

constexpr char kKeepAlive[] = "WS";

// An error reply, or a key with an empty field, does not show that the
// balance answered: a time-out ("EF;T;WS") comes from a dead link too. An
// empty reply (the library wrote none) shows nothing either way.
bool showsAnswer(std::string_view reply) { return reply.empty() || !isUnanswered(reply); }

int threadIdForTrace(std::uint32_t id) { return static_cast<int>(id); }

}  // namespace

CommsUnit::CommsUnit(const SOCmnString& deviceName, const SOCmnString& port, const SOCmnString& modus,
                     const SOCmnString& libraryName, ResultSink& results, const std::string& programFolder,
                     std::uint32_t idleWaitMs)
    : m_deviceName(deviceName),
      m_port(port),
      m_modus(modus),
      m_libraryPath(libraryName),
      m_traceId(deviceName + "->UNIT::"),
      m_results(results),
      m_idleWaitMs(idleWaitMs) {
  createAndLoadLibrary(programFolder);
  m_scaleOpen = m_module.function<scale_open_fn>("_scale_open");
  m_scaleClose = m_module.function<scale_close_fn>("_scale_close");
  m_scaleCommand = m_module.function<scale_command_fn>("_scale_command");
  if (!m_scaleOpen || !m_scaleClose || !m_scaleCommand)
    traceUnit(SOCMNTRACE_L_ERR, TG_SND, "constructor", "Could not access library functions");
  m_sendEvent = createEvent(false);
}

CommsUnit::~CommsUnit() {
  stop();
  close();
  m_scaleOpen = nullptr;
  m_scaleClose = nullptr;
  m_scaleCommand = nullptr;
  m_module.close();
  if (m_copyNumber == 0) return;
  plat::remove_file(m_libraryPath.str());
  std::lock_guard lock(gCopyMutex);
  gCopyNumbersInUse.erase(m_copyNumber);
}

// Copies the library to "Comm_Dll/<base>_<n>.dll" (a temporary file renamed
// into place, so a file of that name that another process still has loaded
// keeps its content) and loads the copy.
void CommsUnit::createAndLoadLibrary(const std::string& programFolder) {
  SOCmnString base = m_libraryPath.toLower();
  const int extension = base.find(".dll");
  if (extension > 0) base = base.left(static_cast<std::size_t>(extension));
  else m_libraryPath += ".dll";
  const std::string source =
      plat::join_path(programFolder, plat::find_name(programFolder, m_libraryPath.str()));

  if (!plat::is_plain_file_name(m_libraryPath.str()) || !plat::file_exists(source) || plat::is_directory(source)) {
    SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "UNIT::createAndLoadLibrary",
                                 "Unable to find error '%s'", source.c_str());
    return;
  }
  const std::string folder = plat::join_path(programFolder, kCopyFolder);
  plat::make_dirs(folder, 0700);
  std::lock_guard lock(gCopyMutex);
  // The process's first copy: what copies interrupted by a kill left goes.
  if (gCopyNumbersInUse.empty()) plat::remove_replace_leftovers(folder);
  int failures = 0;
  for (int number = 1; failures < kCopyAttempts; ++number) {
    if (gCopyNumbersInUse.contains(number)) continue;
    const std::string copy = plat::join_path(folder, base.str() + "_" + std::to_string(number) + ".dll");
    if (!plat::copy_file_atomic(source, copy, 0700)) {
      ++failures;
      continue;
    }
    gCopyNumbersInUse.insert(number);
    m_copyNumber = number;
    m_libraryPath = copy;
    m_module.open(copy);
    return;
  }
  SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "UNIT::createAndLoadLibrary",
                               "Unable to copy '%s' into '%s'", source.c_str(), folder.c_str());
}

int CommsUnit::open() {
  SOCmnSingleLock lock(m_lock);
  if (m_opened) {
    traceUnit(SOCMNTRACE_L_INF, TG_SND, "open", "'%s' already opened", m_port.c_str());
    return 1;
  }
  traceUnit(SOCMNTRACE_L_INF, TG_SND, "open", "Try to open communication for %s on %s with modus %s",
            m_deviceName.c_str(), m_port.c_str(), m_modus.c_str());
  // A missing entry point or a fault inside the library is a failed open.
  int handle = -1;
  if (m_scaleOpen) {
    try {
      handle = m_scaleOpen(m_port.c_str(), m_modus.c_str());
    } catch (...) {
      SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "CommsUnit::open",
                                   ": Exception during scale_open");
    }
  }
  m_handle = handle;
  m_turnFromMs = plat::tick_ms();
  if (m_handle < 0) {
    traceUnit(SOCMNTRACE_L_WRN, TG_SND, "open", "Could not open communication for %s on %s with modus %s",
              m_deviceName.c_str(), m_port.c_str(), m_modus.c_str());
    return 0;
  }
  traceUnit(SOCMNTRACE_L_INF, TG_SND, "open", "Communication opened for %s on %s with modus %s",
            m_deviceName.c_str(), m_port.c_str(), m_modus.c_str());
  m_opened = true;
  m_lastAnswerMs = plat::tick_ms();
  // Idle once the lock is free, so a unit that reads as idle can take a
  // command. Only this thread changes a state other than UNIT_IDLE.
  lock.unlock();
  setLayerState(UNIT_IDLE, false);
  return 1;
}

bool CommsUnit::close() {
  if (!m_scaleClose) return false;
  SOCmnSingleLock lock(m_lock);
  int result = -1;
  try {
    result = m_scaleClose(m_handle);
  } catch (...) {
    SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "CommsUnit::close",
                                 "Exception during scale_close! Thread ID = %d, Current Thread ID = %d",
                                 threadIdForTrace(getThreadId()), threadIdForTrace(plat::current_thread_id()));
    return false;
  }
  if (result < 0) return false;
  markDisconnected();
  traceUnit(SOCMNTRACE_L_WRN, TG_SND, "close", "Device communication closed");
  return true;
}

void CommsUnit::markDisconnected() {
  m_cmdActive = 0;
  m_opened = false;
  setLayerState(UNIT_DISCONNECTED, false);
  m_handle = -1;
}

HRESULT CommsUnit::sendCommand(const SOCmnString& command, const SOCmnPointer<Tag>& requester, bool exclusive) {
  if (command.isEmpty()) {
    traceUnit(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "Invalid command");
    return E_FAIL;
  }
  // A unit whose thread has stopped (or is stopping) would never run the command.
  const bool running = isRunning() && !getStopEvent()->is_set();
  LayerState state = running ? m_layerState.load() : UNIT_DISCONNECTED;
  if (state == UNIT_IDLE) {
    // The I/O thread never waits for a library call: while the unit's own
    // thread holds the lock (an open or a keep-alive runs) the unit is busy,
    // and the end of that call wakes the request path.
    std::unique_lock<SOCmnSync> lock(m_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      traceUnit(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "Busy CommsUnit; a library call runs");
      return kBusy;
    }
    state = m_layerState;  // a keep-alive may have closed the session meanwhile
    if (state == UNIT_IDLE) {
      m_exclusive = exclusive;
      m_requester = requester;
      m_command = command;
      setLayerState(UNIT_SENDING_RECEIVING, false);
      lock.unlock();
      getEvent(m_sendEvent)->set();
      return S_OK;
    }
  }
  if (state == UNIT_DISCONNECTED) {
    traceUnit(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "Communication Unit Disconnected");
    return E_FAIL;
  }
  if (command != m_command) {
    traceUnit(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "Busy CommsUnit; Different command received...");
    return kBusy;
  }
  traceUnit(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "Busy CommsUnit; Same command received");
  // The reply of an exclusive request goes to its own item only, so it is never shared.
  return (m_exclusive || exclusive) ? kBusy : S_OK;
}

bool CommsUnit::isConnected() const {
  const LayerState state = m_layerState;
  return state == UNIT_IDLE || state == UNIT_SENDING_RECEIVING;
}

// Without the unit's lock, which a running library call holds.
void CommsUnit::setCmdActive(int value) { m_cmdActive = value; }

void CommsUnit::setLayerState(LayerState state, bool takeLock) {
  std::unique_lock<SOCmnSync> lock(m_lock, std::defer_lock);
  if (takeLock) lock.lock();
  if (m_layerState == state) return;
  m_layerState = state;
  traceUnit(SOCMNTRACE_L_INF, TG_MSC, "setLayerState", "State = %s", stateName(state));
}

void CommsUnit::work() {
  SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, SOCMNTRACE_G_ALL, "CommsUnit::work", "Starting work...");
  open();
  m_results.unitFreed();
  for (;;) {
    const int event = waitForEvents(nextWaitMs());
    if (event == kStopEventIndex) return;
    if (event == m_sendEvent) {
      runCommand();
    } else {
      onWaitExpired();
      m_results.unitFreed();
    }
  }
}

// A lost session is reopened one idle wait after it was lost, however long
// the library's close took; every other turn comes after a whole idle wait.
std::uint32_t CommsUnit::nextWaitMs() const {
  if (m_layerState != UNIT_DISCONNECTED) return m_idleWaitMs;
  const std::uint32_t since = plat::elapsed_ms(m_turnFromMs, plat::tick_ms());
  return since >= m_idleWaitMs ? 0 : m_idleWaitMs - since;
}

void CommsUnit::onWaitExpired() {
  switch (m_layerState.load()) {
    case UNIT_DISCONNECTED:
      traceUnit(SOCMNTRACE_L_INF, TG_SND, "work", "EventTimer expired in state DISCONNECTED");
      open();
      break;
    case UNIT_IDLE:
      traceUnit(SOCMNTRACE_L_INF, TG_SND, "work", "EventTimer expired in state IDLE");
      sendKeepAlive();
      break;
    case UNIT_SENDING_RECEIVING:
      traceUnit(SOCMNTRACE_L_INF, TG_SND, "work", "EventTimer expired in state SENDING-RECEIVING");
      break;
  }
}

// "WS" on an idle session; a reply that shows no answer closes it. The reply
// reaches no tag.
void CommsUnit::sendKeepAlive() {
  SOCmnSingleLock lock(m_lock);
  if (!m_scaleCommand || m_layerState != UNIT_IDLE) return;  // a command was taken meanwhile
  if (keepAliveAnswered()) return;
  m_turnFromMs = plat::tick_ms();
  close();
}

// Sends "WS" under the unit's lock (held by the caller); true when the reply
// shows that the balance answered.
bool CommsUnit::keepAliveAnswered() {
  clearReply();
  try {
    m_scaleCommand(m_handle, kKeepAlive, 2, m_replyBuffer, kReplyBufferSize, &m_replyLength);
  } catch (const char*) {
  } catch (...) {
    SOCmnTrace::instance().trace(
        SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "CommsUnit::work",
        ": Exception during scale_command (UNIT_CONNECTED_IDLE)! Thread ID = %d, current Thread ID = %d",
        threadIdForTrace(getThreadId()), threadIdForTrace(plat::current_thread_id()));
  }
  if (!showsAnswer(replyText().view())) return false;
  m_lastAnswerMs = plat::tick_ms();
  return true;
}

// After an error reply, when the balance has shown no answer for the idle
// wait, the keep-alive asks it at once (unless the command was the
// keep-alive's own): commands that follow each other without pause would
// otherwise keep a dead link forever, since the keep-alive of an idle
// session never comes. False when it did not answer.
bool CommsUnit::linkAnswers(const SOCmnString& command, std::string_view reply) {
  if (showsAnswer(reply)) {
    m_lastAnswerMs = plat::tick_ms();
    return true;
  }
  if (!m_scaleCommand || plat::elapsed_ms(m_lastAnswerMs, plat::tick_ms()) < m_idleWaitMs) return true;
  if (command == kKeepAlive) return false;
  traceUnit(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "No answer for %u ms; keep-alive sent",
            static_cast<unsigned>(m_idleWaitMs));
  return keepAliveAnswered();
}

void CommsUnit::runCommand() {
  int result = -1;
  int errorCode = 0;
  SOCmnString reply;
  SOCmnString command;
  SOCmnPointer<Tag> requester;
  bool fatal = false;
  {
    SOCmnSingleLock lock(m_lock);
    command = m_command;
    if (m_scaleCommand) {
      clearReply();
      try {
        result = m_scaleCommand(m_handle, command.c_str(), static_cast<int>(command.getLength()), m_replyBuffer,
                                kReplyBufferSize, &m_replyLength);
      } catch (...) {
        SOCmnTrace::instance().trace(
            SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "CommsUnit::work",
            ": Exception during scale_command (event == m_sendEvent)! Thread ID = %d, current Thread ID = %d",
            threadIdForTrace(getThreadId()), threadIdForTrace(plat::current_thread_id()));
      }
      reply = replyText();
    }
    traceExchange(command, reply, result);
    requester = std::move(m_requester);
    if (requester) requester->errorFromResponse(reply, errorCode);
    // A balance that no longer answers is lost like one whose reply is fatal.
    if (!linkAnswers(command, reply.view()) && errorCode == 0) errorCode = kFatalWithoutCode;
    fatal = isFatal(reply, errorCode);
    if (fatal) {
      SOCmnTrace::instance().trace(SOCMNTRACE_L_WRN, TG_SND, "CommsUnit::work",
                                   "Command %s returned fatal error [%s]. Reopen device.",
                                   escapedForTrace(command).c_str(), escapedForTrace(reply).c_str());
      if (errorCode == 0) errorCode = kFatalWithoutCode;
    }
    setLayerState(fatal ? UNIT_DISCONNECTED : UNIT_IDLE, false);
    m_turnFromMs = plat::tick_ms();
  }
  // The result goes out before the session is closed: the library's close
  // may still wait for a lost balance, and clients learn of the loss at once.
  m_results.handleResult(m_deviceName, command, reply, result, errorCode, requester);
  // A refused close still ends the session for the unit: the next wait reopens it.
  if (fatal && !close()) markDisconnected();
}

// The command and its reply in the trace, their control bytes escaped; the
// escaping is only done when the line is traced.
void CommsUnit::traceExchange(const SOCmnString& command, const SOCmnString& reply, int result) const {
  const unsigned level = result >= 1 ? SOCMNTRACE_L_INF : SOCMNTRACE_L_WRN;
  if (!SOCmnTrace::instance().isTraced(level, TG_SND)) return;
  if (result >= 1)
    traceUnit(level, TG_SND, "sendCommand", "Command %s sent; the respone: %s", escapedForTrace(command).c_str(),
              escapedForTrace(reply).c_str());
  else
    traceUnit(level, TG_SND, "sendCommand", "Command %s sent; errored response: %ld",
              escapedForTrace(command).c_str(), static_cast<long>(result));
}

void CommsUnit::clearReply() {
  m_replyBuffer[0] = '\0';
  m_replyLength = 0;
}

// Replies of some commands end without CR, so only a final CR is dropped.
// The libraries answer in the balance's 8-bit code page (Windows-1252: "°" is
// 0xB0); the reply becomes UTF-8 here, before any part of it becomes a value.
SOCmnString CommsUnit::replyText() const {
  std::size_t length = static_cast<std::size_t>(std::clamp(m_replyLength, 0, kReplyBufferSize - 1));
  if (length > 0 && m_replyBuffer[length - 1] == '\r') --length;
  return SOCmnString(plat::utf8_from_cp1252(std::string_view(m_replyBuffer, length)));
}

void CommsUnit::traceUnit(unsigned level, std::uint32_t group, const char* method, const char* fmt, ...) const {
  SOCmnTrace& trace = SOCmnTrace::instance();
  if (!trace.isTraced(level, group)) return;
  SOCmnString text;
  std::va_list args;
  va_start(args, fmt);
  text.vformat(fmt, args);
  va_end(args);
  trace.traceText(level, group, m_traceId + method, text);
}
