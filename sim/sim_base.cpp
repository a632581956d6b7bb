/*
 * Runs one simulated balance over a loopback TCP listener or a pseudo-terminal. A worker thread
 * loops in run(): it reads with a 10 ms timeout, notices new connections, carries out close
 * requests and raw output queued by other threads, and passes received bytes to the derived
 * class's hooks. Other threads only touch the fault queue, raw queue, close flag and rate settings
 * under mutex_, then wake the endpoint so the worker sees the change. deliver() and write_paced()
 * send replies with transport faults and optional line-rate pacing. Only one start_* may be active
 * at a time; stop() must come before a restart.
 */
#include "sim/sim_base.h"

#include "platform/clock.h"

namespace sim {

SimBase::SimBase() = default;

// The worker calls into endpoint_, so it is joined here before the members it uses are destroyed.
SimBase::~SimBase() { stop(); }

bool SimBase::start_tcp(std::uint16_t port) {
  // A running instance refuses a second start, which keeps a single worker thread and endpoint per
  // object.
  if (endpoint_) return false;
  return start(listen_tcp(port, &error_));
}

bool SimBase::start_pty(const std::string& com_name) {
  if (endpoint_) return false;  // before opening, so a running one keeps its port link
  // Stored before the open is tried; where() adds it as a suffix while the pty runs.
  com_name_ = com_name;
  return start(open_pty(com_name, &error_));
}

bool SimBase::start(std::unique_ptr<Endpoint> endpoint) {
  if (!endpoint) return false;
  endpoint_ = std::move(endpoint);
  // stop_ is manual-reset and stays set after an earlier stop(); without the reset a restarted
  // worker would leave its loop at once.
  stop_.reset();
  worker_.start([this] { run(); });
  return true;
}

void SimBase::stop() {
  if (!endpoint_) return;
  // Order matters: set the flag, wake any blocked read, join the worker, then release the endpoint
  // the worker was still using. Returns early when not running, so the destructor's call after an
  // explicit stop() does nothing.
  stop_.set();
  endpoint_->wake();
  worker_.join();
  endpoint_.reset();
}

std::uint16_t SimBase::tcp_port() const { return endpoint_ ? endpoint_->tcp_port() : 0; }
std::string SimBase::device_path() const { return endpoint_ ? endpoint_->device_path() : ""; }

std::string SimBase::where() const {
  if (!endpoint_) return "";
  if (endpoint_->is_tcp()) return "tcp " + endpoint_->where();
  // With com_name "COM9" this gives "pty <device> COM9"; the program test cuts the device path out
  // at that suffix.
  return "pty " + endpoint_->where() + (com_name_.empty() ? "" : " " + com_name_);
}

LineSettings SimBase::line() const { return endpoint_ ? endpoint_->line() : LineSettings{}; }
int SimBase::connection_count() const { return endpoint_ ? endpoint_->connection_count() : 0; }

void SimBase::set_line_rate(bool on, std::uint32_t tcp_baud) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_rate_ = on;
  tcp_baud_ = tcp_baud;
}

void SimBase::inject(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A count of 0, or a negative count other than kForever, is dropped without being queued.
  if (fault.count > 0 || fault.count == Fault::kForever) faults_.push_back(fault);
}

void SimBase::clear_faults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void SimBase::close_connection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated requests before the worker's next pass merge into one drop, because run() swaps the
    // flag back to false.
    close_requested_ = true;
  }
  if (endpoint_) endpoint_->wake();
}

void SimBase::send_raw(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued strings are written in order by the worker, with pacing, not on the caller's thread.
    raw_out_.push_back(bytes);
  }
  if (endpoint_) endpoint_->wake();
}

void SimBase::set_log_limit(std::size_t entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero becomes 1, so a log always keeps at least its newest entry.
  log_limit_ = entries > 0 ? entries : 1;
}

void SimBase::pause_ms(int ms) {
  // Waits on the stop event rather than sleeping, so stop() cuts any pause short; zero or negative
  // returns at once.
  if (ms > 0) stop_.wait(static_cast<std::uint32_t>(ms));
}

