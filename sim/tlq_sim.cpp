/*
 * Simulates a TLQ balance behind SimBase's transport hooks. on_bytes feeds incoming bytes to the
 * command reader and hands each finished command to handle. on_idle flushes a stalled piece after
 * a quiet period and, in continuous mode, prints unsolicited lines. handle logs each command,
 * wakes waiters and asks the balance for a reply when the mode lets it act; print applies any
 * injected fault before logging and delivering the reply. The balance state, both logs and
 * last_print_ms_ are changed under mutex_, and changed_ signals each new log entry.
 */
#include "sim/tlq_sim.h"

#include <chrono>

#include "platform/clock.h"

namespace sim {

namespace {
constexpr std::uint64_t kQuietMs = 200;  // a command piece without its end is dropped after this
}

TlqSim::TlqSim() = default;

TlqSim::~TlqSim() { stop(); }

// The callback runs with mutex_ held, so it must not call a TlqSim method that locks it again:
// std::mutex is not recursive.
void TlqSim::update(const std::function<void(TlqState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(balance_.state());
}

// A copy taken under the lock, so the caller sees one consistent state.
TlqState TlqSim::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return balance_.state();
}

void TlqSim::set_load(double load, bool stable) {
  update([&](TlqState& s) {
    s.load = load;
    s.stable = stable;
  });
}

void TlqSim::set_mode(TlqMode mode) {
  update([&](TlqState& s) { s.mode = mode; });
}

std::vector<TlqCommandRecord> TlqSim::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {log_.begin(), log_.end()};
}

std::vector<std::string> TlqSim::command_texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& c : log_)
    if (c.well_formed) out.push_back(c.text);
  return out;
}

std::vector<std::uint32_t> TlqSim::speeds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& c : log_)
    if (c.well_formed) out.push_back(c.line.speed);
  return out;
}

std::vector<std::string> TlqSim::printed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {printed_.begin(), printed_.end()};
}

void TlqSim::clear_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  printed_.clear();
}

// Counts every log entry, malformed pieces included. The predicate is checked first, so enough
// entries already logged give true at once; false after the timeout.
bool TlqSim::wait_for_commands(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= count; });
}

void TlqSim::on_bytes(const std::uint8_t* data, std::size_t size) {
  // Stamped before feeding, so on_idle measures the quiet time from the latest chunk.
  last_byte_ms_ = plat::monotonic_ms();
  for (std::size_t i = 0; i < size; ++i)
    if (auto c = reader_.feed(static_cast<char>(data[i]))) handle(*c);
}

void TlqSim::on_idle() {
  const std::uint64_t now = plat::monotonic_ms();
  // E.g. a byte at 1000 ms: at 1150 ms the piece is kept, at 1200 ms it is flushed and handled as
  // a command.
  if (now - last_byte_ms_ >= kQuietMs)
    if (auto c = reader_.flush()) handle(*c);
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const TlqState& s = balance_.state();
    // E.g. interval 500 and last print at 1000 ms: at 1400 ms nothing happens, at 1500 ms a line
    // prints. The line is built under the lock but printed after it is released, because print
    // takes mutex_ again for printed_.
    if (s.mode != TlqMode::Continuous || now - last_print_ms_ < static_cast<std::uint64_t>(s.interval_ms)) return;
    last_print_ms_ = now;
    line = balance_.print_line();
  }
  print(line, "");
}

void TlqSim::handle(const TlqCommand& command) {
  TlqCommandRecord rec{command.text, command.well_formed, line(), plat::monotonic_ms()};
  bool closing = false;
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    append_to_log(log_, rec);
    const TlqMode mode = balance_.state().mode;
    // The connection closes only after the log entry is made and waiters are woken, outside the
    // lock.
    closing = command.well_formed && mode == TlqMode::Closing;
    // Malformed commands and modes other than PerPrint and Continuous get no reply; in Continuous
    // mode only "P" is left unanswered.
    const bool acts = command.well_formed && (mode == TlqMode::PerPrint ||
                                              (mode == TlqMode::Continuous && command.text != "P"));
    if (acts) reply = balance_.command(command.text);  // a continuous balance prints anyway
  }
  changed_.notify_all();
  if (closing) close_connection();
  if (reply.empty()) return;
  // The wire time covers the text plus the ESC, CR and LF around it.
  wait_wire_time(command.text.size() + 3);
  print(reply, command.text);
}

void TlqSim::print(const std::string& text, const std::string& command) {
  // A fault without a command applies to any print, unsolicited ones included; one with a command
  // applies only to the reply to that command.
  const auto fault = take_fault([&](const Fault& f) { return f.command.empty() || f.command == command; });
  std::string out = text;
  if (fault && fault->kind == Fault::Kind::Partial)
    out = text.substr(0, fault->value > 0 ? static_cast<std::size_t>(fault->value) : text.size() / 2);
  if (fault && fault->kind == Fault::Kind::Raw) out = fault->text;
  // Silence and Close leave printed_ unchanged, but deliver still receives the fault to act on.
  if (!fault || (fault->kind != Fault::Kind::Silence && fault->kind != Fault::Kind::Close)) {
    std::lock_guard<std::mutex> lock(mutex_);
    append_to_log(printed_, out);
  }
  deliver(out, fault);
}

}  // namespace sim
