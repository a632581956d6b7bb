#include "commlib/serial_port.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/serial.h"
#include "platform/thread.h"

namespace commlib {

namespace {

// Bytes are taken at `read` and put at `write`, both wrapping at the size;
// an empty ring restarts at 0.
struct Ring {
  std::vector<std::uint8_t> data;
  std::size_t read = 0;
  std::size_t write = 0;
  std::size_t count = 0;
  std::mutex lock;

  std::size_t size() const { return data.size(); }
  void clear() { read = write = count = 0; }
  // Contiguous free bytes at the write index.
  std::size_t free_run() const {
    if (count == size()) return 0;
    return write >= read ? size() - write : read - write;
  }
  void put_done(std::size_t n) {
    write = (write + n) % size();
    count += n;
  }
  void take_done(std::size_t n) {
    read = (read + n) % size();
    count -= n;
    if (count == 0) clear();
  }
};

constexpr std::uint32_t kIdlePollMs = 1000;
constexpr std::uint32_t kRetryPauseMs = 100;

}  // namespace

struct SerialPorts::Port {
  std::uint8_t index = 0;
  plat::SerialDevice device;
  Ring rx, tx;
  std::mutex lock;  // line-status flags
  std::uint8_t line_status = 0;
  std::atomic<std::uint32_t> baud{0};
  plat::SerialLine line{0, 0, 0, 'N'};  // as last written (caller's thread only)
  std::recursive_mutex callback_lock;
  port_event_callback callback;
  std::atomic<bool> dtr{false};
  std::atomic<bool> hung_up{false};
  std::atomic<bool> stopping{false};
  // A callback is installed: the event thread moves received bytes into the
  // ring and hands them over. Without one they wait in the device for reads.
  std::atomic<bool> handing_over{false};
  std::uint64_t tx_generation = 0;  // bumped by a transmit purge (under tx.lock)
  plat::Waker waker;                // interrupts the threads' device waits
  plat::Event stop{plat::Event::Reset::Manual};
  plat::Event data{plat::Event::Reset::Auto};
  plat::Event received{plat::Event::Reset::Auto};
  plat::Event room{plat::Event::Reset::Auto};
  plat::Event callback_changed{plat::Event::Reset::Auto};
  plat::Thread event_thread, writer_thread;
  std::vector<std::uint8_t> chunk;  // the writer's copy of what it sends

  void notify(std::uint32_t events) {
    std::lock_guard guard(callback_lock);
    if (callback && events) callback(index, events);
  }
  void flag(std::uint8_t bits) {
    std::lock_guard guard(lock);
    line_status |= bits;
  }

  // Moves what the device holds into the receive ring. Bytes moved. The
  // receive event is set after the ring's lock is let go, so the woken
  // reader finds it free.
  std::size_t pull() {
    std::size_t moved = 0;
    {
      std::lock_guard guard(rx.lock);
      for (;;) {
        if (rx.count == 0) rx.clear();
        std::size_t run = rx.free_run();
        if (run == 0) break;
        long n = device.read(rx.data.data() + rx.write, run);
        if (n == -2) hung_up = true;
        if (n <= 0) break;
        rx.put_done(static_cast<std::size_t>(n));
        moved += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < run) break;  // the device had no more: no read to learn that
      }
    }
    if (moved) received.set();
    return moved;
  }

  bool take(std::uint8_t& byte) { return take(&byte, 1) == 1; }

  // Takes up to `size` bytes from the receive ring; the count taken.
  std::size_t take(std::uint8_t* out, std::size_t size) {
    std::lock_guard guard(rx.lock);
    std::size_t taken = 0;
    while (taken < size && rx.count > 0) {
      const std::size_t run = std::min({size - taken, rx.count, rx.size() - rx.read});
      std::copy_n(rx.data.begin() + static_cast<std::ptrdiff_t>(rx.read), run, out + taken);
      rx.take_done(run);
      taken += run;
    }
    return taken;
  }

  void raise_dtr() {
    if (!dtr.exchange(true)) device.set_dtr(true);
  }

  void event_loop();
  void writer_loop();
  bool send_chunk();
  void sent(std::size_t written, std::uint64_t generation);
  void stop_threads();
};

