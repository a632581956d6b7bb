#include "commlib/link.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace commlib {

namespace {

constexpr std::uint32_t kBreakMs = 120;
constexpr std::uint32_t kOpenBaud = 9600;
// How often a TCP wait for a reply looks at the abort flag.
constexpr std::uint32_t kAbortCheckMs = 20;
// Tlqlink's character on the line: start bit, 7 data bits, parity, stop bit.
constexpr std::uint32_t kBitsPerCharacter = 10;

std::string format(const char* pattern, int value) {
  char text[96];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

int port_string_index(const std::string& port) {
  if (port.size() < 3) return SCALE_ERR_PORT;
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(port[i])) != "COM"[i]) return SCALE_ERR_PORT;
  }
  unsigned number = 0;
  for (std::size_t i = 3; i < port.size() && std::isdigit(static_cast<unsigned char>(port[i])); ++i) {
    number = (number * 10 + static_cast<unsigned>(port[i] - '0')) % 256;
  }
  int index = number == 0 ? 0 : static_cast<int>(number) - 1;
  return index < SerialPorts::kPorts ? index : SCALE_ERR_PORT;
}

Link::Link(TimerSystem& timers, SerialPorts& ports, LinkSettings settings)
    : timers_(timers), ports_(ports), settings_(std::move(settings)) {}

Link::~Link() {
  link_close();
  // A port opened without the link's open must not call back into a gone link.
  if (port_index_ < SerialPorts::kPorts) ports_.port_set_event_callback(port_index_, nullptr);
}

void Link::set_receive_hook(ReceiveHook hook) {
  std::lock_guard guard(hook_lock_);
  receive_hook_ = std::move(hook);
}

void Link::set_serial_transact(SerialTransact transact) { serial_transact_ = std::move(transact); }

// ---- transport switch ----

int Link::link_open(const std::string& port, std::uint32_t baud) {
  unsettled_ = false;
  if (!tcp_selected_) return serial_link_open(port, baud);
  if (tcp_startup() != 0) return -1;
  return tcp_open();
}

void Link::link_close() {
  unsettled_ = false;
  serial_link_close();
  if (!tcp_selected_) return;
  tcp_close();
  tcp_cleanup();
}

int Link::link_transact(std::uint8_t* reply, std::size_t size, const std::uint8_t* telegram, std::size_t length,
                        std::uint32_t timeout_ms, std::uint32_t limit_ms) {
  if (tcp_selected_) {
    const ReplyWait wait{timeout_ms, plat::monotonic_ms() + (limit_ms ? limit_ms : timeout_ms)};
    return tcp_transact(reply, size, telegram, length, wait);
  }
  if (!serial_transact_) return -1;
  return serial_transact_(reply, size, telegram, length, timeout_ms);
}

int Link::link_break() {
  if (tcp_selected_) return 1;
  serial_link_break();
  return 0;
}

int Link::link_set_baud(std::uint32_t baud) {
  if (tcp_selected_) return 1;
  serial_link_set_baud(baud);
  return 0;
}

std::uint32_t Link::link_get_baud() const { return tcp_selected_ ? kOpenBaud : serial_link_get_baud(); }

int Link::link_is_serial() const { return tcp_selected_ ? 0 : 1; }

int Link::link_read_raw(std::uint8_t port, std::uint8_t* buffer, std::size_t maximum, std::size_t& count,
                        std::uint8_t terminator, std::uint32_t timeout_ms, std::size_t shortest_line) {
  count = 0;
  if (tcp_selected_) return tcp_read_raw(buffer, maximum, count, terminator, timeout_ms);
  return serial_read_raw(port, buffer, maximum, count, terminator, timeout_ms, shortest_line);
}

int Link::link_write_raw(std::uint8_t port, const std::uint8_t* data, std::size_t length, std::size_t& written) {
  written = 0;
  if (tcp_selected_) {
    long sent = -1;
    int rc = length <= 0xFFFF ? tcp_send(data, static_cast<std::uint16_t>(length), &sent) : -1;
    written = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    return rc;
  }
  long n = serial_link_write(port, data, length);
  written = n > 0 ? static_cast<std::size_t>(n) : 0;
  return n == static_cast<long>(length) ? 0 : 1;
}

