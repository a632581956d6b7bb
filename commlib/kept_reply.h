#pragma once
// The kept reply: the reply of the last command of a library instance.
//
// Large enough for the longest reply any command builds (a raw telegram
// answered as 2 x 253 hexadecimal digits, a 254-character information line);
// every append is bounded, so nothing is ever written past it.
#include <cstddef>
#include <string_view>

namespace commlib {

class KeptReply {
 public:
  static constexpr int kCapacity = 1024;

  void clear();
  // Replaces the content (cut to the capacity).
  void set(std::string_view text);
  // Appends as much of `text` as fits; returns the new length.
  int append(std::string_view text);
  int append_char(char c);
  // Cuts the reply to `length` bytes (no-op when it is shorter).
  void truncate(int length);

  int length() const { return length_; }
  const char* data() const { return bytes_; }
  std::string_view view() const { return {bytes_, static_cast<std::size_t>(length_)}; }
  int room() const { return kCapacity - length_; }

 private:
  char bytes_[kCapacity] = {};
  int length_ = 0;
};

}  // namespace commlib
