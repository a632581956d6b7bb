// A COM client for the tests in a process of its own: it connects to the
// test class, holds the server object and prints, one line each:
//   connected <pid>    once it holds the server object
//   shutdown <reason>  for each shutdown request of the server
//   released           after it released the object (on SIGTERM)
//   error <hresult>    when it could not connect (then it exits with 1)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "opckit/da/tests/com_test_ids.h"
#include "platform/opc_da.h"

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class PrintingSink final : public plat::IOPCShutdown {
 public:
  plat::HRESULT QueryInterface(plat::REFIID, void** object) override {
    *object = nullptr;
    return plat::E_NOINTERFACE;
  }
  plat::ULONG AddRef() override { return 2; }
  plat::ULONG Release() override { return 1; }
  plat::HRESULT ShutdownRequest(plat::LPCWSTR reason) override {
    say("shutdown " + plat::utf8_text(reason));
    return plat::S_OK;
  }
};

}  // namespace

int main() {
  // SIGTERM is taken by sigwait; no thread may get it first.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  plat::CoInitialize(nullptr);
  plat::IOPCServer* server = nullptr;
  const plat::HRESULT result = plat::CoCreateInstance(comtest::kClsid, nullptr, plat::CLSCTX_LOCAL_SERVER,
                                                      plat::IID_IOPCServer, reinterpret_cast<void**>(&server));
  if (plat::FAILED(result)) {
    say("error " + std::to_string(result));
    return 1;
  }
  PrintingSink sink;
  plat::AdviseShutdown(server, &sink);
  say("connected " + std::to_string(::getpid()));
  int signal = 0;
  sigwait(&term, &signal);
  server->Release();
  plat::CoUninitialize();
  say("released");
  return 0;
}