bool Link::link_discard_input() {
  if (tcp_selected_) return tcp_discard_input();
  if (port_index_ < SerialPorts::kPorts) ports_.port_purge(port_index_, 0);
  return true;
}

void Link::link_discard_line(std::uint8_t terminator, std::uint32_t gap_ms, std::uint32_t limit_ms) {
  if (!link_discard_input()) return;  // the peer has closed: nothing more comes
  Stopwatch watch;
  stopwatch_start(watch);
  std::uint8_t byte = 0;
  while (read_byte(byte, gap_ms) && byte != terminator) {
    if (stopwatch_elapsed(&watch) >= limit_ms) return;
  }
}

bool Link::read_byte(std::uint8_t& byte, std::uint32_t timeout_ms) {
  if (!tcp_selected_) return port_index_ < SerialPorts::kPorts && ports_.port_read_timed(port_index_, byte, timeout_ms);
  if (input_.empty()) {
    std::uint16_t n = 0;
    const int rc = tcp_receive(n, input_.bytes.data(), static_cast<std::uint16_t>(input_.bytes.size()),
                               std::uint64_t{timeout_ms} * 1000u);
    if (rc != 0 || n == 0) return false;
    input_.received(n);
  }
  return input_.take(&byte, 1) == 1;
}

void Link::link_settle(std::uint32_t quiet_ms) {
  if (!unsettled_) return;
  unsettled_ = false;
  if (tcp_selected_) tcp_reconnect();
  else serial_settle(quiet_ms);
}

// The sum of the library's six fixed configuration words.
int Link::link_check_sum() { return 0x401; }

// ---- serial line ----

int Link::serial_open_port(const std::string& port) {
  int index = port_string_index(port);
  if (index < 0) return SCALE_ERR_PORT;
  port_index_ = static_cast<std::uint8_t>(index);
  ports_.port_open(port_index_);
  if (!ports_.port_is_open(port_index_)) return SCALE_ERR_PORT;
  if (settings_.flavour == LinkSettings::Flavour::Qtav) {
    serial_set_line(kOpenBaud);
    ports_.port_set_event_callback(port_index_, [this](std::uint8_t p, std::uint32_t events) {
      serial_event_callback(p, events);
    });
  }
  return index;
}

int Link::serial_set_line(std::uint32_t baud) {
  std::uint8_t bits = settings_.flavour == LinkSettings::Flavour::Tlq ? 7 : 8;
  ports_.port_set_line(port_index_, baud, bits, 1, 'O', 0);
  return 0;
}

int Link::serial_break_pulse(std::uint32_t ms) {
  ports_.port_break_on(port_index_);
  plat::sleep_ms(ms);
  ports_.port_break_off(port_index_);
  return 0;
}

// Feeds the transmit ring until every byte is taken. A line that takes
// nothing for write_stall_ms ends the write with the count taken so far.
long Link::serial_write_all(std::uint8_t /*port*/, const std::uint8_t* data, std::size_t length) {
  if (!ports_.port_is_open(port_index_)) return -1;
  std::size_t done = 0;
  while (done < length) {
    std::uint16_t accepted = 0;
    std::size_t piece = std::min<std::size_t>(length - done, 0xFFFF);
    ports_.port_write(port_index_, data + done, static_cast<std::uint16_t>(piece), accepted);
    done += accepted;
    if (accepted == 0 && !ports_.port_wait_room(port_index_, settings_.write_stall_ms)) break;
  }
  return static_cast<long>(done);
}

int Link::serial_read_timed(std::uint8_t port, std::uint8_t* buffer, std::size_t count,
                            std::uint32_t first_byte_ms) {
  port_index_ = port;
  if (!ports_.port_read_timed(port, buffer[0], first_byte_ms)) {
    trace_read_timeout(1);
    return SCALE_ERR_READ_TIMEOUT_1;
  }
  for (std::size_t i = 1; i < count; ++i) {
    if (!ports_.port_read_timed(port, buffer[i], kReadByteMs)) {
      trace_read_timeout(2);
      return SCALE_ERR_READ_TIMEOUT_2;
    }
  }
  return count <= 1 ? 1 : static_cast<int>(count);
}

