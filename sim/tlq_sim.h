#pragma once
// The simulated TLQ balance on a transport: takes escape commands, prints
// weight lines as TlqBalance decides, applies injected faults and logs every
// command.
//
//   sim::TlqSim balance;
//   balance.start_pty("COM4");
//   balance.update([](sim::TlqState& s) { s.load = 12.345; s.unit = 2; });
//   balance.inject({sim::Fault::Kind::Partial, 1, 0, 8});
#include <functional>

#include "sim/sim_base.h"
#include "sim/tlq_balance.h"

namespace sim {

struct TlqCommandRecord {
  std::string text;          // the characters between ESC and CR LF (or the broken piece)
  bool well_formed = false;
  LineSettings line;         // the host's line settings when it arrived
  std::uint64_t time_ms = 0; // monotonic clock
};

class TlqSim : public SimBase {
 public:
  TlqSim();
  ~TlqSim() override;

  void update(const std::function<void(TlqState&)>& change);
  TlqState state() const;
  void set_load(double load, bool stable = true);
  void set_mode(TlqMode mode);

  std::vector<TlqCommandRecord> commands() const;
  // The texts of the well-formed commands, in order ("P", "T", "x1_", ...).
  std::vector<std::string> command_texts() const;
  // The line speeds at which the well-formed commands arrived, in order.
  std::vector<std::uint32_t> speeds() const;
  // Every line (or piece) the balance has printed, in order.
  std::vector<std::string> printed() const;
  void clear_log();
  bool wait_for_commands(std::size_t count, int timeout_ms) const;

 protected:
  void on_bytes(const std::uint8_t* data, std::size_t size) override;
  void on_idle() override;

 private:
  void handle(const TlqCommand& command);
  // Prints a line or answer; `command` is what asked for it (empty: unsolicited).
  void print(const std::string& text, const std::string& command);

  TlqBalance balance_;
  TlqCommandReader reader_;
  std::deque<TlqCommandRecord> log_;
  std::deque<std::string> printed_;
  std::uint64_t last_byte_ms_ = 0;
  std::uint64_t last_print_ms_ = 0;
};

}  // namespace sim
