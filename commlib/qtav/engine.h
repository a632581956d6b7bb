#pragma once
// The qTAV telegram engine of one library instance: settings, the central
// transaction, the raw telegram exchange and the batching of display
// telegrams. It exchanges frames through the attached link.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "commlib/qtav/fields.h"
#include "commlib/qtav/link.h"

namespace qtav {

inline constexpr std::uint32_t kDefaultReplyTimeoutMs = 450;
inline constexpr std::uint32_t kMaxReplyTimeoutMs = 1450;
inline constexpr std::uint32_t kBatchReplyTimeoutMs = 999;
inline constexpr std::size_t kBatchLimit = 253;
inline constexpr std::uint8_t kOperationCommand = 1;

class TelegramEngine {
 public:
  TelegramEngine() = default;
  TelegramEngine(const TelegramEngine&) = delete;
  TelegramEngine& operator=(const TelegramEngine&) = delete;

  // The link frames go through; none while the transport is closed.
  void attach(TelegramLink* link) { link_ = link; }
  TelegramLink* link() const { return link_.load(); }

  // Sends the command byte with the input fields and decodes the reply into
  // the outputs. No outputs with batching on: the payload is collected.
  int transact(std::uint8_t command, std::span<const InField> inputs, std::span<const OutField> outputs);
  int transact(std::uint8_t command, std::initializer_list<InField> inputs,
               std::initializer_list<OutField> outputs) {
    return transact(command, std::span<const InField>(inputs.begin(), inputs.size()),
                    std::span<const OutField>(outputs.begin(), outputs.size()));
  }
  // An operation telegram (command byte 1).
  int operation(std::initializer_list<InField> inputs, std::initializer_list<OutField> outputs) {
    return transact(kOperationCommand, inputs, outputs);
  }

  // Frames a payload and exchanges it; returns the link result.
  int telegram_exchange(std::span<std::uint8_t> reply, std::span<const std::uint8_t> payload);
  // Clears the reply and exchanges: 0, or 4096 plus the link result.
  int transact_recover(std::span<std::uint8_t> reply, std::span<const std::uint8_t> payload);

  // Mode 2 sends the collected telegrams; 0 or 1 records the request.
  // Returns the previous request.
  int batch_request(int mode);
  // Mode 2 sends; 1 turns batching on when requested; others turn it off.
  // Returns the previous on-state.
  int batch_flush(int mode);
  std::size_t batch_fill() const { return batch_.size(); }

  void set_address(int a) { address_ = a; }
  int address() const { return address_; }
  void set_sub_address(int s);
  int sub_address() const { return sub_address_; }
  void set_zero_bytes(int z);
  void set_speed(int baud) { speed_ = baud; }
  int speed() const { return speed_; }
  void set_attempts(int r);
  int attempts() const { return attempts_; }
  void set_reply_timeout(std::uint32_t ms);
  std::uint32_t reply_timeout() const { return reply_timeout_; }

  // The reply frame of the last transaction.
  const std::array<std::uint8_t, 256>& reply_buffer() const { return reply_; }
  int last_result() const { return last_result_; }

  // The abort flag of "XB": set from any thread, it makes the telegram in
  // flight and every following one fail until it is cleared.
  void request_abort();
  void clear_abort() { abort_ = false; }
  bool aborted() const { return abort_.load(); }
  const std::atomic<bool>& abort_flag() const { return abort_; }

 private:
  void flush_collected();
  bool collect(std::span<const std::uint8_t> payload);
  std::size_t frame_payload_room() const;

  std::atomic<TelegramLink*> link_{nullptr};
  int address_ = 0;
  int sub_address_ = 0;
  int zero_bytes_ = 0;
  int speed_ = 9600;
  int attempts_ = 3;
  std::uint32_t reply_timeout_ = kDefaultReplyTimeoutMs;

  std::array<std::uint8_t, 256> reply_{};
  int last_result_ = 0;
  std::vector<std::uint8_t> batch_;
  int batch_requested_ = 0;
  int batch_on_ = 0;
  std::atomic<bool> abort_{false};
};

}  // namespace qtav
