#pragma once
// The simulated balance's end of the line: a loopback TCP listener that
// serves one connection at a time (a new connection replaces the old one), or
// the master side of a pseudo-terminal whose slave the host opens as its
// serial port.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sim {

// What the host set on its side of a serial line. On a pseudo-terminal the
// kernel keeps 8 data bits and no parity whatever the host asks for; only the
// speed and the odd-parity bit are kept, so only those can be seen here.
struct LineSettings {
  std::uint32_t speed = 0;  // baud; 0 over TCP
  bool parity_odd = false;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Waits up to `timeout_ms` for bytes. Returns the count, 0 when nothing came.
  virtual int read(std::uint8_t* buffer, std::size_t size, int timeout_ms) = 0;
  // Writes all bytes; false when there is no peer or the write failed.
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  virtual LineSettings line() const = 0;
  // TCP: closes the current connection. Serial: nothing.
  virtual void drop_connection() = 0;
  // Counts the connections accepted so far (a serial line counts as one).
  virtual int connection_count() const = 0;
  // Makes a waiting read return at once.
  virtual void wake() = 0;
  virtual bool is_tcp() const = 0;
  // Where the host finds it: "127.0.0.1:<port>" or the slave device path.
  virtual std::string where() const = 0;
  virtual std::uint16_t tcp_port() const { return 0; }
  virtual std::string device_path() const { return {}; }
};

// Listens on 127.0.0.1:`port` (0: an ephemeral port). Null on failure, with
// the reason in `error`.
std::unique_ptr<Endpoint> listen_tcp(std::uint16_t port, std::string* error);

// Opens a pseudo-terminal (raw mode) and, when `com_name` is not empty, links
// <machine dir>/ports/<com_name> to its slave device; the link is removed when
// the endpoint goes. Null on failure, with the reason in `error`.
std::unique_ptr<Endpoint> open_pty(const std::string& com_name, std::string* error);

}  // namespace sim
