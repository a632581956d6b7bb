#pragma once
// The information operations and the display terminal of an open Qtavlink
// context against the simulated balance over loopback TCP, with helpers that
// read back what the balance received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commlib/fields.h"
#include "commlib/qtav/tests/sim_fixture.h"
#include "sim/qtav_codec.h"

namespace qtav::test {

using Ids = std::vector<int>;
using SimField = sim::qtav::Field;

class InfoTest : public SimBalanceTest {
 protected:
  void SetUp() override {
    use_tcp();
    ASSERT_EQ(open(), 1);
    sim.clear_log();
  }

  Information& info() { return qtav_state(ctx).info; }
  DisplayTerminal& display() { return qtav_state(ctx).display; }

  // Runs "DT..." (without CR) as the command interpreter does; the reply.
  std::string dt(const std::string& command) {
    std::string bytes = command + "\r";
    bytes.push_back('\0');
    begin_command(ctx);
    commlib::command_begin(ctx, bytes.data(), static_cast<int>(bytes.size() - 1));
    display().dt_command(ctx);
    return std::string(ctx.reply.view());
  }

  // The input fields of every telegram part with identifier `id`, in order.
  std::vector<std::vector<SimField>> sent(int id) const {
    std::vector<std::vector<SimField>> found;
    for (const sim::QtavFrameRecord& frame : sim.frames()) {
      if (!frame.intact || frame.payload.size() < 2 || frame.payload[0] != 0x01) continue;
      auto fields = sim::qtav::parse_fields(frame.payload.data() + 1, frame.payload.size() - 1);
      if (!fields) continue;
      for (std::size_t i = 0; i < fields->size(); ++i) {
        if (!(*fields)[i].is_identifier() || static_cast<int>((*fields)[i].number()) != id) continue;
        std::vector<SimField> inputs;
        for (std::size_t j = i + 1; j < fields->size() && !(*fields)[j].is_identifier(); ++j)
          inputs.push_back((*fields)[j]);
        found.push_back(inputs);
      }
    }
    return found;
  }
  // The numbers of the input fields of the last telegram with `id`.
  std::vector<std::uint32_t> numbers(int id) const {
    auto all = sent(id);
    std::vector<std::uint32_t> values;
    if (all.empty()) return values;
    for (const SimField& f : all.back())
      if (!f.is_text()) values.push_back(f.number());
    return values;
  }
  std::size_t count(int id) const { return sent(id).size(); }
};

}  // namespace qtav::test
