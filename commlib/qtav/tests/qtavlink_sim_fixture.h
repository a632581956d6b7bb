#pragma once
// The staged Qtavlink.dll against the simulated qTAV balance, over loopback
// TCP or over a pseudo-terminal linked as COM3 (the test's parameter).
#include <gtest/gtest.h>

#include <string>

#include "commlib/qtav/tests/qtavlink_library.h"
#include "sim/qtav_sim.h"

namespace qtav::test {

enum class Medium { Tcp, Pty };

class QtavlinkAgainstSim : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(q_.loaded());
    if (tcp()) {
      ASSERT_TRUE(sim_.start_tcp()) << sim_.error();
    } else {
      ASSERT_TRUE(sim_.start_pty("COM3")) << sim_.error();
    }
  }

  bool tcp() const { return GetParam() == Medium::Tcp; }
  // Opens the balance's port with `switches` after its address.
  int open(const std::string& switches = "") {
    if (!tcp()) return q_.open("COM3", switches);
    const std::string address = "/ip 127.0.0.1 /pt " + std::to_string(sim_.tcp_port());
    return q_.open("TCP IP", switches.empty() ? address : address + " " + switches);
  }

  // The first declared goes last: the balance still answers the close.
  sim::QtavSim sim_;
  Qtavlink q_;
};

}  // namespace qtav::test
