#include <algorithm>

#include "commlib/link.h"
#include "commlib/qtav/link.h"
#include "commlib/scale_api.h"

namespace qtav {

SerialTelegramLink::SerialTelegramLink(ByteLine& line, LinkHooks hooks, int baud)
    : line_(line), hooks_(std::move(hooks)), baud_(baud) {}

void SerialTelegramLink::set_baud(int baud) {
  baud_ = baud;
  line_.set_baud(baud);
}

void SerialTelegramLink::wake() {
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

int SerialTelegramLink::exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply,
                                 std::uint32_t timeout_ms, int attempts) {
  if (frame.empty() || frame.size() > kMaxWireFrame) return kLinkFrameError;
  std::fill(reply.begin(), reply.end(), 0);
  if (!settle(timeout_ms)) return kLinkTimeout;
  int result = kLinkTimeout;
  for (int n = 1; n <= std::max(attempts, 1); ++n) {
    result = attempt(frame, timeout_ms);
    if (result != 0) unsettled_ = true;
    if (n >= 2 && hooks_.trace) hooks_.trace("/* Retry */\n");
    if (result == 0 || aborted()) break;
  }
  if (result != 0) {
    if (!aborted() && hooks_.attempts_exhausted) hooks_.attempts_exhausted(ERR_RETRIES_EXHAUSTED);
    return result;
  }
  std::copy_n(completed_.bytes.begin(), std::min(reply.size(), completed_.bytes.size()), reply.begin());
  return 0;
}

int SerialTelegramLink::attempt(std::span<const std::uint8_t> frame, std::uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  receiver_.reset();
  pending_ = true;
  lock.unlock();
  bool written = line_.write(frame);
  lock.lock();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pending_ && written && !aborted()) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    auto wake_at = deadline;
    if (receiver_.in_frame()) {
      const auto gap_end = last_byte_ + std::chrono::milliseconds(kGapMs);
      if (now >= gap_end) {
        if (auto broken = receiver_.gap()) deliver(*broken);
        continue;
      }
      wake_at = std::min(wake_at, gap_end);
    }
    cv_.wait_until(lock, wake_at);
  }
  if (pending_) {
    pending_ = false;  // cancelled: a frame arriving later completes nothing
    return kLinkTimeout;
  }
  return completed_.result;
}

bool SerialTelegramLink::settle(std::uint32_t quiet_ms) {
  if (!unsettled_) return true;
  const auto quiet = std::chrono::milliseconds(std::min(quiet_ms, kSettleQuietMs));
  std::unique_lock lock(mutex_);
  const auto start = Clock::now();
  const auto give_up = start + commlib::kSettlePeriods * quiet;
  for (;;) {
    if (aborted()) return false;
    const auto wake_at = std::min(std::max(start, last_byte_) + quiet, give_up);
    if (Clock::now() >= wake_at) break;
    cv_.wait_until(lock, wake_at);
  }
  unsettled_ = false;
  return true;
}

// The waiter is woken when its frame completes and when a frame starts: it
// then watches the gap, waking at the gap's end and checking the last byte's
// time again, so the bytes after the first need not wake it. It is woken
// after the lock is let go, so it finds the lock free.
void SerialTelegramLink::on_received(std::span<const std::uint8_t> bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    const bool was_in_frame = receiver_.in_frame();
    const bool was_pending = pending_;
    for (std::uint8_t b : bytes) {
      const auto now = Clock::now();
      if (receiver_.in_frame() && now - last_byte_ > std::chrono::milliseconds(kGapMs)) {
        if (auto broken = receiver_.gap()) deliver(*broken);
      }
      last_byte_ = now;
      if (auto frame = receiver_.feed(b)) deliver(*frame);
    }
    wake = (was_pending && !pending_) || (pending_ && receiver_.in_frame() && !was_in_frame);
  }
  if (wake) cv_.notify_all();
}

// Completes the pending attempt (under the lock); the caller wakes the waiter.
void SerialTelegramLink::deliver(const ReceivedFrame& frame) {
  if (!pending_) return;
  completed_ = frame;
  pending_ = false;
}

}  // namespace qtav
