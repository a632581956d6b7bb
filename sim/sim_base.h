#pragma once
// What both simulated balances share: the transport (loopback TCP or a
// pseudo-terminal), the worker thread, the fault queue, the delivery of
// replies (late, split, in pieces, closing) and the optional line-rate
// emulation. The protocol classes QtavSim and TlqSim build on it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/thread.h"
#include "sim/endpoint.h"

namespace sim {

// A fault for the next `count` requests (qTAV frames, TLQ commands that the
// balance answers) it applies to. Queued faults apply one after another; a
// request takes the first queued fault that applies to it.
struct Fault {
  static constexpr int kForever = -1;
  enum class Kind {
    Silence,     // no reply
    BadSum,      // qTAV: the reply's checksum is wrong
    BadLength,   // qTAV: the reply's length byte becomes `value` (default 1)
    Split,       // the reply in two writes with a pause of `ms` (split at `value`, 0: middle)
    Late,        // the reply after a pause of `ms`
    Pieces,      // the reply in writes of `value` bytes (default 1), `ms` apart (default 2)
    Close,       // TCP: the connection is closed instead of a reply (serial: no reply)
    ErrorReply,  // qTAV: the reply is the error byte `value` (0xD0 adds the number `number`)
    Partial,     // TLQ: only the first `value` characters of the line, no line end
    Raw,         // the reply is `text` as it stands (TLQ malformed lines, qTAV raw bytes)
    Twice,       // the reply is written twice, one copy right after the other
  };
  Kind kind = Kind::Silence;
  int count = 1;  // kForever: until clear_faults()
  int ms = 0;
  int value = 0;
  int number = 0;
  std::string text;
  int identifier = -1;  // qTAV: only frames carrying this identifier (-1: every frame)
  std::string command;  // TLQ: only this command, e.g. "P" or "x1_" (empty: every reply)
};

class SimBase {
 public:
  SimBase();
  virtual ~SimBase();
  SimBase(const SimBase&) = delete;
  SimBase& operator=(const SimBase&) = delete;

  // Listens on 127.0.0.1 (port 0: ephemeral) and starts serving.
  bool start_tcp(std::uint16_t port = 0);
  // Opens a pseudo-terminal, links ports/<com_name> to it, starts serving.
  bool start_pty(const std::string& com_name);
  // Stops serving and closes the transport (also done by the destructor).
  void stop();
  bool running() const { return endpoint_ != nullptr; }
  std::string error() const { return error_; }

  std::uint16_t tcp_port() const;
  std::string device_path() const;
  // "tcp 127.0.0.1:<port>" or "pty <device>" (and the port name).
  std::string where() const;
  // The settings the host has on its side of the pseudo-terminal now.
  LineSettings line() const;
  int connection_count() const;

  // Line-rate emulation: every byte takes 10 bits at the line's speed (the
  // pseudo-terminal's, or `tcp_baud` over TCP), both ways.
  void set_line_rate(bool on, std::uint32_t tcp_baud = 9600);

  void inject(const Fault& fault);
  void clear_faults();
  // Closes the current TCP connection (on the worker thread).
  void close_connection();
  // Writes bytes to the host as they stand (unsolicited output).
  void send_raw(const std::string& bytes);
  // The logs keep at most this many entries, dropping the oldest (default 100000).
  void set_log_limit(std::size_t entries);

 protected:
  // Called on the worker thread for received bytes, and about every 10 ms.
  virtual void on_bytes(const std::uint8_t* data, std::size_t size) = 0;
  virtual void on_idle() {}
  virtual void on_new_connection() {}

  // Takes one use of the first queued fault for which `applies` is true.
  template <typename Pred>
  std::optional<Fault> take_fault(Pred applies) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!applies(*it)) continue;
      Fault f = *it;
      if (it->count != Fault::kForever && --it->count <= 0) faults_.erase(it);
      return f;
    }
    return std::nullopt;
  }
  // Writes a reply with the delivery of `fault` (late, split, pieces, close).
  void deliver(const std::string& bytes, const std::optional<Fault>& fault);
  // Waits as long as `byte_count` bytes take on the line (line-rate emulation).
  void wait_wire_time(std::size_t byte_count);
  // Sleeps, returning early when the simulator stops.
  void pause_ms(int ms);
  std::uint32_t emulated_baud() const;

  // Appends to a log (under mutex_), keeping it within the log limit.
  template <typename T>
  void append_to_log(std::deque<T>& log, T entry) {
    log.push_back(std::move(entry));
    while (log.size() > log_limit_) log.pop_front();
  }

  mutable std::mutex mutex_;           // guards the derived classes' state and logs too
  mutable std::condition_variable changed_;  // notified when a log grows

 private:
  bool start(std::unique_ptr<Endpoint> endpoint);
  void run();
  void write_paced(const std::uint8_t* data, std::size_t size);

  std::unique_ptr<Endpoint> endpoint_;
  std::string com_name_;
  std::string error_;
  plat::Thread worker_;
  plat::Event stop_{plat::Event::Reset::Manual};
  std::deque<Fault> faults_;
  std::deque<std::string> raw_out_;
  bool close_requested_ = false;
  std::size_t log_limit_ = 100000;
  bool line_rate_ = false;
  std::uint32_t tcp_baud_ = 9600;
  int last_connection_ = 0;
};

}  // namespace sim
