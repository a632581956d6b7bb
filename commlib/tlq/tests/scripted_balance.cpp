/*
 * Plays a TLQ balance on one background thread so the library can be tested without hardware. The
 * constructor opens either a loopback listener or a pty master, then starts run(). run() polls in
 * short steps to accept a connection, fire the greeting and continuous timers, and read bytes.
 * take_bytes cuts those bytes into ESC…CR LF commands, records each one and answers the print and
 * information commands from the script. All state the test's setters and readers touch is guarded
 * by lock_, and every write to the peer happens with that lock held.
 */
#include "commlib/tlq/tests/scripted_balance.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tlq::test {

namespace {

// Each poll waits at most kPollMs. The loop therefore re-checks running_ and its timers about
// every 5 ms, which also bounds how long the destructor's join waits.
constexpr char kEsc = '\x1b';
constexpr int kPollMs = 5;

// The address is zeroed, so it binds port 0 and lets the kernel pick a free port, which
// getsockname then reads back.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// The master is made non-blocking and raw, so the bytes the library writes arrive with no echo or
// line-end translation.
int open_pty_master(std::string& device) {
  int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) throw std::runtime_error("no pseudo-terminal");
  device = ::ptsname(fd);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

}  // namespace

ScriptedBalance::ScriptedBalance(Medium medium) : medium_(medium) {
  if (medium_ == Medium::Tcp) {
    listen_fd_ = listen_on_loopback(port_);
  } else {
    peer_fd_ = open_pty_master(device_);
  }
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before the descriptors are closed, so run() never polls or reads a closed
// descriptor.
ScriptedBalance::~ScriptedBalance() {
  running_ = false;
  thread_.join();
  if (peer_fd_ >= 0) ::close(peer_fd_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedBalance::set_print_lines(std::vector<std::string> lines) {
  std::lock_guard guard(lock_);
  print_lines_ = std::move(lines);
  // A new script starts again from its first line.
  next_print_ = 0;
}

void ScriptedBalance::set_information_line(std::string line) {
  std::lock_guard guard(lock_);
  information_line_ = std::move(line);
}

void ScriptedBalance::set_after_information(std::string bytes) {
  std::lock_guard guard(lock_);
  after_information_ = std::move(bytes);
}

void ScriptedBalance::set_continuous(int interval_ms) {
  std::lock_guard guard(lock_);
  continuous_ms_ = interval_ms;
  // The first continuous line is due at once, on the next pass of the loop.
  next_continuous_ = std::chrono::steady_clock::now();
}

void ScriptedBalance::set_greeting(std::string bytes, int delay_ms) {
  std::lock_guard guard(lock_);
  greeting_ = std::move(bytes);
  greeting_delay_ms_ = delay_ms;
}

// Only serve_tcp_listener carries out the drop and clears the flag, and only the TCP medium calls
// it. On a pty balance this call returns after its 5 s bound.
void ScriptedBalance::drop_connection() {
  {
    std::lock_guard guard(lock_);
    drop_requested_ = true;
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard guard(lock_);
      if (!drop_requested_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<std::string> ScriptedBalance::commands() {
  std::lock_guard guard(lock_);
  return commands_;
}

int ScriptedBalance::print_count() {
  std::lock_guard guard(lock_);
  return prints_;
}

// Polls the copied command list every 5 ms. It returns false if `count` is not reached within
// `timeout_ms`.
bool ScriptedBalance::wait_for_commands(std::size_t count, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (commands().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void ScriptedBalance::run() {
  while (running_) {
    if (medium_ == Medium::Tcp) serve_tcp_listener();
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard guard(lock_);
      tick_greeting(now);
      tick_continuous(now);
    }
    if (peer_fd_ < 0) continue;
    pollfd p{peer_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[256];
    // On TCP, a read of 0 or less ends the connection: it is closed, and the next pass accepts a
    // new one.
    long n = ::read(peer_fd_, buffer, sizeof buffer);
    if (n > 0) {
      take_bytes(buffer, n);
    } else if (medium_ == Medium::Tcp) {
      std::lock_guard guard(lock_);
      ::close(peer_fd_);
      peer_fd_ = -1;
    } else {
      // No library on the terminal side just now.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }
}

// Takes a new connection (one at a time) and carries out a requested drop.
void ScriptedBalance::serve_tcp_listener() {
  std::lock_guard guard(lock_);
  // A requested drop is carried out before any new accept, so the next connection starts cleanly.
  if (drop_requested_) {
    if (peer_fd_ >= 0) ::close(peer_fd_);
    peer_fd_ = -1;
    drop_requested_ = false;
    return;
  }
  if (peer_fd_ >= 0) return;
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, kPollMs) <= 0) return;
  peer_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  // The greeting is armed again for each accepted connection, timed from the accept.
  if (peer_fd_ >= 0 && !greeting_.empty()) {
    greeting_armed_ = true;
    greeting_due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(greeting_delay_ms_);
  }
}

// Example: "xx\x1bP\r\n\x1bT" yields ESC at 2 and CR LF at 4, so "P" is recorded and answered.
// "\x1bT" stays buffered until its CR LF arrives, and the "xx" before the ESC is dropped.
void ScriptedBalance::take_bytes(const char* bytes, long n) {
  std::lock_guard guard(lock_);
  incoming_.append(bytes, static_cast<std::size_t>(n));
  for (;;) {
    std::size_t start = incoming_.find(kEsc);
    // With no ESC, everything buffered is noise and is discarded.
    if (start == std::string::npos) {
      incoming_.clear();
      return;
    }
    std::size_t end = incoming_.find("\r\n", start);
    if (end == std::string::npos) {
      incoming_.erase(0, start);
      return;
    }
    std::string command = incoming_.substr(start + 1, end - start - 1);
    incoming_.erase(0, end + 2);
    commands_.push_back(command);
    answer(command);
  }
}

void ScriptedBalance::answer(const std::string& command) {
  // Only print and the two information commands get answers; the others, such as "T", "O" and "S",
  // are only recorded.
  if (command == "P") {
    print_next();
  } else if (command == "x1_" || command == "x2_") {
    // Both parts go out in one write, so the bytes after the information line arrive together with
    // it.
    write_out(information_line_ + after_information_);
  }
}

void ScriptedBalance::print_next() {
  // Counts every print command, including those left unanswered by an empty script. The index
  // stops at the last line, so that line repeats.
  ++prints_;
  if (print_lines_.empty()) return;
  write_out(print_lines_[next_print_]);
  if (next_print_ + 1 < print_lines_.size()) ++next_print_;
}

void ScriptedBalance::write_out(const std::string& bytes) {
  // The write's result is ignored. Bytes meant for a balance with no peer are simply lost.
  if (peer_fd_ < 0 || bytes.empty()) return;
  (void)!::write(peer_fd_, bytes.data(), bytes.size());
}

void ScriptedBalance::tick_continuous(std::chrono::steady_clock::time_point now) {
  // Shares next_print_ with print commands, so continuous prints and answered prints advance the
  // same script.
  if (continuous_ms_ <= 0 || now < next_continuous_ || peer_fd_ < 0 || print_lines_.empty()) return;
  write_out(print_lines_[next_print_]);
  if (next_print_ + 1 < print_lines_.size()) ++next_print_;
  next_continuous_ = now + std::chrono::milliseconds(continuous_ms_);
}

void ScriptedBalance::tick_greeting(std::chrono::steady_clock::time_point now) {
  // Fires once per armed connection, and only after its delay.
  if (!greeting_armed_ || now < greeting_due_) return;
  write_out(greeting_);
  greeting_armed_ = false;
}

}  // namespace tlq::test