// Assumes endpoint_ is set, as it is on the worker. The lock is released before line() is read
// from the endpoint; a pty reporting speed 0 counts as 9600.
std::uint32_t SimBase::emulated_baud() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!line_rate_) return 0;
    if (endpoint_->is_tcp()) return tcp_baud_;
  }
  const std::uint32_t speed = endpoint_->line().speed;
  return speed ? speed : 9600;
}

void SimBase::wait_wire_time(std::size_t byte_count) {
  const std::uint32_t baud = emulated_baud();
  if (baud == 0) return;
  // Ten bits per byte with integer division: 48 bytes at 9600 give 480000/9600 = 50 ms, while 1
  // byte at 57600 gives 0 and no pause.
  pause_ms(static_cast<int>(byte_count * 10 * 1000 / baud));
}

void SimBase::write_paced(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t baud = emulated_baud();
  if (baud == 0) {
    endpoint_->write(data, size);
    return;
  }
  // Each byte leaves when a real line would have sent the bytes before it.
  const std::uint64_t start_us = plat::monotonic_ms() * 1000;
  for (std::size_t i = 0; i < size && !stop_.is_set(); ++i) {
    // Times are measured from the first byte, so lateness does not add up: at 9600 byte 3 is due
    // 30000000/9600 = 3125 µs after the start.
    const std::uint64_t due_us = start_us + i * 10'000'000ull / baud;
    const std::uint64_t now_us = plat::monotonic_ms() * 1000;
    // Rounds up to whole milliseconds so a byte never leaves early: 3125 µs still to wait becomes
    // a 4 ms pause. A stop leaves the remaining bytes unsent.
    if (due_us > now_us) pause_ms(static_cast<int>((due_us - now_us + 999) / 1000));
    endpoint_->write(data + i, 1);
  }
}

void SimBase::deliver(const std::string& text, const std::optional<Fault>& fault) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  using K = Fault::Kind;
  if (!fault) {
    write_paced(bytes, text.size());
    return;
  }
  switch (fault->kind) {
    case K::Silence: return;
    case K::Close: endpoint_->drop_connection(); return;
    case K::Late:
      pause_ms(fault->ms);
      write_paced(bytes, text.size());
      return;
    case K::Twice:
      write_paced(bytes, text.size());
      write_paced(bytes, text.size());
      return;
    case K::Split: {
      // Value 0 splits at the middle (11 bytes: 5 then 6); a split point past the end is clamped,
      // so everything goes first and the second write is empty.
      std::size_t at = fault->value > 0 ? static_cast<std::size_t>(fault->value) : text.size() / 2;
      if (at > text.size()) at = text.size();
      write_paced(bytes, at);
      pause_ms(fault->ms);
      write_paced(bytes + at, text.size() - at);
      return;
    }
    case K::Pieces: {
      // Pieces of 3 over 7 bytes go out as 3, 3 and 1, with the pause only between pieces and
      // never before the first.
      const std::size_t piece = fault->value > 0 ? static_cast<std::size_t>(fault->value) : 1;
      for (std::size_t i = 0; i < text.size(); i += piece) {
        if (i > 0) pause_ms(fault->ms > 0 ? fault->ms : 2);
        write_paced(bytes + i, std::min(piece, text.size() - i));
      }
      return;
    }
    default: write_paced(bytes, text.size()); return;  // content faults are applied by the protocol
  }
}

void SimBase::run() {
  std::uint8_t buffer[512];
  while (!stop_.is_set()) {
    const int n = endpoint_->read(buffer, sizeof buffer, 10);
    if (stop_.is_set()) break;
    // Any change from the last count seen, starting from 0, runs on_new_connection before that
    // pass's bytes reach on_bytes.
    if (endpoint_->connection_count() != last_connection_) {
      last_connection_ = endpoint_->connection_count();
      on_new_connection();
    }
    std::deque<std::string> raw;
    bool close_now = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      raw.swap(raw_out_);
      // The queue and the flag are taken and cleared under the lock, but acted on outside it, so
      // paced writes never hold mutex_ while other threads queue work.
      std::swap(close_now, close_requested_);
    }
    if (close_now) endpoint_->drop_connection();
    for (const auto& r : raw) write_paced(reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
    if (n > 0) on_bytes(buffer, static_cast<std::size_t>(n));
    on_idle();
  }
}

}  // namespace sim
