/*
 * The transport's bytes go through a FrameReader; each completed frame goes to handle, which logs
 * it, decides whether the balance hears it, takes any matching injected fault, asks QtavBalance
 * for the answer and sends it after the wire time. mutex_ guards the balance state, the log, the
 * address, the gap and the deaf time, while reader_ and last_byte_ms_ are used without it. Test
 * threads change the state through update or the set_ shorthands and wait on changed_, which
 * handle notifies after logging each frame. A balance restart or reset leaves it deaf for
 * restart_ms.
 */
#include "sim/qtav_sim.h"

#include <algorithm>

#include "platform/clock.h"

namespace sim {

QtavSim::QtavSim() = default;

QtavSim::~QtavSim() { stop(); }

// change runs while the non-recursive mutex is held, so it must not call QtavSim members that lock
// it.
void QtavSim::update(const std::function<void(QtavState&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(balance_.state());
}

QtavState QtavSim::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return balance_.state();
}

void QtavSim::set_load(double load, bool stable) {
  update([&](QtavState& s) {
    s.load = load;
    s.stable = stable;
  });
}

void QtavSim::set_unit(int unit, int decimals) {
  update([&](QtavState& s) {
    s.unit = unit;
    s.decimals = decimals;
  });
}

void QtavSim::set_error(int balance_error) {
  update([&](QtavState& s) { s.balance_error = balance_error; });
}

void QtavSim::set_ready(bool ready) {
  update([&](QtavState& s) { s.ready = ready; });
}

void QtavSim::press_key(std::uint16_t key) {
  update([&](QtavState& s) { s.keys.push_back(key); });
}

void QtavSim::set_address(int address) {
  std::lock_guard<std::mutex> lock(mutex_);
  address_ = address;
}

void QtavSim::set_gap_ms(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  gap_ms_ = ms;
}

std::vector<QtavFrameRecord> QtavSim::frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {log_.begin(), log_.end()};
}

std::vector<int> QtavSim::identifiers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> ids;
  // Frames with a bad sum are left out.
  for (const auto& f : log_)
    if (f.intact) ids.insert(ids.end(), f.ids.begin(), f.ids.end());
  return ids;
}

std::vector<std::uint32_t> QtavSim::speeds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& f : log_)
    if (f.intact) out.push_back(f.line.speed);
  return out;
}

void QtavSim::clear_log() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

bool QtavSim::wait_for_frames(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if the log already holds enough; the predicate is checked again after each
  // notify.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return log_.size() >= count; });
}

bool QtavSim::wait_for_identifier(int id, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Unlike identifiers(), this also matches frames with a bad sum.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& f : log_)
      for (int i : f.ids)
        if (i == id) return true;
    return false;
  });
}

// A frame started on an earlier connection is dropped.
void QtavSim::on_new_connection() { reader_.reset(); }

void QtavSim::on_bytes(const std::uint8_t* data, std::size_t size) {
  last_byte_ms_ = plat::monotonic_ms();
  for (std::size_t i = 0; i < size; ++i) {
    // Read before feed, because a completed frame resets the count to zero; the record gets the
    // zeros that came before it.
    const int zeros = reader_.skipped();
    if (auto frame = reader_.feed(data[i])) handle(*frame, zeros);
  }
}

void QtavSim::on_idle() {
  int gap = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gap = gap_ms_;
  }
  // With a gap of 100 and the last byte at 1000, a partial frame is kept at 1050 and dropped from
  // 1100 on.
  if (!reader_.inside_frame() || plat::monotonic_ms() - last_byte_ms_ < static_cast<std::uint64_t>(gap)) return;
  reader_.reset();  // a frame broken off: a real balance drops it after the line fell quiet
}

namespace {

QtavFrameRecord record_of(const qtav::Frame& frame, int zeros, const LineSettings& line) {
  QtavFrameRecord rec;
  rec.raw = frame.raw;
  rec.address = frame.address;
  rec.sub_address = frame.sub_address;
  rec.payload = frame.payload;
  rec.intact = frame.sum_ok;
  rec.ids = QtavBalance::identifiers(frame.payload);
  rec.zero_bytes_before = zeros;
  rec.line = line;
  rec.time_ms = plat::monotonic_ms();
  return rec;
}

// Faults under which the balance does not act on the request.
bool acts_despite(const std::optional<Fault>& fault) {
  using K = Fault::Kind;
  // Under Silence, ErrorReply or Raw the request leaves the state unchanged; other faults such as
  // BadSum or BadLength still let it act.
  return !fault || (fault->kind != K::Silence && fault->kind != K::ErrorReply && fault->kind != K::Raw);
}

}  // namespace

void QtavSim::handle(const qtav::Frame& frame, int zeros) {
  const QtavFrameRecord rec = record_of(frame, zeros, line());
  bool heard = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A frame without an address byte has address 0, so once an address is set, unaddressed frames
    // go unheard.
    heard = frame.sum_ok && (address_ == 0 || frame.address == address_) && rec.time_ms >= deaf_until_ms_;
  }
  // A balance stays silent on a broken or foreign frame, and while it restarts.
  auto applies = [&](const Fault& f) {
    // A fault with a negative identifier matches any frame; otherwise only frames carrying that
    // id.
    return f.identifier < 0 || std::find(rec.ids.begin(), rec.ids.end(), f.identifier) != rec.ids.end();
  };
  // Unheard frames use up no fault.
  const auto fault = heard ? take_fault(applies) : std::nullopt;
  Bytes reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heard && acts_despite(fault)) reply = answer_locked(frame.payload, rec.time_ms);
    // Every frame is logged, heard or not.
    append_to_log(log_, rec);
  }
  changed_.notify_all();
  // Nothing is sent for unheard frames or Silence; ErrorReply, Raw, BadSum and BadLength still
  // send.
  if (!heard || (fault && fault->kind == Fault::Kind::Silence)) return;
  wait_wire_time(frame.raw.size());
  deliver(reply_bytes(reply, fault), fault);
}

Bytes QtavSim::answer_locked(const Bytes& payload, std::uint64_t now_ms) {
  const QtavState& s = balance_.state();
  // Comparing restart+reset counts before and after detects a restart, e.g. restart_ms 500 at time
  // 2000 ignores frames before 2500.
  const int restarts = s.restarts + s.resets;
  Bytes reply = balance_.answer(payload);
  if (s.restarts + s.resets != restarts) deaf_until_ms_ = now_ms + static_cast<std::uint64_t>(s.restart_ms);
  return reply;
}

std::string QtavSim::reply_bytes(const Bytes& payload, const std::optional<Fault>& fault) const {
  using K = Fault::Kind;
  Bytes out = payload;
  if (fault && fault->kind == K::ErrorReply) {
    // The payload becomes the error byte alone; with kErrNumber the two-byte number follows as
    // 0xD0 0x22 hi lo.
    out = {static_cast<std::uint8_t>(fault->value)};
    if (fault->value == kErrNumber) qtav::FieldWriter(out).integer(2, static_cast<std::uint32_t>(fault->number));
  }
  // Raw text is sent as given, with no length or checksum added.
  if (fault && fault->kind == K::Raw) return fault->text;
  Bytes frame = qtav::build_frame(out);
  // Flipping bits guarantees the checksum no longer matches.
  if (fault && fault->kind == K::BadSum) frame.back() ^= 0x5A;
  // L takes the fault's value, or 1 if that value is 0.
  if (fault && fault->kind == K::BadLength) frame.front() = static_cast<std::uint8_t>(fault->value ? fault->value : 1);
  return std::string(frame.begin(), frame.end());
}

}  // namespace sim
