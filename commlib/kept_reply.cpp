/*
 * Keeps the reply in a fixed buffer of kCapacity bytes behind a mutex. Each public method takes
 * the lock once, and append_locked, which expects it held, does the shared copy. Text that does
 * not fit is dropped silently, so the length never exceeds kCapacity.
 */
#include "commlib/kept_reply.h"

#include <algorithm>
#include <cstring>

namespace commlib {

int KeptReply::append_locked(std::string_view text) {
  int n = std::min(static_cast<int>(text.size()), kCapacity - length_);
  if (n > 0) std::memcpy(bytes_ + length_, text.data(), static_cast<std::size_t>(n));
  length_ += n;
  return length_;
}

void KeptReply::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // clear zeroes the whole buffer, while set only resets the length.
  std::memset(bytes_, 0, sizeof bytes_);
  length_ = 0;
}

void KeptReply::set(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  length_ = 0;
  append_locked(text);
}

int KeptReply::append(std::string_view text, std::string_view more) {
  std::lock_guard<std::mutex> lock(mutex_);
  append_locked(text);
  return append_locked(more);
}

int KeptReply::append_char(char c) { return append(std::string_view(&c, 1)); }

int KeptReply::append_text_field(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int from = append_locked(";");
  append_locked(text);
  while (length_ > from && bytes_[length_ - 1] == ' ') --length_;
  return length_;
}

int KeptReply::length() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return length_;
}

int KeptReply::room() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kCapacity - length_;
}

std::string KeptReply::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(bytes_, static_cast<std::size_t>(length_));
}

int KeptReply::copy_to(char* buffer, int size) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = std::min(length_, std::max(size, 0));
  if (n > 0) std::memcpy(buffer, bytes_, static_cast<std::size_t>(n));
  // Copies as much as fits even when the reply is too long, and adds no NUL. For a length of 10
  // and a size of 4, 4 bytes are copied and -4 is returned.
  return length_ <= size ? length_ : -size;
}

}  // namespace commlib
