#pragma once
// The simulated qTAV balance on a transport: receives frames, answers them as
// QtavBalance decides, applies injected faults and logs every frame.
//
//   sim::QtavSim balance;
//   balance.start_tcp();                         // or start_pty("COM3")
//   balance.update([](sim::QtavState& s) { s.load = 12.5; s.stable = false; });
//   balance.inject({sim::Fault::Kind::Silence, 2});
//   ... host talks to 127.0.0.1:balance.tcp_port() ...
//   balance.identifiers();                      // 92, 0, 54, ... as received
#include <chrono>
#include <functional>

#include "sim/qtav_balance.h"
#include "sim/sim_base.h"

namespace sim {

// One frame as the balance received it.
struct QtavFrameRecord {
  Bytes raw;                 // L to the checksum (what arrived, for a broken frame)
  int address = 0;
  int sub_address = 0;
  Bytes payload;
  bool intact = false;       // complete and its sum right
  std::vector<int> ids;      // the identifiers it carries, in order
  int zero_bytes_before = 0; // zero bytes that came between the previous frame and this one
  LineSettings line;         // the host's line settings when it arrived
  std::uint64_t time_ms = 0; // monotonic clock
};

class QtavSim : public SimBase {
 public:
  QtavSim();
  ~QtavSim() override;

  // Changes the balance's state under the simulator's lock.
  void update(const std::function<void(QtavState&)>& change);
  // A copy of the state.
  QtavState state() const;

  // Shorthands for the usual changes.
  void set_load(double load, bool stable = true);
  void set_unit(int unit, int decimals);
  void set_error(int balance_error);
  void set_ready(bool ready);
  void press_key(std::uint16_t key);

  // The balance answers only frames carrying this address (0: every frame).
  void set_address(int address);
  // A partly received frame is dropped after this quiet time (default 100 ms).
  void set_gap_ms(int ms);

  std::vector<QtavFrameRecord> frames() const;
  // The identifiers of all intact frames, in order.
  std::vector<int> identifiers() const;
  // The line speeds at which the intact frames arrived, in order.
  std::vector<std::uint32_t> speeds() const;
  void clear_log();
  // Waits until the log holds at least `count` frames; false on time-out.
  bool wait_for_frames(std::size_t count, int timeout_ms) const;
  // Waits until the frame log holds a frame with identifier `id`.
  bool wait_for_identifier(int id, int timeout_ms) const;

 protected:
  void on_bytes(const std::uint8_t* data, std::size_t size) override;
  void on_idle() override;
  void on_new_connection() override;

 private:
  void handle(const qtav::Frame& frame, int zeros);
  // The balance's answer (under the lock); a restart makes it deaf for a while.
  Bytes answer_locked(const Bytes& payload, std::uint64_t now_ms);
  std::string reply_bytes(const Bytes& payload, const std::optional<Fault>& fault) const;

  QtavBalance balance_;
  qtav::FrameReader reader_;
  std::deque<QtavFrameRecord> log_;
  std::uint64_t last_byte_ms_ = 0;
  int address_ = 0;
  int gap_ms_ = 100;
  std::uint64_t deaf_until_ms_ = 0;  // restarting: frames before this time are not heard
};

}  // namespace sim
