// A program with a hidden window and a message loop, for the tests of the
// quit signal and the process list. It prints "ready" once its loop runs,
// "destroyed" when its window gets WM_DESTROY and "quit <code>" when the loop
// ends, and exits with the quit message's code.
//   (no argument)   waits for a quit message (SIGTERM or SIGINT)
//   close-thread    another thread posts WM_CLOSE to the window
//   undumpable      makes itself not dumpable first (its /proc entries then
//                   belong to root, whoever runs it)
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/clock.h"
#include "platform/message_loop.h"

namespace {

using namespace plat;

LRESULT window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    std::puts("destroyed");
    std::fflush(stdout);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "undumpable") == 0 && ::prctl(PR_SET_DUMPABLE, 0) != 0) return 2;
  HWND window = CreateHiddenWindow(window_proc);
  if (!window || !PostQuitMessageOnSignals()) return 2;
  std::thread closer;
  if (argc > 1 && std::strcmp(argv[1], "close-thread") == 0) {
    closer = std::thread([window] {
      sleep_ms(20);
      PostMessageA(window, WM_CLOSE, 0, 0);
    });
  }
  std::puts("ready");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageA(&msg)) DispatchMessageA(&msg);
  if (closer.joinable()) closer.join();
  std::printf("quit %d\n", static_cast<int>(msg.wParam));
  return static_cast<int>(msg.wParam);
}
