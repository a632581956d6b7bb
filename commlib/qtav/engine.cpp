/*
 * Turns a command byte and its input fields into a payload, then either collects it into a batch
 * or sends it at once: it flushes any batch, frames and exchanges the payload through the attached
 * link, and decodes the reply. A payload is collected only while batching is on and it expects no
 * outputs. Batching turns on only through batch_request(1) followed by batch_flush(1). The atomic
 * abort flag and link pointer let another thread stop a telegram in flight, and request_abort
 * wakes the link.
 */
#include "commlib/qtav/engine.h"

#include <algorithm>

#include "commlib/qtav/frame.h"

namespace qtav {

namespace {

// Identifiers that never get the automatic sub-address 1.
bool keeps_main_address(std::uint8_t id) { return id == 0 || id == 1 || id == 2 || id == 90 || id == 92; }

}  // namespace

void TelegramEngine::set_sub_address(int s) {
  if (s >= 0 && s <= 15) sub_address_ = s;
}

void TelegramEngine::set_zero_bytes(int z) { zero_bytes_ = std::clamp(z, 0, 4); }

void TelegramEngine::set_attempts(int r) { attempts_ = std::clamp(r, 0, 15); }

void TelegramEngine::set_reply_timeout(std::uint32_t ms) { reply_timeout_ = std::min(ms, kMaxReplyTimeoutMs); }

void TelegramEngine::request_abort() {
  abort_ = true;
  if (TelegramLink* link = link_.load()) link->wake();
}

int TelegramEngine::telegram_exchange(std::span<std::uint8_t> reply, std::span<const std::uint8_t> payload) {
  FrameAddress where{address_, sub_address_, zero_bytes_};
  // With a main address set and no sub-address, a payload whose second byte is a one-byte
  // identifier field (0x09) goes to sub-address 1. For example, address 3 and payload {1, 0x09, 5}
  // give sub-address 1, while identifier 2 keeps sub-address 0.
  if (address_ != 0 && sub_address_ == 0 && payload.size() >= 3 && payload[1] == 0x09 &&
      !keeps_main_address(payload[2]))
    where.sub_address = 1;
  std::array<std::uint8_t, kMaxBuiltFrame> frame;
  const std::size_t size = frame_write(payload, where, frame);
  // A frame that failed to build or is too long for the wire is refused before the link is
  // touched.
  if (size == 0 || size > kMaxWireFrame) return kLinkFrameError;
  TelegramLink* link = link_.load();
  // With no link attached or an abort pending, nothing is sent.
  if (!link || aborted()) return kLinkTimeout;
  int result = link->exchange(std::span(frame).first(size), reply, reply_timeout_, attempts_);
  // A telegram the abort ended fails as a time-out on every link.
  return result != 0 && aborted() ? kLinkTimeout : result;
}

int TelegramEngine::transact_recover(std::span<std::uint8_t> reply, std::span<const std::uint8_t> payload) {
  // Zeroing the reply keeps bytes from an earlier telegram from being decoded as this one's.
  std::fill(reply.begin(), reply.end(), 0);
  int link_result = telegram_exchange(reply, payload);
  // For example, link result 3 gives 4099.
  return link_result == 0 ? kOk : kLinkBase + link_result;
}

void TelegramEngine::flush_collected() {
  if (batch_.empty()) return;
  // Batched telegrams use their own reply timeout, and the caller's value is restored afterwards.
  // The reply and the result are not kept.
  std::uint32_t kept = reply_timeout_;
  reply_timeout_ = kBatchReplyTimeoutMs;
  std::array<std::uint8_t, 256> scratch{};
  transact_recover(scratch, batch_);
  reply_timeout_ = kept;
  batch_.clear();
}

// The longest payload whose frame fits the wire: L and the sum, the address
// and a sub-address byte (given or added by the exchange), the zero bytes.
std::size_t TelegramEngine::frame_payload_room() const {
  // The base overhead is 2 bytes plus the zero bytes, and an address adds 2. For example, 2 zero
  // bytes with an address give 6 bytes, so the room is kMaxWireFrame - 6.
  std::size_t overhead = 2 + static_cast<std::size_t>(zero_bytes_);
  if (address_byte(address_)) overhead += 2;
  else if (sub_address_byte(sub_address_)) overhead += 1;
  return kMaxWireFrame - overhead;
}

bool TelegramEngine::collect(std::span<const std::uint8_t> payload) {
  // Appended payloads lose their command byte, hence the -1. The batch is sent first when the
  // merged size would reach kBatchLimit, overflow the frame, or mix command bytes.
  const std::size_t merged = batch_.size() + payload.size() - 1;
  if (!batch_.empty() && (merged >= kBatchLimit || merged > frame_payload_room() || payload[0] != batch_[0]))
    flush_collected();
  if (batch_.empty()) batch_.assign(payload.begin(), payload.end());
  else batch_.insert(batch_.end(), payload.begin() + 1, payload.end());
  return true;
}

int TelegramEngine::transact(std::uint8_t command, std::span<const InField> inputs,
                             std::span<const OutField> outputs) {
  last_result_ = kOk;
  Payload payload(command);
  for (const InField& field : inputs) field_encode(payload, field);
  // The fields are encoded, but a command with bit 0x20 set (for example 0x21) is never sent and
  // gives 101.
  if (command & 0x20) return last_result_ = kNotSent;
  // A collected payload reports success at once, because its reply arrives only when the batch is
  // sent.
  if (batch_on_ && outputs.empty()) {
    collect(payload.bytes());
    return kOk;
  }
  // Sending the batch first keeps the collected telegrams ahead of this one on the wire.
  flush_collected();
  int result = transact_recover(reply_, payload.bytes());
  if (result == kOk) result = decode_reply(command, reply_, outputs);
  last_result_ = result;
  return result;
}

int TelegramEngine::batch_request(int mode) {
  int previous = batch_requested_;
  // Mode 2 sends the batch without changing the request. Other modes are ignored.
  if (mode == 2) batch_flush(2);
  else if (mode == 0 || mode == 1) batch_requested_ = mode;
  return previous;
}

int TelegramEngine::batch_flush(int mode) {
  int previous = batch_on_;
  if (mode == 2) flush_collected();
  else if (mode == 1) {
    // Mode 1 has no effect unless batch_request(1) came first.
    if (batch_requested_) batch_on_ = 1;
  }
  else batch_on_ = 0;
  return previous;
}

}  // namespace qtav
