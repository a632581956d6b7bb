/*
 * Runs Qtavlink's engine table directly on an in-process Context instead of loading the library. A
 * test first calls use_tcp or use_pty to start the simulator and pick the port, then open().
 * TearDown closes the engine before it stops the simulator.
 */
#pragma once
// Qtavlink's engine in an in-process context against the simulated qTAV
// balance, over loopback TCP or a pseudo-terminal linked as COM3.
#include <gtest/gtest.h>

#include <string>

#include "commlib/context.h"
#include "commlib/qtav/engine_entries.h"
#include "sim/qtav_sim.h"

namespace qtav::test {

// The function-local static is built on first use and then shared by every test.
inline const commlib::LibraryDefinition& qtav_definition() {
  static const commlib::LibraryDefinition d{"Qtavlink", commlib::Flavour::Qtav, "qTAV communication lib",
                                            &kEngineTable};
  return d;
}

class SimBalanceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kEngineTable.close(ctx);
    sim.stop();
  }

  void use_tcp() {
    ASSERT_TRUE(sim.start_tcp()) << sim.error();
    ctx.settings.tcp = true;
    ctx.settings.tcp_host = "127.0.0.1";
    ctx.settings.tcp_port = sim.tcp_port();
    port = "TCP IP";
  }
  void use_pty() {
    ASSERT_TRUE(sim.start_pty("COM3")) << sim.error();
    port = "COM3";
  }
  // Only the port name is passed; for TCP the host and port come from ctx.settings, which use_tcp
  // fills.
  int open() { return kEngineTable.open(ctx, port.c_str()); }
  Balance& balance() { return qtav_state(ctx).balance; }
  TelegramEngine& engine() { return qtav_state(ctx).engine; }

  sim::QtavSim sim;
  commlib::Context ctx{qtav_definition()};
  std::string port;
};

}  // namespace qtav::test
