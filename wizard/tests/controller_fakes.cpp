/*
 * Implements the pretend machine by recording each call in the shared PretendServer. A detached
 * start marks the single server running, a terminate marks it stopped, and the process list shows
 * it only while it runs. PretendController installs its handler as g_opcHandler and restores the
 * previous one when it is destroyed.
 */
#include "wizard/tests/controller_fakes.h"

namespace wiztest {

namespace {

// The id under which the running pretend server is listed. Terminate records whatever id it is
// given and stops the server either way.
constexpr std::uint32_t kServerPid = 4242;

class RecordedChild : public ChildCommand {
 public:
  bool DrainOutput() override { return false; }
  bool HasEnded() override { return false; }
  // Abandoning frees the child itself, so the caller must not use the pointer after this call.
  void Abandon() override { delete this; }
};

}  // namespace

bool PretendMachine::ListProcesses(std::vector<plat::ProcessEntry>& processes) {
  // Cleared first, so a stopped server yields an empty list rather than entries left from the
  // caller's earlier use.
  processes.clear();
  if (m_server.running) processes.push_back({kServerPid, "Ombrix.exe"});
  return true;
}

std::unique_ptr<ChildCommand> PretendMachine::StartChild(const std::vector<wxString>& argv, OPCHandler&) {
  m_server.children.push_back(argv);
  return std::make_unique<RecordedChild>();
}

bool PretendMachine::StartDetached(const wxString& program) {
  m_server.started.push_back(program);
  m_server.running = true;
  return true;
}

void PretendMachine::Terminate(std::uint32_t pid) {
  m_server.terminated.push_back(pid);
  m_server.running = false;
}

// `server` is declared before `handler`, so it already exists when the PretendMachine takes its
// reference to it.
PretendController::PretendController()
    : handler(std::make_unique<PretendMachine>(server)), m_previous(g_opcHandler) {
  g_opcHandler = &handler;
}

PretendController::~PretendController() { g_opcHandler = m_previous; }

}  // namespace wiztest
