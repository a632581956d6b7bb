#pragma once
// The library's serial-port library: up to 36 ports addressed by index
// (index n is "COM" n+1), each with a receive and a transmit ring, a writer
// thread (from port_open) and an event thread (from port_set_line) that
// hands line events to the port's callback. While no callback is installed
// received bytes wait in the device, where the reads take them.
//
// Every entry ignores an index above 35 and, except port_open, a port that
// is not open: it does nothing and returns false or 0. The library never
// traces and reports success only through port_is_open, port_read and the
// counts its entries return.
//
// Threads: the callback runs on the port's event thread (EV_RXCHAR) or its
// writer thread (EV_TXEMPTY), never two at once. It may call the port's
// reads, pending count and purge, but must not close the port.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/serial.h"

namespace commlib {

// Line events handed to a port's callback.
inline constexpr std::uint32_t EV_RXCHAR = 0x0001;
inline constexpr std::uint32_t EV_TXEMPTY = 0x0004;

// Line-status flags (port_line_errors reports them without 0x01 and 0x20).
inline constexpr std::uint8_t kLineDataReceived = 0x01;
inline constexpr std::uint8_t kLineTransmitEmpty = 0x20;

using port_event_callback = std::function<void(std::uint8_t index, std::uint32_t events)>;

class SerialPorts {
 public:
  static constexpr int kPorts = 36;
  static constexpr std::size_t kReceiveRing = 8192;
  static constexpr std::size_t kTransmitRing = 4096;

  SerialPorts();
  SerialPorts(const SerialPorts&) = delete;
  SerialPorts& operator=(const SerialPorts&) = delete;
  // Closes every open port.
  ~SerialPorts();

  // Opens the port exclusively and starts its writer thread. A port that is
  // open already stays as it is; a missing or busy device leaves it closed.
  void port_open(std::uint8_t index);
  bool port_is_open(std::uint8_t index) const;
  // Line settings (parity letter E, O, M, S in either case, anything else
  // none; stop bits 2 or one), raises DTR and RTS, starts the event thread.
  // `flow` is always 0 in this system.
  void port_set_line(std::uint8_t index, std::uint32_t baud, std::uint8_t data_bits, std::uint8_t stop_bits,
                     char parity, std::uint8_t flow);
  // Stores the callback and returns the previous one (none when not open).
  port_event_callback port_set_event_callback(std::uint8_t index, port_event_callback callback);
  // Takes one received byte; false when there is none.
  bool port_read(std::uint8_t index, std::uint8_t& byte);
  // Takes up to `size` bytes that the receive ring holds, without asking the
  // device for more (the event thread has just moved what it had); the count.
  std::size_t port_take(std::uint8_t index, std::uint8_t* buffer, std::size_t size);
  // Direction 0: bytes received and not yet read (they move into the ring);
  // direction 1: bytes not yet sent.
  std::uint32_t port_pending(std::uint8_t index, int direction);
  // Copies what fits into the transmit ring and wakes the writer.
  void port_write(std::uint8_t index, const std::uint8_t* data, std::uint16_t length, std::uint16_t& accepted);
  // Discards pending data of a direction (0 receive, 1 transmit).
  void port_purge(std::uint8_t index, int direction);
  void port_break_on(std::uint8_t index);
  void port_break_off(std::uint8_t index);
  // The line-status flags without 0x01 and 0x20; clears them.
  std::uint8_t port_line_errors(std::uint8_t index);
  // Waits up to `timeout_ms` for one received byte; a wait that gets none
  // ends at its deadline.
  bool port_read_timed(std::uint8_t index, std::uint8_t& byte, std::uint32_t timeout_ms);
  // Stops and joins both threads, restores the device's settings, closes it
  // and frees the rings; the callback is gone afterwards.
  void port_close(std::uint8_t index);

  // The line settings last written by port_set_line (baud 0 when none).
  plat::SerialLine port_line(std::uint8_t index) const;

  // Waits up to `timeout_ms` until the transmit ring has room; false when it
  // stays full or the port is not open.
  bool port_wait_room(std::uint8_t index, std::uint32_t timeout_ms);

  struct Port;

 private:
  Port* port(std::uint8_t index) const;

  mutable std::mutex library_lock_;
  std::array<std::unique_ptr<Port>, kPorts> ports_;
};

}  // namespace commlib
