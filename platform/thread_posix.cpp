/*
 * Starts and joins plat::Thread bodies with std::thread; thread ids come from the kernel's gettid.
 */
#include "platform/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

std::uint32_t current_thread_id() { return static_cast<std::uint32_t>(syscall(SYS_gettid)); }

bool Thread::start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  thread_ = std::thread(std::move(body));
  return true;
}

void Thread::join() {
  // Joining from the thread itself is skipped, since std::thread::join would throw there.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace plat
