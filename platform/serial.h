#pragma once
// Serial devices on raw termios.
//
// A device is opened exclusively (TIOCEXCL and an flock), so a second open of
// a port in use fails even for a privileged process. Opening saves the line
// settings and switches the line to raw mode; closing restores the saved
// settings. Reads and writes never block: waiting is done with wait_*(),
// which a Waker can interrupt from another thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// The device of serial port "COMn" (n >= 1): <ports_dir>/COMn when that link
// exists, else /dev/ttyS<n-1>; none ("") when the link's creator has ended,
// so the port reads as missing.
std::string serial_device_path(unsigned com_number);

// Makes serial port `com_name` ("COM4") of the stand-in machine stand for
// `device`: the link <ports_dir>/<com_name> and, beside it, the record of
// its creator ("<com_name>.owner": the calling process's pid and start
// time). A port is only as alive as its creator: once that process has
// ended, a terminal that another process gets under the same name is not
// taken for it. False (errno set) when the link could not be made.
bool link_serial_port(const std::string& com_name, const std::string& device);
// Removes the port when it still stands for `device` (a later creator's
// link stays).
void unlink_serial_port(const std::string& com_name, const std::string& device);

// Whether the serial device at `path` could be opened now, without keeping it
// or touching its settings: Missing when there is no such terminal device (or
// no right to open it), InUse when another holder has it open as
// SerialDevice does (its exclusive mode or its flock).
enum class SerialProbe { Available, Missing, InUse };
SerialProbe probe_serial_device(const std::string& path);

// Line settings. Parity letters in either case: 'E' even, 'O' odd, 'M' mark,
// 'S' space, any other none. Stop bits: 2 gives two (1.5 on the wire with 5
// data bits), any other value one.
struct SerialLine {
  std::uint32_t baud = 9600;
  std::uint8_t data_bits = 8;
  std::uint8_t stop_bits = 1;
  char parity = 'N';
};

// The terminal control flags (termios c_cflag bits for size, parity and
// stop bits) that set_line() writes for `line`. Linux pseudo-terminals force
// 8 data bits without parity whatever is written, so tests check the size
// and parity mapping here and the speed and stop bits on the far end.
std::uint32_t serial_control_flags(const SerialLine& line);

// Wakes a thread that waits in SerialDevice::wait_readable/wait_writable.
// A wake is kept until clear() (level-triggered).
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();
  void wake();
  void clear();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class SerialDevice {
 public:
  // Outcome of a wait or of a read/write that moved nothing.
  enum class Wait { Ready, Timeout, Woken, HungUp };

  SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;
  ~SerialDevice();

  // Opens `path` exclusively, saves its settings and sets raw mode
  // (8N1 at the current speed, no flow control, parity checking on input).
  // False when it is missing, not a terminal or in use.
  bool open(const std::string& path);
  // Restores the saved settings and closes; nothing when not open.
  void close();
  bool is_open() const { return fd_ >= 0; }

  // False for a speed the line cannot take or data bits outside 5..8; the
  // line keeps its settings then.
  bool set_line(const SerialLine& line);
  bool get_line(SerialLine& line) const;

  // Bytes moved (>= 0), or -1 when nothing can move now (would block), or
  // -2 when the line is gone (hang-up or I/O error).
  long read(void* buffer, std::size_t size);
  long write(const void* data, std::size_t size);

  // Bytes the driver holds in its receive / transmit queue.
  std::size_t input_pending() const;
  std::size_t output_pending() const;
  void purge_input();
  void purge_output();

  Wait wait_readable(std::uint32_t timeout_ms, const Waker& waker) const;
  Wait wait_writable(std::uint32_t timeout_ms, const Waker& waker) const;

  // Control lines and break; devices without them (pseudo-terminals)
  // ignore the request.
  void set_dtr(bool on);
  void set_rts(bool on);
  void set_break(bool on);

 private:
  Wait wait_for(short events, std::uint32_t timeout_ms, const Waker& waker) const;

  int fd_ = -1;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace plat
