#pragma once
// Test fixture: a scripted balance on loopback TCP.
//
// TcpPeer listens on 127.0.0.1 at a free port and serves the connections it
// accepts one after another; on each it runs the same script of steps:
//   read(n)            read exactly n bytes from the client (kept in received())
//   read_until(c)      read up to and including the byte c
//   send(bytes)        send bytes (several sends with pauses = a reply in pieces)
//   pause(ms)          stay silent for ms
//   close()            close the connection at once
// After the last step the connection stays open and silent until the client
// closes it or the peer is destroyed. Every wait is bounded (reads give up
// after 5 s), so a script never hangs a test.
//
//   testfix::TcpPeer peer({TcpPeer::read(3), TcpPeer::send("\x02"),
//                          TcpPeer::pause(50), TcpPeer::send("ab")});
//   link.tcp_set_host("127.0.0.1"); link.tcp_set_port(peer.port());
//
// refused_port() gives a loopback port where nothing listens (connect is
// refused).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testfix {

class TcpPeer {
 public:
  struct Step {
    enum class Kind { Read, ReadUntil, Send, Pause, Close };
    Kind kind;
    std::size_t count = 0;
    std::string bytes;
    std::uint32_t ms = 0;
  };
  static Step read(std::size_t count) { return {Step::Kind::Read, count, {}, 0}; }
  static Step read_until(char terminator) { return {Step::Kind::ReadUntil, 0, std::string(1, terminator), 0}; }
  static Step send(std::string bytes) { return {Step::Kind::Send, 0, std::move(bytes), 0}; }
  static Step pause(std::uint32_t ms) { return {Step::Kind::Pause, 0, {}, ms}; }
  static Step close() { return {Step::Kind::Close, 0, {}, 0}; }

  explicit TcpPeer(std::vector<Step> script);
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;
  ~TcpPeer();

  std::uint16_t port() const { return port_; }
  // Everything read from clients so far.
  std::string received() const;
  // Connections accepted so far.
  int connections() const { return connections_; }

  static std::uint16_t refused_port();

 private:
  void serve();
  void run_script(int fd);
  bool wait_readable(int fd, int timeout_ms) const;

  std::vector<Step> script_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  mutable std::mutex lock_;
  std::string received_;
  std::thread thread_;
};

}  // namespace testfix