int Link::serial_close_port(std::uint8_t port) {
  port_index_ = port;
  ports_.port_close(port);
  return 0;
}

// The event thread has just moved what the device held into the ring: the
// bytes are taken from there in bulk, without asking the device again.
int Link::serial_event_callback(std::uint8_t port, std::uint32_t events) {
  if (!(events & EV_RXCHAR)) return 0;
  std::lock_guard guard(hook_lock_);
  std::uint8_t bytes[256];
  while (std::size_t n = ports_.port_take(port, bytes, sizeof bytes)) {
    if (!receive_hook_) continue;
    for (std::size_t i = 0; i < n; ++i) receive_hook_(bytes[i]);
  }
  return 0;
}

int Link::serial_link_open(const std::string& port, std::uint32_t speed) {
  serial_link_close();
  int index = serial_open_port(port);
  if (index < 0) return index;
  open_port_ = index;
  timers_.timer_thread_start();
  serial_link_set_baud(speed);
  return index;
}

int Link::serial_link_close() {
  if (open_port_ >= 0) {
    timers_.timer_thread_stop();
    serial_close_port(static_cast<std::uint8_t>(open_port_));
    open_port_ = -1;
  }
  return 1;
}

long Link::serial_link_write(std::uint8_t port, const std::uint8_t* data, std::size_t length) {
  return serial_write_all(port, data, length);
}

void Link::serial_link_break() { serial_break_pulse(kBreakMs); }

void Link::serial_link_set_baud(std::uint32_t speed) {
  line_baud_ = speed;
  serial_set_line(speed);
}

// Besides the time-out of each byte, the whole read is bounded like a TCP
// read, with the time the characters take on the line added: a balance that
// sends a byte now and then cannot hold it for long.
int Link::serial_read_raw(std::uint8_t port, std::uint8_t* buffer, std::size_t maximum, std::size_t& count,
                          std::uint8_t terminator, std::uint32_t timeout_ms, std::size_t shortest_line) {
  const std::uint64_t wire_ms = maximum * kBitsPerCharacter * 1000 / std::max<std::uint32_t>(line_baud_, 1);
  const std::uint64_t limit_ms = timeout_ms + wire_ms;
  Stopwatch watch;
  stopwatch_start(watch);
  while (count < maximum) {
    // The wait for this byte starts here: a sleep is part of it.
    const std::uint32_t slept_ms = count > 0 ? serial_sleep_for_line(port, count, shortest_line) : 0;
    if (serial_read_timed(port, buffer + count, 1, kReadByteMs - slept_ms) < 0) break;
    if (buffer[count++] == terminator) return 0;
    if (stopwatch_elapsed(&watch) > limit_ms) break;
  }
  return 1;
}

// When `count` characters of a line of at least `shortest_line` have been
// read and no more are waiting, the next one is yet to come, and each one
// after it takes a character time: the read sleeps until the line's last
// but one can have come and takes them all at once, so the last one still
// wakes it (no line ends later, even from a far end a little ahead of the
// line's speed). The whole milliseconds slept (less than the byte time-out).
std::uint32_t Link::serial_sleep_for_line(std::uint8_t port, std::size_t count, std::size_t shortest_line) {
  if (count + 2 >= shortest_line || ports_.port_pending(port, 0) > 0) return 0;
  const std::uint64_t character_us = std::uint64_t{kBitsPerCharacter} * 1000000 / std::max<std::uint32_t>(line_baud_, 1);
  const std::uint64_t sleep_us =
      std::min<std::uint64_t>((shortest_line - 2 - count) * character_us, (kReadByteMs - 1) * std::uint64_t{1000});
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
  const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(slept.count(), kReadByteMs - 1));
}

// Reads and drops bytes until none has come for `quiet_ms`, for at most
// kSettlePeriods quiet periods; what is left after that is dropped too.
void Link::serial_settle(std::uint32_t quiet_ms) {
  if (port_index_ >= SerialPorts::kPorts) return;
  Stopwatch watch;
  stopwatch_start(watch);
  std::uint8_t byte = 0;
  while (ports_.port_read_timed(port_index_, byte, quiet_ms)) {
    if (stopwatch_elapsed(&watch) >= std::uint64_t{kSettlePeriods} * quiet_ms) break;
  }
  ports_.port_purge(port_index_, 0);
}

