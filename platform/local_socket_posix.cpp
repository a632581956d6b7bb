/*
 * Implements the local socket helpers on Unix stream sockets. Each address reaches the socket
 * through /proc/self/fd and an open descriptor of its folder, so sun_path stays short however long
 * the folder path is. listen_at and connect_to each hold a SocketAddress only for the call; the
 * rest wrap getsockopt, setsockopt and full-length send and receive loops.
 */
#include "platform/local_socket_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace plat::local_socket {

SocketAddress::SocketAddress(const std::string& dir, const std::string& name) {
  // A longer name leaves dir_fd_ at -1 and ok() false; "/proc/self/fd/N/" plus 64 characters fits
  // in the 108 bytes of sun_path.
  if (name.size() > 64) return;
  dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return;
  address_.sun_family = AF_UNIX;
  std::snprintf(address_.sun_path, sizeof address_.sun_path, "/proc/self/fd/%d/%s", dir_fd_, name.c_str());
}

SocketAddress::~SocketAddress() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int listen_at(const std::string& dir, const std::string& name, int backlog) {
  SocketAddress address(dir, name);
  const std::string path = join_path(dir, name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  // The chmod uses the plain path right after bind, giving the socket file mode 0600.
  if (!address.ok() || ::bind(fd, address.address(), address.length()) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(const std::string& dir, const std::string& name) {
  SocketAddress address(dir, name);
  if (!address.ok()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result;
  // connect is retried only when a signal interrupts it.
  while ((result = ::connect(fd, address.address(), address.length())) != 0 && errno == EINTR) {
  }
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool peer_is_trusted(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  // The peer passes when its uid is this process's effective uid or 0.
  return peer.uid == ::geteuid() || peer.uid == 0;
}

void set_io_timeout(int fd, int timeout_ms) {
  // 2500 ms gives 2 seconds and 500000 microseconds.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool receive_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the peer closed before all `size` bytes arrived, which fails the
    // receive.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace plat::local_socket
