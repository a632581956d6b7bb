/*
 * Turns received bytes into frames one byte at a time. feed walks from the length byte L through
 * the first byte and L-2 further bytes to the checksum, keeping an 8-bit running sum of L and each
 * later byte; finish packs the flags and buffer into a ReceivedFrame. The serial link calls reset
 * before each attempt, feed per byte, and gap after a long pause.
 */
#include "commlib/qtav/receiver.h"

namespace qtav {

std::optional<ReceivedFrame> FrameReceiver::feed(std::uint8_t byte) {
  switch (state_) {
    case AwaitLength:
      flags_ = 0;
      started_ = false;
      buffer_.fill(0);
      sum_ = byte;
      if (byte < 2 || byte == 255) {
        // A broken length byte ends the frame at once; the next byte is dropped.
        flags_ = kLinkFrameError;
        state_ = Discard;
        return finish();
      }
      buffer_[0] = byte;
      fill_ = 1;
      state_ = FirstByte;
      return std::nullopt;
    case FirstByte:
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      buffer_[fill_++] = byte;
      started_ = true;
      // For L = 6 the frame is L, the first byte, four more bytes and the checksum: L + 1 bytes,
      // the checksum at buffer_[L].
      remaining_ = buffer_[0] - 2;
      state_ = remaining_ == 0 ? Checksum : Bytes;
      return std::nullopt;
    case Bytes:
      sum_ = static_cast<std::uint8_t>(sum_ + byte);
      buffer_[fill_++] = byte;
      if (--remaining_ == 0) state_ = Checksum;
      return std::nullopt;
    case Checksum:
      buffer_[fill_++] = byte;
      state_ = AwaitLength;
      ++frames_;
      if (byte != sum_) flags_ |= kLinkChecksumError;
      return finish();
    case Discard:
      state_ = AwaitLength;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ReceivedFrame> FrameReceiver::gap() {
  if (state_ == AwaitLength) return std::nullopt;
  bool had_started = started_ && state_ != Discard;
  state_ = AwaitLength;
  flags_ |= kLinkFrameError;
  if (!had_started) return std::nullopt;
  return finish();
}

void FrameReceiver::reset() {
  state_ = AwaitLength;
  flags_ = 0;
  started_ = false;
}

std::optional<ReceivedFrame> FrameReceiver::finish() {
  ReceivedFrame frame;
  frame.result = flags_;
  // Only an otherwise intact frame is checked here: without bit 0x40 in its first byte it is
  // reported as unexpected.
  if (frame.result == 0 && !(buffer_[1] & 0x40)) frame.result = kLinkUnexpectedFirstByte;
  frame.bytes = buffer_;
  started_ = false;
  return frame;
}

}  // namespace qtav
