#pragma once
// A server controller on a pretend machine for the window tests: one server
// process that the controller's start launches and its stop ends, a clock
// that moves only by the controller's sleeps, and child commands that are
// recorded. While it lives it is the run's `g_opcHandler`.
#include <cstdint>
#include <memory>
#include <vector>

#include "wizard/opc_handler.h"

namespace wiztest {

struct PretendServer {
  bool running = false;
  std::uint64_t now = 0;
  std::vector<std::vector<wxString>> children;
  std::vector<wxString> started;
  std::vector<std::uint32_t> terminated;
};

class PretendMachine : public ControllerMachine {
 public:
  explicit PretendMachine(PretendServer& server) : m_server(server) {}
  std::uint64_t NowMs() override { return m_server.now; }
  void SleepMs(unsigned ms) override { m_server.now += ms; }
  void YieldEvents() override {}
  bool ListProcesses(std::vector<plat::ProcessEntry>& processes) override;
  std::unique_ptr<ChildCommand> StartChild(const std::vector<wxString>& argv, OPCHandler& handler) override;
  bool StartDetached(const wxString& program) override;
  void Terminate(std::uint32_t pid) override;

 private:
  PretendServer& m_server;
};

class PretendController {
 public:
  PretendController();
  ~PretendController();
  PretendController(const PretendController&) = delete;
  PretendController& operator=(const PretendController&) = delete;

  PretendServer server;
  OPCHandler handler;

 private:
  OPCHandler* m_previous;
};

}  // namespace wiztest
