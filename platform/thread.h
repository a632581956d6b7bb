#pragma once
// Threads: a joinable thread that is always joined before it is destroyed.
#include <cstdint>
#include <functional>
#include <thread>

namespace plat {

// The operating system's id of the calling thread (for trace lines).
std::uint32_t current_thread_id();

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  // Starts `body` on a new thread; returns false when one is still running.
  bool start(std::function<void()> body);
  void join();
  bool running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace plat
