#pragma once
// The telegram engine on the library's transport: over a serial line the
// engine's own serial link (attempts, receive state machine) writes through
// the transport's port and gets every received byte from its hook; over TCP
// the transport exchanges the frames itself.
#include "commlib/link.h"
#include "commlib/qtav/link.h"

namespace qtav {

// The transport's serial port as the byte line of a serial link.
class TransportByteLine final : public ByteLine {
 public:
  explicit TransportByteLine(commlib::Link& link) : link_(link) {}
  bool write(std::span<const std::uint8_t> bytes) override;
  void set_baud(int baud) override;
  void send_break(std::uint32_t ms) override;

 private:
  commlib::Link& link_;
};

class TransportTelegramLink final : public TelegramLink {
 public:
  // Installs the serial link as the transport's receive hook and serial transact.
  TransportTelegramLink(commlib::Link& link, SerialTelegramLink& serial);
  ~TransportTelegramLink() override;

  int exchange(std::span<const std::uint8_t> frame, std::span<std::uint8_t> reply, std::uint32_t timeout_ms,
               int attempts) override;
  bool is_serial() const override { return link_.link_is_serial() != 0; }
  void set_baud(int baud) override;
  int baud() const override { return static_cast<int>(link_.link_get_baud()); }
  void send_break() override { link_.link_break(); }
  void wake() override { serial_.wake(); }

 private:
  commlib::Link& link_;
  SerialTelegramLink& serial_;
};

}  // namespace qtav