// Waits for received bytes and hands EV_RXCHAR to the callback. After a
// hang-up it only waits for the stop request, so a dead line costs nothing.
void SerialPorts::Port::event_loop() {
  while (!stopping) {
    if (hung_up) {
      stop.wait();
      continue;
    }
    if (!handing_over) {
      plat::Event::wait_any({&stop, &callback_changed});
      continue;
    }
    bool ring_full;
    {
      std::lock_guard guard(rx.lock);
      ring_full = rx.count == rx.size();
    }
    if (ring_full) {
      stop.wait(20);
      continue;
    }
    auto state = device.wait_readable(kIdlePollMs, waker);
    if (state == plat::SerialDevice::Wait::HungUp) hung_up = true;
    if (state != plat::SerialDevice::Wait::Ready && state != plat::SerialDevice::Wait::HungUp) continue;
    if (pull() > 0) {
      flag(kLineDataReceived);
      notify(EV_RXCHAR);
    } else {
      stop.wait(10);  // readable yet nothing to read: do not spin on it
    }
  }
}

// Writes one chunk of about a fifth of a second of line time. False when
// there was nothing to send.
bool SerialPorts::Port::send_chunk() {
  std::uint64_t generation;
  {
    std::lock_guard guard(tx.lock);
    std::size_t n = std::max<std::size_t>(10, baud / 50);
    n = std::min({n, tx.count, tx.size() - tx.read});
    if (n == 0) return false;
    chunk.assign(tx.data.begin() + static_cast<long>(tx.read), tx.data.begin() + static_cast<long>(tx.read + n));
    generation = tx_generation;
  }
  raise_dtr();
  long written = device.write(chunk.data(), chunk.size());
  if (written > 0) {
    sent(static_cast<std::size_t>(written), generation);
    return true;
  }
  bool gone = written == -2 || device.wait_writable(kRetryPauseMs, waker) == plat::SerialDevice::Wait::HungUp;
  if (gone) stop.wait(kRetryPauseMs);  // retry slowly until purged or closed
  return true;
}

// Drops what went out from the ring (unless a purge emptied it meanwhile).
void SerialPorts::Port::sent(std::size_t written, std::uint64_t generation) {
  bool empty = false;
  {
    std::lock_guard guard(tx.lock);
    if (generation == tx_generation) tx.take_done(written);
    empty = tx.count == 0;
  }
  room.set();
  if (empty) {
    flag(kLineTransmitEmpty);
    notify(EV_TXEMPTY);
  }
}

void SerialPorts::Port::writer_loop() {
  while (!stopping) {
    if (!send_chunk()) data.wait(kIdlePollMs);
  }
}

void SerialPorts::Port::stop_threads() {
  stopping = true;
  stop.set();
  data.set();
  waker.wake();
  event_thread.join();
  writer_thread.join();
}

// ---- SerialPorts ----

SerialPorts::SerialPorts() = default;

SerialPorts::~SerialPorts() {
  for (int i = 0; i < kPorts; ++i) port_close(static_cast<std::uint8_t>(i));
}

SerialPorts::Port* SerialPorts::port(std::uint8_t index) const {
  return index < kPorts ? ports_[index].get() : nullptr;
}

void SerialPorts::port_open(std::uint8_t index) {
  std::lock_guard guard(library_lock_);
  if (index >= kPorts || ports_[index]) return;
  auto p = std::make_unique<Port>();
  p->index = index;
  if (!p->device.open(plat::serial_device_path(index + 1u))) return;
  p->device.purge_input();
  p->device.purge_output();
  p->rx.data.resize(kReceiveRing);
  p->tx.data.resize(kTransmitRing);
  plat::SerialLine line;
  if (p->device.get_line(line)) p->baud = line.baud;
  Port* raw = p.get();
  p->writer_thread.start([raw] { raw->writer_loop(); });
  ports_[index] = std::move(p);
}

bool SerialPorts::port_is_open(std::uint8_t index) const { return port(index) != nullptr; }

void SerialPorts::port_set_line(std::uint8_t index, std::uint32_t baud, std::uint8_t data_bits,
                                std::uint8_t stop_bits, char parity, std::uint8_t /*flow*/) {
  Port* p = port(index);
  if (!p) return;
  plat::SerialLine line{baud, data_bits, stop_bits, parity};
  if (p->device.set_line(line)) {
    p->baud = baud;
    p->line = line;
  }
  p->dtr = true;
  p->device.set_dtr(true);
  p->device.set_rts(true);
  {
    std::lock_guard guard(p->lock);
    p->line_status = 0;
  }
  if (!p->event_thread.running()) p->event_thread.start([p] { p->event_loop(); });
}

port_event_callback SerialPorts::port_set_event_callback(std::uint8_t index, port_event_callback callback) {
  Port* p = port(index);
  if (!p) return nullptr;
  std::lock_guard guard(p->callback_lock);
  std::swap(p->callback, callback);
  p->handing_over = p->callback != nullptr;
  p->callback_changed.set();
  return callback;
}

bool SerialPorts::port_read(std::uint8_t index, std::uint8_t& byte) {
  Port* p = port(index);
  if (!p) return false;
  if (p->take(byte)) return true;
  p->pull();
  return p->take(byte);
}

