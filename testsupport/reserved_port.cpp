#include "testsupport/reserved_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testfix {

namespace {

// The first port the kernel hands out for port 0 and outgoing connections.
unsigned first_ephemeral_port() {
  unsigned low = 32768, high = 60999;
  if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(range, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(range);
  }
  return low;
}

// True when a listening server could bind `port` now (as the server binds it).
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The folder of the lock files, one per user so that users never share it.
std::string lock_dir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelda-test-ports-" + std::to_string(::geteuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// Takes the lock of `port`; the descriptor stays open (and the lock held)
// until the process ends. False when another process holds it.
bool lock(const std::string& dir, std::uint16_t port) {
  const std::string file = dir + "/" + std::to_string(port);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

std::uint16_t reserved_port() {
  constexpr unsigned kSpan = 8000;
  const unsigned high = first_ephemeral_port();
  const unsigned low = high > kSpan + 1024 ? high - kSpan : 1024;
  if (high <= low) return 0;
  const unsigned count = high - low;
  const std::string dir = lock_dir();
  // Processes start at different places, so they rarely try the same locks.
  const unsigned start = static_cast<unsigned>(::getpid()) * 7919u % count;
  for (unsigned i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(low + (start + i) % count);
    if (lock(dir, port)) {
      if (bindable(port)) return port;
      // Held by something outside the tests: stays locked, so it is not tried again.
    }
  }
  return 0;
}

}  // namespace testfix
