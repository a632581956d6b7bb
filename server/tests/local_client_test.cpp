// Ombrix.exe and its local COM clients across processes: COM starts it with
// "-Embedding" for the first client and it ends after the last release;
// started by hand it stays; stopping asks COM clients to let go and waits
// for them at most ten seconds.
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/clock.h"
#include "platform/names.h"
#include "platform/opc_da.h"
#include "platform/process.h"
#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

using namespace plat;
using testfix::eventually;

constexpr std::uint32_t kLastClientWaitMs = 10000;

int runningPrograms() {
  std::vector<ProcessEntry> processes;
  snapshot_processes(processes);
  int count = 0;
  for (const auto& p : processes) count += names_equal(p.exe_file, kProgram);
  return count;
}

// A client's shutdown sink that records the reason and, when told to,
// releases the server object on the request. It lives as long as COM
// objects hold it: the client's channel may let go of it on its own thread
// after the test has released it.
class ShutdownSink final : public IOPCShutdown {
 public:
  ShutdownSink(IOPCServer* server, bool letGo) : server_(server), letGo_(letGo) {}
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT ShutdownRequest(LPCWSTR reason) override {
    std::lock_guard lock(mutex_);
    reason_ = utf8_text(reason);
    if (letGo_ && server_) {
      server_->Release();
      server_ = nullptr;
    }
    return S_OK;
  }
  std::string reason() {
    std::lock_guard lock(mutex_);
    return reason_;
  }
  // The server object, unless the sink has let go of it.
  IOPCServer* takeServer() {
    std::lock_guard lock(mutex_);
    return std::exchange(server_, nullptr);
  }

 private:
  ~ShutdownSink() = default;

  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  IOPCServer* server_;
  const bool letGo_;
  std::string reason_;
};

class LocalClients : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    install_.writeConfig("devcfg.xml", devcfg({}, port_));
    ASSERT_EQ(install_.run(kProgram, {"/regserver"}), 0);
  }
  void TearDown() override { CoUninitialize(); }

  // A server object of the server's ProgID (COM starts the server when none runs).
  IOPCServer* connect() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(L"Kelvaring.PeldaOPCDriver.DA.1", &clsid), S_OK);
    IOPCServer* server = nullptr;
    const HRESULT result =
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, reinterpret_cast<void**>(&server));
    EXPECT_EQ(result, S_OK);
    return server;
  }

  // Starts the program by hand and waits until it serves (its class object
  // is registered before HTTP starts, so no client activates another one).
  void startByHand() {
    ASSERT_NE(install_.serve(program_, {}), 0);
  }

  // Sends SIGTERM: how long the program took to end, in ms (its exit code in `exitCode`).
  std::uint64_t timedStop(int& exitCode) {
    const std::uint64_t begin = monotonic_ms();
    program_.signal(SIGTERM);
    int status = 0;
    EXPECT_TRUE(program_.waitFor(kWaitMs, status));
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return monotonic_ms() - begin;
  }

  // Starts the program by hand with one COM client that lets go of it on
  // the shutdown request or not, and stops it: how long that took, in ms.
  std::uint64_t stopWithClient(bool letGo) {
    startByHand();
    IOPCServer* client = connect();
    EXPECT_NE(client, nullptr);
    auto* sink = new ShutdownSink(client, letGo);
    EXPECT_EQ(AdviseShutdown(client, sink), S_OK);
    int exitCode = -1;
    const std::uint64_t took = timedStop(exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(sink->reason(), "Server shutdown");
    if (IOPCServer* held = sink->takeServer()) held->Release();
    sink->Release();
    return took;
  }

  Installation install_;
  std::uint16_t port_ = testfix::reserved_port();
  testfix::ChildProcess program_;
};

TEST_F(LocalClients, StartedByComTheProgramEndsAfterTheLastRelease) {
  IOPCServer* first = connect();
  ASSERT_NE(first, nullptr);
  IOPCServer* second = connect();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(runningPrograms(), 1) << "the second client reaches the running program";

  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(first->GetStatus(&status), S_OK);
  EXPECT_EQ(status->wMajorVersion, 1);
  EXPECT_EQ(status->wMinorVersion, 0x0501);
  EXPECT_EQ(status->wBuildNumber, 485);
  EXPECT_EQ(utf8_text(status->szVendorInfo), "Kelvaring");
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);

  first->Release();
  sleep_ms(500);
  EXPECT_EQ(runningPrograms(), 1) << "a client remains";
  second->Release();
  EXPECT_TRUE(eventually([] { return runningPrograms() == 0; }, kWaitMs));
  EXPECT_FALSE(install_.fatalLog(kProgramLog));
  EXPECT_NE(install_.readConfig("Trace1.trc").value_or("").find("Last Client gone... post WM_QUIT"),
            std::string::npos);
}

TEST_F(LocalClients, StartedByHandTheProgramStaysAfterItsClients) {
  startByHand();
  IOPCServer* client = connect();
  ASSERT_NE(client, nullptr);
  client->Release();
  int status = 0;
  EXPECT_FALSE(program_.waitFor(1000, status));
  int exitCode = -1;
  EXPECT_LT(timedStop(exitCode), kLastClientWaitMs / 2) << "no COM client to wait for";
  EXPECT_EQ(exitCode, 0);
}

TEST_F(LocalClients, StopWaitsTenSecondsForAClientThatHoldsOn) {
  EXPECT_GE(stopWithClient(false), kLastClientWaitMs - 500);
}

TEST_F(LocalClients, AClientThatLetsGoOnTheShutdownRequestEndsTheWait) {
  EXPECT_LT(stopWithClient(true), kLastClientWaitMs / 2);
}

}  // namespace
}  // namespace servertest
