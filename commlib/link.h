#pragma once
// The library's one link to a balance: a serial line (through the library's
// SerialPorts) or a TCP connection, behind one set of link_* operations that
// pick the medium by the TCP flag. The flag is set by tcp_set_host and stays
// set for the life of the object.
//
// Both libraries use it; the flavour says where they differ: Qtavlink sets
// 8 data bits, opens the line at 9600 and hands every received byte to the
// receive hook on the port's event thread; Tlqlink sets 7 data bits, reads
// bytes with a per-character time-out of 500 ms and writes a line to
// "srvtlq.trc" in the working folder for each time-out.
//
// The engine that sends qTAV telegrams over the serial line installs itself
// as the serial transact; the link itself knows no telegram framing.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "commlib/scale_api.h"
#include "commlib/serial_port.h"
#include "commlib/timers.h"
#include "platform/socket.h"

namespace commlib {

// The transport's result codes, also reachable as commlib::SCALE_ERR_*.
using ::SCALE_ERR_PORT;
using ::SCALE_ERR_READ_TIMEOUT_1;
using ::SCALE_ERR_READ_TIMEOUT_2;
using ::SCALE_ERR_TCP_READ;
using ::SCALE_ERR_TCP_TIMEOUT;

// Tlqlink's wait for each character on a serial line.
inline constexpr std::uint32_t kReadByteMs = 500;
// A line settling after a missed reply is given up to this many quiet periods.
inline constexpr std::uint32_t kSettlePeriods = 3;

// The port index a port string names: "COMn" (any case) gives n-1, where n
// is the decimal number after "COM" modulo 256 (0 and no digits give index
// 0). SCALE_ERR_PORT for a string that does not begin with "COM" and for an
// index above 35.
int port_string_index(const std::string& port);

struct LinkSettings {
  enum class Flavour { Qtav, Tlq };
  Flavour flavour = Flavour::Qtav;
  // Bound of a TCP connect and of a send to a peer that does not read.
  std::uint32_t connect_timeout_ms = 3000;
  std::uint32_t send_timeout_ms = 3000;
  // How long a serial write waits for the line to take more bytes.
  std::uint32_t write_stall_ms = 2000;
  // Tlqlink's trace of serial read time-outs; rotated to "<name>.1" when it
  // reaches the limit.
  std::string read_trace_file = "srvtlq.trc";
  std::uintmax_t read_trace_limit = 1u << 20;
  // Qtavlink's trace lines of TCP failures (the protocol log); none when empty.
  std::function<void(const std::string&)> trace_line;
};

class Link {
 public:
  // Receives every byte that arrives on the serial line (Qtavlink), on the
  // port's event thread. It must not replace the hook itself.
  using ReceiveHook = std::function<void(std::uint8_t byte)>;
  // Sends one telegram over the serial line and waits for the reply frame;
  // returns 0 or the telegram's failure byte.
  using SerialTransact = std::function<int(std::uint8_t* reply, std::size_t size, const std::uint8_t* telegram,
                                           std::size_t length, std::uint32_t timeout_ms)>;

  // `timers` and `ports` are the same library instance's and outlive the link.
  Link(TimerSystem& timers, SerialPorts& ports, LinkSettings settings);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link();

  void set_receive_hook(ReceiveHook hook);
  void set_serial_transact(SerialTransact transact);
  // A TCP transact waiting for its reply ends (as a time-out) once `flag`
  // is set (Qtavlink's "XB"). The flag outlives the link.
  void set_abort_flag(const std::atomic<bool>* flag) { abort_ = flag; }