// ---- TCP client ----

int Link::tcp_set_host(const std::string& host) {
  tcp_selected_ = true;
  tcp_address_ = 0;
  tcp_startup();
  return plat::resolve_ipv4(host, tcp_address_) ? 0 : -1;
}

int Link::tcp_set_port(std::uint32_t port) {
  if (port > 0xFFFF) return -1;
  tcp_port_ = static_cast<std::uint16_t>(port);
  return 0;
}

// Sockets need no start-up on this platform.
int Link::tcp_startup() { return 0; }
void Link::tcp_cleanup() {}

// The address 0.0.0.0 (a host that did not resolve) is refused without a
// connect: here it would reach this machine instead of failing.
int Link::tcp_open() {
  tcp_close();
  if (tcp_address_ == 0) {
    trace(format("Could not connect to server socket (Error %d)\n", EADDRNOTAVAIL));
    return -1;
  }
  if (!socket_.connect(tcp_address_, tcp_port_, settings_.connect_timeout_ms)) {
    trace(format("Could not connect to server socket (Error %d)\n", socket_.last_error()));
    return -1;
  }
  timers_.timer_thread_start();
  return 0;
}

void Link::tcp_close() {
  input_.clear();
  if (!socket_.is_open()) return;
  socket_.close();
  timers_.timer_thread_stop();
}

int Link::tcp_send(const std::uint8_t* data, std::uint16_t length, long* sent) {
  long n = socket_.send(data, length, settings_.send_timeout_ms);
  if (sent) *sent = n;
  if (n < 0) {
    trace(format("Error %d sending command!\n", socket_.last_error()));
    return -1;
  }
  return 0;
}

int Link::tcp_receive(std::uint16_t& count, std::uint8_t* buffer, std::uint16_t size, std::uint64_t timeout_us) {
  count = 0;
  std::size_t received = 0;
  switch (socket_.receive(buffer, size, timeout_us, received)) {
    case plat::TcpClient::Receive::Timeout: return SCALE_ERR_TCP_TIMEOUT;
    case plat::TcpClient::Receive::Error: return SCALE_ERR_TCP_READ;
    default: break;
  }
  count = static_cast<std::uint16_t>(received);
  return 0;
}

// Receives one piece of a reply: waits up to the piece time-out, never past
// the deadline, and ends as a time-out once the abort flag is set.
int Link::tcp_receive_piece(std::uint16_t& count, std::uint8_t* buffer, std::uint16_t size, const ReplyWait& wait) {
  const std::uint64_t piece_end = std::min(plat::monotonic_ms() + wait.piece_ms, wait.deadline_ms);
  for (;;) {
    const std::uint64_t now = plat::monotonic_ms();
    const std::uint64_t slice_ms = now < piece_end ? std::min<std::uint64_t>(piece_end - now, kAbortCheckMs) : 0;
    int rc = tcp_receive(count, buffer, size, slice_ms * 1000u);
    if (rc != SCALE_ERR_TCP_TIMEOUT || aborted() || plat::monotonic_ms() >= piece_end) return rc;
  }
}

// Fills exactly `size` bytes, first from the link's input; each receive
// takes what has arrived (a whole reply in one). A peer that closes first is
// a read error.
int Link::tcp_receive_exactly(std::uint8_t* buffer, std::size_t size, const ReplyWait& wait) {
  std::size_t got = 0;
  while (got < size) {
    if (input_.empty()) {
      std::uint16_t n = 0;
      int rc = tcp_receive_piece(n, input_.bytes.data(), static_cast<std::uint16_t>(input_.bytes.size()), wait);
      if (rc != 0) return rc;
      if (n == 0) return SCALE_ERR_TCP_READ;
      input_.received(n);
    }
    got += input_.take(buffer + got, size - got);
  }
  return 0;
}

bool Link::tcp_discard_input() {
  input_.clear();
  return socket_.discard_input();
}

