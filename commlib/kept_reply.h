#pragma once
// The kept reply: the reply of the last command of a library instance.
//
// Large enough for the longest reply any command builds (a raw telegram
// answered as 2 x 253 hexadecimal digits, a 254-character information line);
// every operation is bounded, so nothing is ever written past it. Each
// operation holds a lock, because the abort command "XB" may overwrite the
// reply from a second thread while a command runs; the reply operations
// (commlib/reply.h) compose their piece first and hand it over in one
// operation.
#include <mutex>
#include <string>
#include <string_view>

namespace commlib {

class KeptReply {
 public:
  static constexpr int kCapacity = 1024;

  void clear();
  // Replaces the content (cut to the capacity).
  void set(std::string_view text);
  // Appends as much of `text`, then of `more`, as fits; returns the new length.
  int append(std::string_view text, std::string_view more = {});
  int append_char(char c);
  // Appends ';' and as much of `text` as fits, then removes the blanks at
  // the end back to that ';'; returns the new length.
  int append_text_field(std::string_view text);

  int length() const;
  int room() const;
  std::string text() const;
  // The reply without a copy; only while no other thread can write it.
  std::string_view view() const { return {bytes_, static_cast<std::size_t>(length_)}; }
  // The read-back: copies the reply and returns its length when it fits in
  // `size` bytes; otherwise copies `size` bytes and returns -size.
  int copy_to(char* buffer, int size) const;

 private:
  int append_locked(std::string_view text);

  mutable std::mutex mutex_;
  char bytes_[kCapacity] = {};
  int length_ = 0;
};

}  // namespace commlib