  // ---- transport switch ----
  // Serial: the port index or SCALE_ERR_PORT. TCP: 0 or -1.
  int link_open(const std::string& port, std::uint32_t baud);
  void link_close();
  // Serial: the serial transact's result (-1 without one). TCP: 0, -1 (send
  // failed), SCALE_ERR_TCP_READ or SCALE_ERR_TCP_TIMEOUT; each piece of the
  // reply must come within `timeout_ms` and the whole reply within
  // `limit_ms` of the send (0: within `timeout_ms`).
  int link_transact(std::uint8_t* reply, std::size_t size, const std::uint8_t* telegram, std::size_t length,
                    std::uint32_t timeout_ms, std::uint32_t limit_ms = 0);
  int link_break();
  int link_set_baud(std::uint32_t baud);
  std::uint32_t link_get_baud() const;
  int link_is_serial() const;
  // Reads bytes until `terminator`, `maximum` bytes or a time-out: a byte
  // missing for the byte time-out (serial 500 ms, TCP `timeout_ms`), or the
  // read taking longer than `timeout_ms` (on a serial line plus the time
  // `maximum` characters take at the line's speed).
  // `buffer` holds maximum + 1 bytes (TCP ends the bytes with a 0).
  // Over TCP one receive takes what has arrived, up to the maximum; bytes
  // after the terminator stay in the link's input for the next read.
  // Serial: 0 when the last byte read is the terminator, else 1.
  // TCP: 0, SCALE_ERR_TCP_READ or SCALE_ERR_TCP_TIMEOUT.
  // `shortest_line`: the caller takes no line shorter than that. On a serial
  // line the read then sleeps, while nothing is waiting, until such a line
  // can have come, instead of waking for each character of it (a shorter
  // line comes back up to that much later). The sleeps count towards the
  // byte time-out, so every time-out falls when it did.
  int link_read_raw(std::uint8_t port, std::uint8_t* buffer, std::size_t maximum, std::size_t& count,
                    std::uint8_t terminator, std::uint32_t timeout_ms, std::size_t shortest_line = 1);
  // Serial: 0, or 1 when not every byte went out. TCP: 0 or -1.
  int link_write_raw(std::uint8_t port, const std::uint8_t* data, std::size_t length, std::size_t& written);
  // Drops what has arrived and not been read, without waiting: the serial
  // port's receive side, or what the link's input and the socket hold.
  // False when the TCP peer has closed.
  bool link_discard_input();
  // Drops what has arrived and not been read, then the rest of a line that
  // is still coming in: bytes that follow each other within `gap_ms` are
  // dropped up to and including `terminator`, for at most `limit_ms`. The
  // next read then starts at the beginning of a line.
  void link_discard_line(std::uint8_t terminator, std::uint32_t gap_ms, std::uint32_t limit_ms);
  // Records that an exchange ended without its reply (a time-out, an
  // abort, a reply cut short): the balance may still send it.
  void link_mark_unsettled() { unsettled_ = true; }
  // Before an exchange: after one that ended without its reply, drops what
  // the balance may still send for it, so that it never answers this one.
  // TCP: the connection (and what the link's input holds of it) is dropped
  // and made again (nothing when none is open). Serial (a port without a receive hook): bytes are read and
  // dropped until none has come for `quiet_ms`, at most kSettlePeriods.
  // A connection that cannot be made again stays closed (the exchange then
  // fails).
  void link_settle(std::uint32_t quiet_ms);
  static int link_check_sum();

  // ---- serial line ----
  int serial_open_port(const std::string& port);
  int serial_set_line(std::uint32_t baud);
  int serial_break_pulse(std::uint32_t ms);
  // Bytes taken by the line; fewer when it stops draining, -1 when the
  // link's port is not open.
  long serial_write_all(std::uint8_t port, const std::uint8_t* data, std::size_t length);
  // count bytes, SCALE_ERR_READ_TIMEOUT_1 or SCALE_ERR_READ_TIMEOUT_2. The
  // first byte is waited for `first_byte_ms`, each further one kReadByteMs.
  int serial_read_timed(std::uint8_t port, std::uint8_t* buffer, std::size_t count,
                        std::uint32_t first_byte_ms = kReadByteMs);
  int serial_close_port(std::uint8_t port);
  int serial_event_callback(std::uint8_t port, std::uint32_t events);
  // ---- serial link (what the engines use of the serial line) ----
  // Opens the port at `speed` with the timer thread; closes an open link
  // first. The port index or a negative code.
  int serial_link_open(const std::string& port, std::uint32_t speed);
  // Stops the timer thread and closes the port; 1.
  int serial_link_close();
  // The open port's index, -1 when the link is closed.
  int serial_link_port() const { return open_port_; }
  long serial_link_write(std::uint8_t port, const std::uint8_t* data, std::size_t length);
  // A break of 120 ms.
  void serial_link_break();
  // Records the line's speed and sets the line.
  void serial_link_set_baud(std::uint32_t speed);
  std::uint32_t serial_link_get_baud() const { return line_baud_; }
  // The index of the port the serial operations work on (255 before any).
  std::uint8_t serial_port_index() const { return port_index_; }

