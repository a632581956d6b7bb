#pragma once
// The receive state machine of the serial link: fed one byte at a time, it
// collects a frame (L, the bytes after it, the checksum) and reports when a
// frame ends, intact or broken.
#include <array>
#include <cstdint>
#include <optional>

#include "commlib/qtav/frame.h"

namespace qtav {

// Telegram results of the link (0 = a reply frame arrived intact).
inline constexpr std::uint8_t kLinkFrameError = 0x08;
inline constexpr std::uint8_t kLinkTimeout = 0x10;
inline constexpr std::uint8_t kLinkChecksumError = 0x40;
inline constexpr std::uint8_t kLinkUnexpectedFirstByte = 0x80;

// A frame that ended: its link result and the bytes received.
struct ReceivedFrame {
  std::uint8_t result = 0;
  std::array<std::uint8_t, kFrameBufferSize> bytes{};
};

class FrameReceiver {
 public:
  enum State { AwaitLength = 0, FirstByte = 1, Bytes = 2, Checksum = 3, Discard = 4 };

  // Takes one byte; returns the frame when this byte ended one.
  std::optional<ReceivedFrame> feed(std::uint8_t byte);
  // The pause between two bytes of a frame was too long: a started frame
  // ends broken; a frame in progress is dropped.
  std::optional<ReceivedFrame> gap();
  // Forgets any frame in progress.
  void reset();

  State state() const { return state_; }
  // True while a frame is being received (a gap then breaks it).
  bool in_frame() const { return state_ != AwaitLength; }
  unsigned frames() const { return frames_; }

 private:
  std::optional<ReceivedFrame> finish();

  State state_ = AwaitLength;
  std::uint8_t flags_ = 0;
  bool started_ = false;
  std::uint8_t sum_ = 0;
  std::size_t fill_ = 0;
  int remaining_ = 0;
  unsigned frames_ = 0;
  std::array<std::uint8_t, kFrameBufferSize> buffer_{};
};

}  // namespace qtav