// One telegram: stale input is dropped first, so a late reply to an earlier
// telegram cannot pass for this one's. The reply is the length byte and
// exactly that many bytes more.
int Link::tcp_transact(std::uint8_t* reply, std::size_t size, const std::uint8_t* telegram, std::size_t length,
                       const ReplyWait& wait) {
  if (!reply || size == 0) return SCALE_ERR_TCP_READ;
  if (socket_.is_open() && !tcp_discard_input()) return SCALE_ERR_TCP_READ;  // the peer has closed
  if (length > 0xFFFF || tcp_send(telegram, static_cast<std::uint16_t>(length)) != 0) return -1;
  if (int rc = tcp_receive_exactly(reply, 1, wait); rc != 0) return rc;
  std::size_t rest = reply[0];
  if (1 + rest > size) {
    std::uint8_t scrap[256];
    tcp_receive_exactly(scrap, rest, wait);
    return SCALE_ERR_TCP_READ;
  }
  return tcp_receive_exactly(reply + 1, rest, wait);
}

// A late reply then goes to the dropped connection. A connection the session
// has closed stays closed; one that cannot be made again ends like a close,
// and the exchanges after it fail.
void Link::tcp_reconnect() {
  input_.clear();
  if (!socket_.is_open()) return;
  if (socket_.connect(tcp_address_, tcp_port_, settings_.connect_timeout_ms)) return;
  trace(format("Could not connect to server socket (Error %d)\n", socket_.last_error()));
  timers_.timer_thread_stop();
}

// Each receive waits up to `timeout_ms` and takes what has arrived, at most
// what the line may still hold; the whole read is bounded by `timeout_ms`
// too, checked whenever a receive did not bring the terminator.
int Link::tcp_read_raw(std::uint8_t* buffer, std::size_t maximum, std::size_t& count, std::uint8_t terminator,
                       std::uint32_t timeout_ms) {
  Stopwatch watch;
  stopwatch_start(watch);
  int result = 0;
  while (count < maximum) {
    if (input_.empty()) {
      std::uint16_t n = 0;
      const std::size_t want = std::min(maximum - count, input_.bytes.size());
      result = tcp_receive(n, input_.bytes.data(), static_cast<std::uint16_t>(want), std::uint64_t{timeout_ms} * 1000u);
      if (result == 0 && n == 0) result = SCALE_ERR_TCP_READ;
      if (result != 0) break;
      input_.received(n);
    }
    bool found = false;
    count += input_.take_line(buffer + count, maximum - count, terminator, found);
    if (found) break;
    if (stopwatch_elapsed(&watch) > timeout_ms) {
      result = SCALE_ERR_TCP_TIMEOUT;
      break;
    }
  }
  buffer[count] = 0;
  return result;
}

std::size_t Link::TcpInput::take(std::uint8_t* out, std::size_t size) {
  const std::size_t n = std::min(size, end - begin);
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(begin), n, out);
  begin += n;
  return n;
}

std::size_t Link::TcpInput::take_line(std::uint8_t* out, std::size_t size, std::uint8_t terminator, bool& found) {
  const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(begin);
  const auto last = first + static_cast<std::ptrdiff_t>(std::min(size, end - begin));
  const auto stop = std::find(first, last, terminator);
  found = stop != last;
  return take(out, static_cast<std::size_t>(stop - first) + (found ? 1 : 0));
}

// ---- traces ----

void Link::trace(const std::string& line) const {
  if (settings_.trace_line) settings_.trace_line(line);
}

void Link::trace_read_timeout(int which) const {
  namespace fs = std::filesystem;
  const std::string& name = settings_.read_trace_file;
  std::error_code ec;
  if (fs::file_size(name, ec) >= settings_.read_trace_limit && !ec) fs::rename(name, name + ".1", ec);
  std::FILE* file = plat::open_own_file(name, true);
  if (!file) return;
  char line[128];  // the stream's buffer: one line, written at the close
  std::setvbuf(file, line, _IOFBF, sizeof line);
  plat::LocalTime now = plat::local_time_now();
  std::fprintf(file, "Read timeout %d, WaitTime = %i, System time = %02d:%02d:%02d\n", which,
               static_cast<int>(kReadByteMs), now.hour, now.minute, now.second);
  std::fclose(file);
}

}  // namespace commlib