  // ---- TCP client ----
  int tcp_mode() const { return tcp_selected_ ? 1 : 0; }
  int tcp_set_host(const std::string& host);
  int tcp_set_port(std::uint32_t port);
  int tcp_startup();
  int tcp_open();
  void tcp_close();
  void tcp_cleanup();
  int tcp_send(const std::uint8_t* data, std::uint16_t length, long* sent = nullptr);
  // 0 with the count received (0: the peer closed), SCALE_ERR_TCP_TIMEOUT or
  // SCALE_ERR_TCP_READ.
  int tcp_receive(std::uint16_t& count, std::uint8_t* buffer, std::uint16_t size, std::uint64_t timeout_us);

 private:
  // How long a TCP reply may take: each piece, and the whole by a deadline.
  struct ReplyWait {
    std::uint32_t piece_ms;
    std::uint64_t deadline_ms;  // monotonic clock
  };
  // Bytes received over TCP and not yet read: what one receive brought
  // beyond the end of a raw line or a reply frame. Read first by the next
  // read; dropped with the connection and by every input discard.
  struct TcpInput {
    std::array<std::uint8_t, 256> bytes{};
    std::size_t begin = 0;
    std::size_t end = 0;

    bool empty() const { return begin == end; }
    void clear() { begin = end = 0; }
    // After a receive of `count` bytes into `bytes`.
    void received(std::size_t count) {
      begin = 0;
      end = count;
    }
    // Moves up to `size` bytes to `out`; the count moved.
    std::size_t take(std::uint8_t* out, std::size_t size);
    // Moves bytes to `out` up to and including `terminator`, at most `size`;
    // the count moved. `found` tells whether the terminator was among them.
    std::size_t take_line(std::uint8_t* out, std::size_t size, std::uint8_t terminator, bool& found);
  };
  int tcp_transact(std::uint8_t* reply, std::size_t size, const std::uint8_t* telegram, std::size_t length,
                   const ReplyWait& wait);
  int tcp_receive_piece(std::uint16_t& count, std::uint8_t* buffer, std::uint16_t size, const ReplyWait& wait);
  int tcp_receive_exactly(std::uint8_t* buffer, std::size_t size, const ReplyWait& wait);
  // Drops the link's input and what the socket holds; false when the peer has closed.
  bool tcp_discard_input();
  // One byte of the line within `timeout_ms`; false when none came.
  bool read_byte(std::uint8_t& byte, std::uint32_t timeout_ms);
  void tcp_reconnect();
  int tcp_read_raw(std::uint8_t* buffer, std::size_t maximum, std::size_t& count, std::uint8_t terminator,
                   std::uint32_t timeout_ms);
  int serial_read_raw(std::uint8_t port, std::uint8_t* buffer, std::size_t maximum, std::size_t& count,
                      std::uint8_t terminator, std::uint32_t timeout_ms, std::size_t shortest_line);
  std::uint32_t serial_sleep_for_line(std::uint8_t port, std::size_t count, std::size_t shortest_line);
  void serial_settle(std::uint32_t quiet_ms);
  bool aborted() const { return abort_ && abort_->load(); }
  void trace(const std::string& line) const;
  void trace_read_timeout(int which) const;

  TimerSystem& timers_;
  SerialPorts& ports_;
  const LinkSettings settings_;

  std::mutex hook_lock_;
  ReceiveHook receive_hook_;
  SerialTransact serial_transact_;
  const std::atomic<bool>* abort_ = nullptr;
  bool unsettled_ = false;

  std::uint8_t port_index_ = 255;
  int open_port_ = -1;
  std::uint32_t line_baud_ = 9600;

  bool tcp_selected_ = false;
  std::uint32_t tcp_address_ = 0;  // network byte order
  std::uint16_t tcp_port_ = kDefaultTcpPort;
  plat::TcpClient socket_;
  TcpInput input_;
};

}  // namespace commlib
