#include "commlib/qtav/transport_link.h"

#include <algorithm>

namespace qtav {

bool TransportByteLine::write(std::span<const std::uint8_t> bytes) {
  long n = link_.serial_write_all(link_.serial_port_index(), bytes.data(), bytes.size());
  return n == static_cast<long>(bytes.size());
}

void TransportByteLine::set_baud(int baud) { link_.link_set_baud(static_cast<std::uint32_t>(baud)); }

void TransportByteLine::send_break(std::uint32_t ms) { link_.serial_break_pulse(ms); }

TransportTelegramLink::TransportTelegramLink(commlib::Link& link, SerialTelegramLink& serial)
    : link_(link), serial_(serial) {
  link_.set_receive_hook([this](std::uint8_t byte) { serial_.on_received({&byte, 1}); });
}

TransportTelegramLink::~TransportTelegramLink() { link_.set_receive_hook(nullptr); }

// Over TCP a telegram has one attempt; its reply must be complete within the
// time the attempts would take on a serial line. A reply that did not come in
// time may still come: the next telegram goes out on a new connection.
int TransportTelegramLink::exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply,
                                    std::uint32_t timeout_ms, int attempts) {
  if (is_serial()) return serial_.exchange(frame, reply, timeout_ms, attempts);
  link_.link_settle(timeout_ms);
  const std::uint32_t limit_ms = timeout_ms * static_cast<std::uint32_t>(std::max(attempts, 1));
  int result = link_.link_transact(reply.data(), reply.size(), frame.data(), frame.size(), timeout_ms, limit_ms);
  if (result == commlib::SCALE_ERR_TCP_TIMEOUT) link_.link_mark_unsettled();
  return result;
}

void TransportTelegramLink::set_baud(int baud) {
  if (is_serial()) serial_.set_baud(baud);
}

}  // namespace qtav
