/*
 * Gives each thread a lazily made queue, guarded by a mutex and woken through a non-blocking pipe,
 * and keeps a global table from window numbers to their procedure and owner queue. Posting looks
 * the window up, copies its entry and appends to the owner's queue. GetMessageA blocks in the
 * caller's queue until a message or a quit signal arrives, and DispatchMessageA looks the window
 * up again and calls its procedure. Every procedure call happens outside windows_mutex, so
 * procedures may create, post to or destroy windows.
 */
#include "platform/message_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/quit_signal.h"

namespace plat {

namespace {

// One thread's queue. A post wakes the waiting thread through a pipe, so the
// wait can also watch the quit signals' pipe.
class MessageQueue {
 public:
  MessageQueue() { ok_ = ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0; }
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;
  ~MessageQueue() {
    if (ok_) {
      ::close(wake_[0]);
      ::close(wake_[1]);
    }
  }

  void post(const MSG& msg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(msg);
    }
    const char byte = 1;
    if (ok_) (void)::write(wake_[1], &byte, 1);  // a full pipe already wakes the reader
  }

  MSG get() {
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!messages_.empty()) {
          MSG msg = messages_.front();
          messages_.pop_front();
          return msg;
        }
      }
      wait();
    }
  }

  void take_signals() { takes_signals_ = true; }

 private:
  void wait() {
    // Poll ignores a descriptor of -1, so a queue without a pipe or without signals waits only on
    // what it has.
    pollfd fds[2] = {{ok_ ? wake_[0] : -1, POLLIN, 0}, {takes_signals_ ? quit_signal_fd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;  // EINTR: look again
    char drain[64];
    // Emptying the pipe loses no wake-up, because every post pushes its message before writing and
    // get() checks the queue again after this returns.
    while (ok_ && ::read(wake_[0], drain, sizeof drain) > 0) {
    }
    // A caught signal becomes a WM_QUIT with exit code 0, which get() returns on its next pass.
    if ((fds[1].revents & POLLIN) && take_quit_signal() != 0) post(MSG{nullptr, WM_QUIT, 0, 0});
  }

  std::mutex mutex_;
  std::deque<MSG> messages_;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> takes_signals_{false};
};

std::shared_ptr<MessageQueue> this_thread_queue() {
  // Windows hold the same shared_ptr, so posts to a window whose thread has ended reach a living
  // queue, not freed memory.
  thread_local std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  return queue;
}

struct Window {
  WNDPROC proc;
  std::shared_ptr<MessageQueue> queue;
};

std::mutex windows_mutex;
std::map<std::uintptr_t, Window> windows;
// Only ever incremented, so a destroyed window's number never names a later window.
std::uintptr_t next_window = 1;

std::uintptr_t id_of(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

bool find_window(HWND window, Window& found) {
  std::lock_guard<std::mutex> lock(windows_mutex);
  auto it = windows.find(id_of(window));
  if (it == windows.end()) return false;
  found = it->second;
  return true;
}

}  // namespace

HWND CreateHiddenWindow(WNDPROC proc) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(windows_mutex);
  const std::uintptr_t id = next_window++;
  windows.emplace(id, Window{proc, this_thread_queue()});
  return reinterpret_cast<HWND>(id);
}

BOOL DestroyWindow(HWND window) {
  Window destroyed;
  {
    std::lock_guard<std::mutex> lock(windows_mutex);
    auto it = windows.find(id_of(window));
    if (it == windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // The owning thread is recognised by its queue, since each thread has exactly one.
    if (it->second.queue != this_thread_queue()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    destroyed = it->second;
    // Erased before the procedure runs, so WM_DESTROY sees an already invalid handle and the
    // procedure may reenter this table without deadlock.
    windows.erase(it);
  }
  destroyed.proc(window, WM_DESTROY, 0, 0);
  return 1;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (!window) {
    this_thread_queue()->post(MSG{nullptr, message, wparam, lparam});
    return 1;
  }
  Window target;
  if (!find_window(window, target)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  target.queue->post(MSG{window, message, wparam, lparam});
  return 1;
}

void PostQuitMessage(int exit_code) {
  this_thread_queue()->post(MSG{nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0});
}

BOOL GetMessageA(MSG* msg) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *msg = this_thread_queue()->get();
  return msg->message == WM_QUIT ? 0 : 1;
}

LRESULT DispatchMessageA(const MSG* msg) {
  Window target;
  if (!msg || !msg->hwnd || !find_window(msg->hwnd, target)) return 0;
  return target.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
  if (message == WM_CLOSE) DestroyWindow(window);
  return 0;
}

bool PostQuitMessageOnSignals() {
  if (quit_signal_fd() < 0) return false;
  this_thread_queue()->take_signals();
  return true;
}

}  // namespace plat
