// A host that sets up a session the way the qTAV library does (speed
// negotiation, identification, readiness, balance data) against the simulated
// balance on a pseudo-terminal, with hand-made frames; every answer carries
// the field types the host expects.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/machine.h"
#include "sim/qtav_sim.h"
#include "sim/tests/host_side.h"

using namespace sim;
using simtest::Bytes;
using simtest::Host;

namespace {

Bytes ask(Host& host, const Bytes& payload) {
  host.send(simtest::frame(payload, 1));  // one zero byte after each frame, as the switch 0 can ask
  Bytes head = host.read_exact(1, 2000);
  if (head.empty()) return {};
  Bytes rest = host.read_exact(head[0], 2000);
  head.insert(head.end(), rest.begin(), rest.end());
  return simtest::payload_of(head);
}

// The type bytes of a reply's fields (after the reply byte).
Bytes field_types(const Bytes& reply) {
  Bytes types;
  for (std::size_t i = 1; i < reply.size();) {
    const std::uint8_t t = reply[i++];
    types.push_back(t);
    std::size_t len = (t & 0xC0) == 0x40 ? (t & 0x3F) : (t & 0x0F);
    if (len == 0) len = reply[i++];
    i += len;
  }
  return types;
}

}  // namespace

TEST(QtavEstablishment, SerialSessionSetUpAnswersEveryStep) {
  QtavSim sim;
  ASSERT_TRUE(sim.start_pty("COM3"));
  sim.update([](QtavState& s) {
    s.not_ready_polls = 2;
    s.parameters[40] = {2, 0};
    s.ranges = {{0, 60, 0.001, 0.01}, {60, 220, 0.01, 0.1}};
  });
  Host host;
  ASSERT_TRUE(host.open_serial(plat::join_path(plat::ports_dir(), "COM3"), 9600));

  struct Step {
    Bytes request;
    Bytes types;  // expected field types of the answer
  };
  const Step at_9600[] = {{{0x01, 0x09, 92, 0x21, 0x02}, {}}};
  for (const auto& s : at_9600) EXPECT_EQ(field_types(ask(host, s.request)), s.types);
  ASSERT_TRUE(host.set_speed(19200));

  const Step steps[] = {
      {{0x01, 0x09, 0}, {0x4A}},                         // version
      {{0x01, 0x09, 54}, {0x21}},                        // ready mode
      {{0x01}, {0x21}},                                  // the bare command
      {{0x01, 0x09, 85, 0x21, 40}, {0x21, 0x21}},        // parameter 40
      {{0x01, 0x09, 65}, {}},                            // clear error
      {{0x01, 0x09, 48}, {0x48}},                        // ready polling: not ready
      {{0x01, 0x09, 48}, {0x48}},                        // not ready
      {{0x01, 0x09, 48}, {0x48}},                        // ready
      {{0x01, 0x09, 53}, {0x21}},                        // new value
      {{0x01, 0x09, 53}, {0x21}},
      {{0x01, 0x09, 10}, {0x48}},                        // descriptor
      {{0x01, 0x09, 11, 0x21, 0}, {0x35}},               // first value
      {{0x01, 0x09, 12, 0x21, 1}, {0x35}},               // last value
      {{0x01, 0x09, 14, 0x21, 1}, {0x35}},
      {{0x01, 0x09, 13, 0x21, 1}, {0x35}},
      {{0x01, 0x09, 11, 0x21, 1}, {0x35}},
      {{0x01, 0x09, 12, 0x21, 1}, {0x35}},
      {{0x01, 0x09, 30, 0x09, 48}, {0x48, 0x48}},        // read status
  };
  std::vector<Bytes> answers;
  for (const auto& s : steps) {
    answers.push_back(ask(host, s.request));
    ASSERT_FALSE(answers.back().empty());
    EXPECT_EQ(answers.back()[0], 0x41);
    EXPECT_EQ(field_types(answers.back()), s.types);
  }
  EXPECT_EQ(answers[3][2], 2);                   // parameter 40's value
  EXPECT_EQ(answers[5][2 + 2] & 0x01, 0);        // status byte 2: not ready
  EXPECT_EQ(answers[7][2 + 2] & 0x01, 1);        // then ready
  EXPECT_NE(answers[8][2], answers[9][2]);       // id 53 changed
  EXPECT_EQ(answers[10][2 + 7], 2);              // two ranges
  const auto speeds = sim.speeds();
  ASSERT_EQ(speeds.size(), 1u + std::size(steps));
  EXPECT_EQ(speeds[0], 9600u);
  EXPECT_EQ(speeds[1], 19200u);
  EXPECT_EQ(sim.state().speed_code, 2);

  // The close: back to 9600 baud.
  EXPECT_EQ(field_types(ask(host, {0x01, 0x09, 92, 0x21, 0x00})), Bytes{});
  EXPECT_EQ(sim.state().speed_code, 0);
}
