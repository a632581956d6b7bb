/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a non-blocking self-pipe: the handler only writes
 * the signal number, and the program's loop reads it back with take_quit_signal. Both public reads
 * go through call_once, so either may come first. die_of_signal lets the process end by the signal
 * after its clean-up.
 */
#include "platform/quit_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace plat {

namespace {

int pipe_fds[2] = {-1, -1};
// sig_atomic_t, so the handler reads it whole; it is -1 until install has made a pipe.
volatile sig_atomic_t write_fd = -1;

// errno is restored because write may change it under the interrupted code. On a full pipe the
// non-blocking write drops the byte instead of hanging.
void on_quit_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (write_fd >= 0) (void)::write(write_fd, &byte, 1);
  errno = saved;
}

void install() {
  // If pipe2 fails, call_once still counts install as done: no handlers, and -1 from then on.
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  write_fd = pipe_fds[1];
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // A hang-up (the terminal closed) ends the program like SIGTERM, with its clean-up.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int quit_signal_fd() {
  static std::once_flag once;
  std::call_once(once, install);
  return pipe_fds[0];
}

int take_quit_signal() {
  const int fd = quit_signal_fd();
  int last = 0;
  unsigned char bytes[16];
  ssize_t n;
  while (fd >= 0 && (n = ::read(fd, bytes, sizeof bytes)) > 0) last = bytes[n - 1];
  return last;
}

void die_of_signal(int signal) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  ::raise(signal);
  // Reached only if raise returns. 128 + signal is the shell's status for death by a signal, such
  // as 143 for SIGTERM.
  std::_Exit(128 + signal);
}

}  // namespace plat
