#include "commlib/weight_reply.h"

#include <array>

#include "commlib/number_format.h"

namespace commlib {

namespace {
// 11 characters and the terminator.
constexpr int kValueWidth = 12;
}  // namespace

bool weight_reply_has_state(int id) { return id >= 30 && id <= 33; }

char weight_state_letter(const WeightRecord& weight, const StatusRecord& status, int level) {
  char letter = weight.stable() ? 'S' : 'D';
  if (weight.kind() == 0 && level == 0) letter = 'N';
  if (status.underload()) letter = 'L';
  if (status.overload()) letter = 'H';
  return letter;
}

char weight_sign(const WeightRecord& weight) {
  if (weight.sign_hidden()) return ' ';
  if (weight.sign_minus()) return '-';
  if (weight.sign_plus()) return '+';
  return ' ';
}

std::string format_weight_reply(const WeightRecord& weight, const StatusRecord& status, int id, int level) {
  std::string text;
  if (weight_reply_has_state(id)) {
    text.push_back(weight_state_letter(weight, status, level));
    text.push_back(';');
  }
  std::array<char, kValueWidth> value{};
  number_to_text(value.data(), kValueWidth, weight.value(), true, true, weight.decimals(), weight.blanking(),
                 weight_sign(weight));
  text += value.data();
  text.push_back(';');
  text += unit_name(weight.unit_index());
  return text;
}

}  // namespace commlib
