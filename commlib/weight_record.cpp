/*
 * Reads and writes the byte records declared in the header. The value is the leading bytes of the
 * weight record, and the error number is decoded from BCD. Weight bytes 5 to 7 and the eight
 * status bytes are joined into an 11-byte copy that can be rendered as hex. Unit indices are
 * looked up in a fixed table of three-character names.
 */
#include "commlib/weight_record.h"

#include <algorithm>

namespace commlib {

namespace {

// Each entry is exactly three characters, blank-padded, and index 0 is the blank unit; the order
// must match the unit indices the records carry.
constexpr std::array<std::string_view, kUnitCount> kUnits = {
    "   ", "o  ", "g  ", "kg ", "ct ", "lb ", "oz ", "ozt", "tlh", "tls",
    "tlt", "GN ", "dwt", "mg ", "/lb", "tlc", "mom", "K  ", "tol", "bat",
    "MS ", "t  ", "o:t", "N  ", "ug ", "pcs", "%  ", "o  ", "!  "};

}  // namespace

// Takes as many leading bytes as BalanceNumber holds; set_value writes them back to the same
// place.
BalanceNumber WeightRecord::value() const {
  BalanceNumber v{};
  std::copy_n(bytes.begin(), v.size(), v.begin());
  return v;
}

void WeightRecord::set_value(const BalanceNumber& v) { std::copy(v.begin(), v.end(), bytes.begin()); }

int StatusRecord::error_number() const {
  // Example: byte 0 = 0x47 with byte 1 bit 0 set gives 4*10 + 7 + 200 = 247.
  int n = (bytes[0] >> 4) * 10 + (bytes[0] & 0x0F);
  if (bytes[1] & 0x01) n += 200;
  return n;
}

WeightStatusCopy make_status_copy(const WeightRecord& weight, const StatusRecord& status) {
  WeightStatusCopy copy{};
  // The copy starts with bytes 5 to 7 of the weight record (decimals and blanking, unit and sign,
  // kind, range and stand-still), and the status bytes fill positions 3 to 10.
  std::copy_n(weight.bytes.begin() + 5, 3, copy.begin());
  std::copy(status.bytes.begin(), status.bytes.end(), copy.begin() + 3);
  return copy;
}

std::string status_copy_hex(const WeightStatusCopy& copy) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(copy.size() * 2);
  // High nibble first, so 0x0A becomes "0A" and the 11 bytes give 22 digits.
  for (std::uint8_t b : copy) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

std::string_view unit_name_padded(int index) {
  // An out-of-range index falls back to the blank entry, so unit_name then yields "".
  if (index < 0 || index >= kUnitCount) return kUnits[0];
  return kUnits[static_cast<std::size_t>(index)];
}

std::string_view unit_name(int index) {
  std::string_view name = unit_name_padded(index);
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  return name;
}

}  // namespace commlib