std::uint32_t SerialPorts::port_pending(std::uint8_t index, int direction) {
  Port* p = port(index);
  if (!p) return 0;
  if (direction == 1) {
    std::lock_guard guard(p->tx.lock);
    return static_cast<std::uint32_t>(p->device.output_pending() + p->tx.count);
  }
  std::size_t in_driver = p->device.input_pending();
  std::size_t in_ring;
  {
    std::lock_guard guard(p->rx.lock);
    in_ring = p->rx.count;
  }
  if (in_driver > 0) p->pull();
  return static_cast<std::uint32_t>(in_driver + in_ring);
}

void SerialPorts::port_write(std::uint8_t index, const std::uint8_t* data, std::uint16_t length,
                             std::uint16_t& accepted) {
  accepted = 0;
  Port* p = port(index);
  if (!p || !data) return;
  p->raise_dtr();
  {
    std::lock_guard guard(p->tx.lock);
    std::size_t n = std::min<std::size_t>(length, p->tx.size() - p->tx.count);
    for (std::size_t i = 0; i < n; ++i) {
      p->tx.data[p->tx.write] = data[i];
      p->tx.put_done(1);
    }
    accepted = static_cast<std::uint16_t>(n);
  }
  p->data.set();
}

void SerialPorts::port_purge(std::uint8_t index, int direction) {
  Port* p = port(index);
  if (!p) return;
  if (direction == 0) {
    std::lock_guard guard(p->rx.lock);
    p->device.purge_input();
    p->rx.clear();
    return;
  }
  {
    std::lock_guard guard(p->tx.lock);
    p->tx.clear();
    ++p->tx_generation;
    p->device.purge_output();
  }
  p->room.set();
}

void SerialPorts::port_break_on(std::uint8_t index) {
  if (Port* p = port(index)) p->device.set_break(true);
}

void SerialPorts::port_break_off(std::uint8_t index) {
  if (Port* p = port(index)) p->device.set_break(false);
}

std::uint8_t SerialPorts::port_line_errors(std::uint8_t index) {
  Port* p = port(index);
  if (!p) return 0;
  std::lock_guard guard(p->lock);
  std::uint8_t flags = p->line_status;
  p->line_status = 0;
  return flags & static_cast<std::uint8_t>(~(kLineDataReceived | kLineTransmitEmpty));
}

// With a callback the event thread moves received bytes into the ring and
// sets the receive event: the wait takes from the ring and sleeps on that
// event. Without one the wait reads the device and sleeps on it. Either way
// it wakes only for bytes and ends at its deadline; a hung-up line just
// sleeps until then.
bool SerialPorts::port_read_timed(std::uint8_t index, std::uint8_t& byte, std::uint32_t timeout_ms) {
  Port* p = port(index);
  if (!p) return false;
  const std::uint32_t start = plat::tick_ms();
  for (;;) {
    const bool handing_over = p->handing_over;
    if (handing_over ? p->take(byte) : port_read(index, byte)) return true;
    const std::uint32_t spent = plat::elapsed_ms(start, plat::tick_ms());
    if (spent >= timeout_ms) return false;
    const std::uint32_t wait = timeout_ms - spent;
    if (handing_over || p->hung_up) p->received.wait(wait);
    else if (p->device.wait_readable(wait, p->waker) == plat::SerialDevice::Wait::HungUp) p->hung_up = true;
  }
}

std::size_t SerialPorts::port_take(std::uint8_t index, std::uint8_t* buffer, std::size_t size) {
  Port* p = port(index);
  return p && buffer ? p->take(buffer, size) : 0;
}

void SerialPorts::port_close(std::uint8_t index) {
  std::lock_guard guard(library_lock_);
  if (index >= kPorts || !ports_[index]) return;
  Port* p = ports_[index].get();
  p->stop_threads();
  p->device.set_break(false);
  p->device.close();
  ports_[index].reset();
}

plat::SerialLine SerialPorts::port_line(std::uint8_t index) const {
  Port* p = port(index);
  return p ? p->line : plat::SerialLine{0, 0, 0, 'N'};
}

bool SerialPorts::port_wait_room(std::uint8_t index, std::uint32_t timeout_ms) {
  Port* p = port(index);
  if (!p) return false;
  std::uint32_t start = plat::tick_ms();
  for (;;) {
    {
      std::lock_guard guard(p->tx.lock);
      if (p->tx.count < p->tx.size()) return true;
    }
    std::uint32_t spent = plat::elapsed_ms(start, plat::tick_ms());
    if (spent >= timeout_ms || p->hung_up) return false;
    p->room.wait(std::min<std::uint32_t>(timeout_ms - spent, 50));
  }
}

}  // namespace commlib
