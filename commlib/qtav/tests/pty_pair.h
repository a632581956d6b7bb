#pragma once
// A pseudo-terminal pair for the engine's tests: the library side is a
// ByteLine whose received bytes go to a callback from a reader thread; the
// peer side plays the balance with a frame reader of its own.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commlib/qtav/link.h"

namespace qtav::test {

class PtyPair final : public ByteLine {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    for (int fd : {master_, slave_}) {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~PtyPair() override {
    stop_reader();
    close(slave_);
    close(master_);
  }

  // Starts handing the library side's received bytes to `sink`.
  void start_reader(std::function<void(std::span<const std::uint8_t>)> sink) {
    running_ = true;
    reader_ = std::thread([this, sink = std::move(sink)] {
      std::uint8_t buf[256];
      while (running_) {
        pollfd p{slave_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(slave_, buf, sizeof buf);
        if (n > 0) sink({buf, static_cast<std::size_t>(n)});
      }
    });
  }
  void stop_reader() {
    running_ = false;
    if (reader_.joinable()) reader_.join();
  }

  // ---- ByteLine (library side) ----
  bool write(std::span<const std::uint8_t> bytes) override {
    return ::write(slave_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void set_baud(int baud) override {
    std::lock_guard lock(mutex_);
    bauds_.push_back(baud);
  }
  void send_break(std::uint32_t) override { ++breaks_; }

  std::vector<int> bauds() {
    std::lock_guard lock(mutex_);
    return bauds_;
  }
  int breaks() const { return breaks_; }

  // ---- peer side ----
  // Reads one frame (L and L more bytes) whose first byte comes within `ms`;
  // empty on time-out. Once a frame has begun, its rest gets 2 s of its own,
  // so a loaded machine never cuts a frame that is already on the line.
  std::vector<std::uint8_t> peer_read_frame(int ms = 2000) {
    std::vector<std::uint8_t> frame;
    std::size_t want = 1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (frame.size() < want) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return {};
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      std::uint8_t b;
      if (read(master_, &b, 1) != 1) continue;
      frame.push_back(b);
      if (frame.size() == 1) {
        want = 1u + b;
        end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameRestMs);
      }
    }
    return frame;
  }
  void peer_write(std::span<const std::uint8_t> bytes) { (void)::write(master_, bytes.data(), bytes.size()); }

 private:
  static constexpr int kFrameRestMs = 2000;
  int master_ = -1;
  int slave_ = -1;
  std::atomic<bool> running_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<int> bauds_;
  std::atomic<int> breaks_{0};
};

// A reply frame to `payload`: L, payload, sum.
inline std::vector<std::uint8_t> reply_frame(std::vector<std::uint8_t> payload) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(payload.size() + 1)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  unsigned sum = 0;
  for (std::uint8_t b : frame) sum += b;
  frame.push_back(static_cast<std::uint8_t>(sum));
  return frame;
}

}  // namespace qtav::test
