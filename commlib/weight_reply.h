#pragma once
// The weight-reply text of both scale libraries: for the weight identifiers
// a state letter and ';', then the signed value with the record's decimals
// and blanking, ';' and the unit name.
#include <string>

#include "commlib/weight_record.h"

namespace commlib {

// The identifiers whose replies carry a state letter (30 to 33).
bool weight_reply_has_state(int id);

// "S" stable or "D" dynamic; "N" for value kind 0 at level 0; "L" underload;
// "H" overload (each later rule wins).
char weight_state_letter(const WeightRecord& weight, const StatusRecord& status, int level);

// '+', '-' or a blank, from the sign bits of the record.
char weight_sign(const WeightRecord& weight);

std::string format_weight_reply(const WeightRecord& weight, const StatusRecord& status, int id, int level);

}  // namespace commlib
