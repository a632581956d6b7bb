#include "commlib/kept_reply.h"

#include <algorithm>
#include <cstring>

namespace commlib {

void KeptReply::clear() {
  std::memset(bytes_, 0, sizeof bytes_);
  length_ = 0;
}

void KeptReply::set(std::string_view text) {
  length_ = 0;
  append(text);
}

int KeptReply::append(std::string_view text) {
  int n = std::min(static_cast<int>(text.size()), room());
  if (n > 0) std::memcpy(bytes_ + length_, text.data(), static_cast<std::size_t>(n));
  length_ += n;
  return length_;
}

int KeptReply::append_char(char c) { return append(std::string_view(&c, 1)); }

void KeptReply::truncate(int length) {
  if (length >= 0 && length < length_) length_ = length;
}

}  // namespace commlib
