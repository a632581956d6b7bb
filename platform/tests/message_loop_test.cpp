// The hidden window's message loop: WM_CLOSE destroys the window and ends
// the loop, messages cross threads, SIGTERM and SIGINT are the quit message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/message_loop.h"
#include "testsupport/child_process.h"

using namespace plat;

namespace {

// Shared by every test; each test that checks it clears it first.
std::vector<UINT> seen;

// Records every message and posts quit code 7 when the window is destroyed. It passes the rest to
// the default procedure, which turns WM_CLOSE into the destruction.
LRESULT recording_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  seen.push_back(message);
  if (message == WM_DESTROY) {
    PostQuitMessage(7);
    return 0;
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

// Runs the calling thread's loop to its end; the messages dispatched and the exit code.
int run_loop(std::vector<UINT>& dispatched) {
  MSG msg;
  // GetMessageA returns false only for WM_QUIT, whose wParam carries the code given to
  // PostQuitMessage.
  while (GetMessageA(&msg)) {
    dispatched.push_back(msg.message);
    DispatchMessageA(&msg);
  }
  EXPECT_EQ(msg.message, WM_QUIT);
  return static_cast<int>(msg.wParam);
}

}  // namespace

TEST(MessageLoop, WmCloseFromAnotherThreadDestroysTheWindowAndEndsTheLoop) {
  seen.clear();
  HWND window = CreateHiddenWindow(recording_proc);
  ASSERT_NE(window, nullptr);
  std::thread poster([window] {
    EXPECT_TRUE(PostMessageA(window, WM_USER + 1, 1, 2));
    EXPECT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
  });
  std::vector<UINT> dispatched;
  EXPECT_EQ(run_loop(dispatched), 7);
  poster.join();
  EXPECT_EQ(dispatched, (std::vector<UINT>{WM_USER + 1, WM_CLOSE}));
  // seen holds WM_DESTROY while dispatched does not, so destruction calls the procedure directly
  // instead of queueing the message.
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 1, WM_CLOSE, WM_DESTROY}));
  // The window is gone: its handle is refused, never reused.
  EXPECT_FALSE(PostMessageA(window, WM_CLOSE, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(window));
  HWND next = CreateHiddenWindow(recording_proc);
  EXPECT_NE(next, window);
  EXPECT_TRUE(DestroyWindow(next));
}

TEST(MessageLoop, AWindowBelongsToItsThread) {
  HWND window = CreateHiddenWindow(recording_proc);
  std::thread other([window] {
    // Another thread can neither destroy the window nor end the creating thread's loop; its
    // PostQuitMessage makes only its own GetMessageA return at once.
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    PostQuitMessage(3);  // only this thread's queue
    MSG msg;
    EXPECT_FALSE(GetMessageA(&msg));
    EXPECT_EQ(msg.wParam, 3u);
  });
  other.join();
  EXPECT_EQ(CreateHiddenWindow(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  seen.clear();
  // A null handle queues the message for the calling thread. The quit posted after it comes last,
  // so the loop dispatches WM_USER and then ends with code 0.
  EXPECT_TRUE(PostMessageA(nullptr, WM_USER, 0, 0)) << "a message for the thread itself";
  PostQuitMessage(0);
  std::vector<UINT> dispatched;
  EXPECT_EQ(run_loop(dispatched), 0);
  EXPECT_EQ(dispatched, std::vector<UINT>{WM_USER});
  EXPECT_TRUE(seen.empty()) << "a thread message reaches no window";
  EXPECT_TRUE(DestroyWindow(window));
}

TEST(MessageLoop, ProgramEndsWithExitCodeZeroOnQuitSignals) {
  // Each signal must become the quit message: the child prints "quit 0" from its loop and exits
  // normally instead of being ended by the signal.
  for (int signal : {SIGTERM, SIGINT}) {
    testfix::ChildProcess program;
    ASSERT_TRUE(program.start(TEST_LOOP_EXE, {}));
    // Waiting for "ready" keeps the signal from being sent before the child reports that its loop
    // is running.
    ASSERT_EQ(program.readLine(), "ready\n");
    program.signal(signal);
    EXPECT_EQ(program.readLine(), "quit 0\n") << signal;
    int status = 0;
    ASSERT_TRUE(program.waitFor(20000, status)) << signal;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself: " << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(MessageLoop, ProgramEndsTheSameWayOnWmCloseFromAnotherThread) {
  testfix::ChildProcess program;
  // The three lines in order show the window was destroyed before the loop quit.
  ASSERT_TRUE(program.start(TEST_LOOP_EXE, {"close-thread"}));
  EXPECT_EQ(program.readLine(), "ready\n");
  EXPECT_EQ(program.readLine(), "destroyed\n");
  EXPECT_EQ(program.readLine(), "quit 0\n");
  int status = 0;
  ASSERT_TRUE(program.waitFor(20000, status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
