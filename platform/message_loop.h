#pragma once
// A program's hidden window and its thread's message queue, as the Win32
// message loop works:
//
//   HWND window = CreateHiddenWindow(window_proc);
//   PostQuitMessageOnSignals();
//   MSG msg;
//   while (GetMessageA(&msg)) DispatchMessageA(&msg);
//   return static_cast<int>(msg.wParam);
//
// Each thread has one queue, made on first use. A window belongs to the
// thread that created it: messages posted to it (from any thread) wait in
// that thread's queue until GetMessageA takes them and DispatchMessageA
// hands them to the window's procedure. DefWindowProcA answers WM_CLOSE by
// destroying the window, DestroyWindow sends WM_DESTROY to the procedure, and
// a procedure that answers WM_DESTROY with PostQuitMessage ends the loop:
// GetMessageA returns FALSE with WM_QUIT and the exit code in wParam.
//
// A window is never shown; it has no class, title, size or painting. Window
// handles are numbers that are never reused, so a handle kept by another
// thread after the window is gone is refused (ERROR_INVALID_WINDOW_HANDLE),
// never a dangling pointer.
#include <cstdint>

#include "platform/win_base.h"

namespace plat {

struct HiddenWindowHandle;
using HWND = HiddenWindowHandle*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;

struct MSG {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// A window of the calling thread whose messages go to `proc`; null (with
// ERROR_INVALID_PARAMETER) when `proc` is null.
HWND CreateHiddenWindow(WNDPROC proc);
// Sends WM_DESTROY to the window's procedure; the handle is invalid from
// then on. Only the window's own thread may destroy it (ERROR_ACCESS_DENIED).
BOOL DestroyWindow(HWND window);
// Queues a message for the window, from any thread; a null window queues a
// message for the calling thread itself. FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the window does not exist (any more).
BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Queues WM_QUIT with `exit_code` for the calling thread.
void PostQuitMessage(int exit_code);
// Waits for the calling thread's next message; FALSE when it is WM_QUIT.
BOOL GetMessageA(MSG* msg);
// Hands a message to its window's procedure; 0 for a message without a
// window or for a window that no longer exists.
LRESULT DispatchMessageA(const MSG* msg);
// The default handling: WM_CLOSE destroys the window; anything else gives 0.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// From now on SIGTERM, SIGINT and SIGHUP queue WM_QUIT with exit code 0 for the
// calling thread (through the self-pipe of quit_signal.h), so `kill -TERM`
// ends its message loop cleanly; a signal that arrives before the loop runs
// ends it as soon as it does. False when the signals cannot be caught.
bool PostQuitMessageOnSignals();

}  // namespace plat
