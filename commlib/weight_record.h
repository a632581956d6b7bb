#pragma once
// The two 8-byte records of a qTAV weight and status answer, the 11-byte
// weight status copy built from them, and the unit name table. Both scale
// libraries use these: Qtavlink fills the records from telegrams, Tlqlink
// from a print line.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "commlib/number_format.h"

namespace commlib {

// Weight record: value, decimals and blanking, unit and sign, value kind,
// range and stand-still.
struct WeightRecord {
  std::array<std::uint8_t, 8> bytes{};

  BalanceNumber value() const;
  void set_value(const BalanceNumber& v);
  int decimals() const { return bytes[5] >> 4; }
  int blanking() const { return bytes[5] & 0x0F; }
  int unit_index() const { return bytes[6] & 0x1F; }
  bool sign_hidden() const { return bytes[6] & 0x20; }
  bool sign_plus() const { return bytes[6] & 0x40; }
  bool sign_minus() const { return bytes[6] & 0x80; }
  int kind() const { return bytes[7] & 0x0F; }
  int range_index() const { return (bytes[7] >> 4) & 0x03; }
  bool stable() const { return bytes[7] & 0x40; }
  bool change_bit() const { return bytes[7] & 0x80; }
  // The kinds 1 and 2 and those above 8 never count as a valid weight.
  bool kind_is_valid_weight() const { return kind() != 1 && kind() != 2 && kind() <= 8; }
};

// Status record: balance error, readiness, load limits and flags.
struct StatusRecord {
  std::array<std::uint8_t, 8> bytes{};

  bool error_present() const { return bytes[2] & 0x10; }
  // Byte 0 as two BCD digits, plus 200 when byte 1 bit 0 flags it.
  int error_number() const;
  bool ready() const { return bytes[2] & 0x01; }
  bool adjusting() const { return bytes[2] & 0x08; }
  bool high_resolution() const { return bytes[2] & 0x40; }
  bool raw_commands_refused() const { return bytes[2] & 0x80; }
  bool not_ready() const { return bytes[3] & 0x01; }
  bool overload() const { return bytes[3] & 0x02; }
  bool underload() const { return bytes[3] & 0x04; }
  bool stable_for_mode2() const { return bytes[3] & 0x08; }
  bool adjustment_running() const { return bytes[3] & 0x40; }
  // Ready to deliver a value: byte 2 bit 0 set and byte 3 bit 0 clear.
  bool ready_for_value() const { return ready() && !not_ready(); }
};

// Bytes 5 to 7 of the weight record, then the 8 bytes of the status record.
using WeightStatusCopy = std::array<std::uint8_t, 11>;

WeightStatusCopy make_status_copy(const WeightRecord& weight, const StatusRecord& status);
// The copy as 22 upper-case hexadecimal digits.
std::string status_copy_hex(const WeightStatusCopy& copy);

// Number of entries in the unit name table.
inline constexpr int kUnitCount = 29;
// The unit name of a weight record's unit index, blank-padded to three
// characters; indices outside the table give three blanks.
std::string_view unit_name_padded(int index);
// The same without trailing blanks ("" for the blank unit).
std::string_view unit_name(int index);

}  // namespace commlib
