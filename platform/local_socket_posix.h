#pragma once
// Unix stream sockets between the processes of one user on this machine, as
// the service manager's controls and the object-call layer use them: a
// socket lives in a private folder below run/ (the folder 0700, the socket
// 0600), and each side checks that the other runs as the same user or root.
// Not for use outside platform/ (the OPC kit's server uses it through
// object_call.h).
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

namespace plat::local_socket {

// The address of the socket `name` in the folder `dir`, reached through an
// open descriptor of the folder so that no path length limits it.
class SocketAddress {
 public:
  SocketAddress(const std::string& dir, const std::string& name);
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  ~SocketAddress();
  bool ok() const { return dir_fd_ >= 0; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t length() const { return sizeof address_; }

 private:
  int dir_fd_ = -1;
  sockaddr_un address_{};
};

// A socket listening at `dir`/`name` (an old socket file of that name is
// replaced), mode 0600; -1 on failure.
int listen_at(const std::string& dir, const std::string& name, int backlog);
// A socket connected to `dir`/`name`; -1 with errno set on failure
// (ENOENT: nothing there, ECONNREFUSED: nobody listens any more).
int connect_to(const std::string& dir, const std::string& name);

// True when the peer of a connected Unix socket runs as this user or root.
bool peer_is_trusted(int fd);
// Bounds every send and receive on `fd` to `timeout_ms`.
void set_io_timeout(int fd, int timeout_ms);
bool send_all(int fd, const void* data, std::size_t size);
bool receive_all(int fd, void* data, std::size_t size);

}  // namespace plat::local_socket
