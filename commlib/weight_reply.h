#pragma once
// The weight-reply text of both scale libraries: for the weight identifiers
// a state letter and ';', then the signed value with the record's decimals
// and blanking, ';' and the unit name.
#include <array>
#include <string>
#include <string_view>

#include "commlib/weight_record.h"

namespace commlib {

// The identifiers whose replies carry a state letter (30 to 33).
bool weight_reply_has_state(int id);

// "S" stable or "D" dynamic; "N" for value kind 0 at level 0; "L" underload;
// "H" overload (each later rule wins).
char weight_state_letter(const WeightRecord& weight, const StatusRecord& status, int level);

// '+', '-' or a blank, from the sign bits of the record.
char weight_sign(const WeightRecord& weight);

// A weight-reply text held in place: a state letter and ';', the value of at
// most 11 characters, ';' and a unit name of at most three.
class WeightText {
 public:
  void append(std::string_view text);
  std::string_view view() const { return {chars_.data(), size_}; }

 private:
  std::array<char, 24> chars_{};
  std::size_t size_ = 0;
};

// The weight-reply text of a reading; `prefix` goes before it.
WeightText weight_reply_text(const WeightRecord& weight, const StatusRecord& status, int id, int level,
                             std::string_view prefix = {});
std::string format_weight_reply(const WeightRecord& weight, const StatusRecord& status, int id, int level);

}  // namespace commlib
