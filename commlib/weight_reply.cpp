/*
 * Builds a weight reply in the fixed WeightText buffer: the optional prefix, a state letter and
 * ';' for ids 30 to 33, the value formatted by number_to_text from the record's decimals, blanking
 * and sign, ';' and the trimmed unit name. format_weight_reply copies that text into a
 * std::string.
 */
#include "commlib/weight_reply.h"

#include <algorithm>
#include <array>

#include "commlib/number_format.h"

namespace commlib {

namespace {
// 11 characters and the terminator.
constexpr int kValueWidth = 12;
}  // namespace

bool weight_reply_has_state(int id) { return id >= 30 && id <= 33; }

// Later checks overwrite earlier ones, so overload beats underload and both beat 'N'. Example: an
// unstable record of kind 0 at level 0 with the underload bit gives 'L'.
char weight_state_letter(const WeightRecord& weight, const StatusRecord& status, int level) {
  char letter = weight.stable() ? 'S' : 'D';
  if (weight.kind() == 0 && level == 0) letter = 'N';
  if (status.underload()) letter = 'L';
  if (status.overload()) letter = 'H';
  return letter;
}

// The hidden bit wins over both sign bits, and minus wins over plus; with no bit set the sign is a
// blank.
char weight_sign(const WeightRecord& weight) {
  if (weight.sign_hidden()) return ' ';
  if (weight.sign_minus()) return '-';
  if (weight.sign_plus()) return '+';
  return ' ';
}

void WeightText::append(std::string_view text) {
  // Clamps to the space left in the 24 characters, so overflowing text is cut off without notice.
  const std::size_t n = std::min(text.size(), chars_.size() - size_);
  std::copy_n(text.begin(), n, chars_.begin() + static_cast<std::ptrdiff_t>(size_));
  size_ += n;
}

WeightText weight_reply_text(const WeightRecord& weight, const StatusRecord& status, int id, int level,
                             std::string_view prefix) {
  WeightText text;
  text.append(prefix);
  if (weight_reply_has_state(id)) {
    const char state[] = {weight_state_letter(weight, status, level), ';'};
    text.append(std::string_view(state, sizeof state));
  }
  // The buffer is zeroed and holds 11 characters plus the terminator; appending value.data() stops
  // at the first NUL.
  std::array<char, kValueWidth> value{};
  number_to_text(value.data(), kValueWidth, weight.value(), true, true, weight.decimals(), weight.blanking(),
                 weight_sign(weight));
  text.append(value.data());
  text.append(";");
  text.append(unit_name(weight.unit_index()));
  return text;
}

std::string format_weight_reply(const WeightRecord& weight, const StatusRecord& status, int id, int level) {
  // The view points into the temporary WeightText, so it is copied before that is destroyed.
  return std::string(weight_reply_text(weight, status, id, level).view());
}

}  // namespace commlib
