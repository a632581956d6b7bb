#pragma once
// What the telegram engine exchanges frames through. The serial link sends a
// frame on a byte line and collects the reply byte by byte as the port's
// event thread hands the bytes over; the TCP link (a transport) sends the
// frame and reads the reply frame from the connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>

#include "commlib/qtav/receiver.h"

namespace qtav {

class TelegramLink {
 public:
  virtual ~TelegramLink() = default;
  // One telegram with up to `attempts` attempts (at least one). Returns 0 when
  // a reply frame arrived intact and was copied into `reply` (at most
  // min(reply.size(), 255) bytes), else the link result.
  virtual int exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply,
                       std::uint32_t timeout_ms, int attempts) = 0;
  virtual bool is_serial() const = 0;
  virtual void set_baud(int baud) = 0;
  virtual int baud() const = 0;
  // A 120 ms break on a serial line; nothing over TCP.
  virtual void send_break() = 0;
  // Wakes a waiting exchange so that it sees the abort flag.
  virtual void wake() {}
};

// The serial device under a serial link.
class ByteLine {
 public:
  virtual ~ByteLine() = default;
  virtual bool write(std::span<const std::uint8_t> bytes) = 0;
  virtual void set_baud(int baud) = 0;
  virtual void send_break(std::uint32_t ms) = 0;
};

// What a serial link reports to the engine around it.
struct LinkHooks {
  std::function<void(std::string_view)> trace;  // the "/* Retry */" line
  std::function<void(int)> attempts_exhausted;  // sets the device error 311
  const std::atomic<bool>* abort = nullptr;     // the abort (XB) flag
};

// Inter-character gap: four ticks of the 55 ms timer.
inline constexpr std::uint32_t kGapMs = 4 * 55;
inline constexpr std::uint32_t kBreakMs = 120;
// The longest quiet period a settling line waits for (the default reply time-out).
inline constexpr std::uint32_t kSettleQuietMs = 450;

// After an exchange in which an attempt went without its intact reply, the
// next exchange first waits until the line has been quiet for its reply
// time-out, at most kSettleQuietMs (and gives up waiting after
// commlib::kSettlePeriods such periods), so that a reply arriving late
// completes nothing.
class SerialTelegramLink final : public TelegramLink {
 public:
  SerialTelegramLink(ByteLine& line, LinkHooks hooks, int baud = 9600);

  int exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply,
               std::uint32_t timeout_ms, int attempts) override;
  bool is_serial() const override { return true; }
  void set_baud(int baud) override;
  int baud() const override { return baud_.load(); }
  void send_break() override { line_.send_break(kBreakMs); }
  void wake() override;

  // Received bytes, in order (the port's event thread).
  void on_received(std::span<const std::uint8_t> bytes);

 private:
  using Clock = std::chrono::steady_clock;
  int attempt(std::span<const std::uint8_t> frame, std::uint32_t timeout_ms);
  // Waits for the quiet line after a missed reply; false when aborted.
  bool settle(std::uint32_t quiet_ms);
  void deliver(const ReceivedFrame& frame);
  bool aborted() const { return hooks_.abort && hooks_.abort->load(); }

  ByteLine& line_;
  LinkHooks hooks_;
  std::atomic<int> baud_;

  std::mutex mutex_;
  std::condition_variable cv_;
  FrameReceiver receiver_;
  Clock::time_point last_byte_{};
  // The completion slot of the attempt in flight: a frame completes it only
  // while it is pending; a time-out cancels it, so late frames are dropped.
  bool pending_ = false;
  ReceivedFrame completed_;
  // An attempt of the last exchange went without its reply (caller's thread).
  bool unsettled_ = false;
};

}  // namespace qtav
