/*
 * Carries out the identity, balance-data, parameter, configuration, adjustment, draft-shield and
 * setting operations as telegrams through the TelegramEngine. Most of them are one engine
 * operation: an id field plus input fields, with typed output fields to fill. Results are folded
 * into 0/1 codes, texts or filled structures. read_balance_data caches into data_, and the
 * constructor also installs it as the Balance's reader; balance_data_stale compares the kept
 * weight record with the snapshot taken there. The adjustment methods set adjusting_, and
 * adjusting() reports it.
 */
#include "commlib/qtav/info.h"

#include <algorithm>
#include <vector>

#include "commlib/weight_record.h"

namespace qtav {

namespace {

// Telegram ids, each sent as the first input field through id_field.
inline constexpr int kIdVersion = 0;
inline constexpr int kIdSerial = 1;
inline constexpr int kIdModel = 2;
inline constexpr int kIdConfigRead = 5;
inline constexpr int kIdConfigWrite = 6;
inline constexpr int kIdInfoText = 7;
inline constexpr int kIdDescriptor = 10;
inline constexpr int kIdFirstValue = 11;
inline constexpr int kIdLastValue = 12;
inline constexpr int kIdRangeValue13 = 13;
inline constexpr int kIdRangeValue14 = 14;
inline constexpr int kIdUsRead = 37;
inline constexpr int kIdAdjustStart = 40;
inline constexpr int kIdAdjustCancel = 41;
inline constexpr int kIdUsWrite = 45;
inline constexpr int kIdClearError = 65;
inline constexpr int kIdScR = 70;
inline constexpr int kIdScS = 71;
inline constexpr int kIdParameterMask = 84;
inline constexpr int kIdReadParameter = 85;
inline constexpr int kIdKeyboard = 97;
inline constexpr int kIdRangeNumber = 118;
inline constexpr int kIdDraftShieldRead = 160;
inline constexpr int kIdDraftShieldO = 162;
inline constexpr int kIdDraftShieldC = 163;
inline constexpr int kIdDraftShieldK = 164;
inline constexpr int kIdDraftShieldI = 165;
inline constexpr int kIdOnOff = 262;
inline constexpr int kIdSettingNumberWrite = 1289;
inline constexpr int kIdSettingNumberRead = 1290;
inline constexpr int kIdSettingCommand1291 = 1291;
inline constexpr int kIdSettingCommand1292 = 1292;
inline constexpr int kIdSettingTextWrite = 1305;
inline constexpr int kIdSettingTextRead = 1306;
inline constexpr int kIdHexInfo = 1829;
inline constexpr int kIdInfoByte = 1831;
inline constexpr int kIdBatchMode = 1832;
inline constexpr int kIdSettingLabel = 1834;
inline constexpr int kIdRangeValue = 4098;

inline constexpr int kFamilyAddress = 0x1E39;
// Longest model text kept by read_model_text. The buffer itself takes up to 255 bytes.
inline constexpr std::size_t kModelTextMax = 20;
// The one-byte text type carries at most 62 bytes.
inline constexpr std::size_t kMaxTextField = 62;
// write_setting_label always sends a label of exactly this many characters.
inline constexpr std::size_t kLabelWidth = 6;
// Largest byte count read_memory accepts, since the length goes out as one payload byte.
inline constexpr int kMemoryMaxLength = 250;

// Each byte as two characters, high nibble first, each nibble plus '0'.
std::string expand_digits(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += static_cast<char>('0' + (bytes[i] >> 4));
    text += static_cast<char>('0' + (bytes[i] & 0x0F));
  }
  return text;
}

// Four-byte integers that arrive least significant byte first.
std::uint32_t reversed(std::uint32_t v) {
  // Swaps the byte order; for example, 0x11223344 becomes 0x44332211.
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Keeps at most max bytes, then drops everything from the first NUL on. Text without a NUL keeps
// all min(count, max) bytes.
std::string cut_text(const std::uint8_t* bytes, std::size_t count, std::size_t max) {
  std::string text(reinterpret_cast<const char*>(bytes), std::min(count, max));
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// Only the low 16 bits are sent; for example, 70000 (0x11170) goes out as 0x1170.
InField u16_field(int value) { return int_field(2, static_cast<std::uint32_t>(value) & 0xFFFF); }

}  // namespace

// The reader lambda captures this, so this object must outlive any use of the reader by balance_.
// That is one reason copying is deleted.
Information::Information(TelegramEngine& engine, Balance& balance) : engine_(engine), balance_(balance) {
  balance_.balance_data_reader = [this] { return read_balance_data(); };
}

// Any engine result other than kOk becomes 1.
int Information::simple(std::initializer_list<InField> inputs) {
  return engine_.operation(inputs, {}) == kOk ? 0 : 1;
}

// ---- identity and information ----

int Information::with_sub_address(int sub, const std::function<int()>& telegram) {
  // The sub address applies only to this telegram. It is set back to 0 afterwards, not to its
  // previous value.
  engine_.set_sub_address(sub);
  int r = telegram();
  engine_.set_sub_address(0);
  return r;
}

// Asks for `bytes` bytes into a 10-byte block. A version (10 bytes) expands only its first 3
// bytes, giving 6 characters; a serial number (5 bytes) gives 10. A byte 0x47 becomes "47".
int Information::read_digits(int sub, int id, std::size_t bytes, std::string& text) {
  std::array<std::uint8_t, 10> block{};
  text.clear();
  int r = with_sub_address(sub, [&] { return engine_.operation({id_field(id)}, {out_block({block.data(), bytes})}); });
  if (r != kOk) return 1;
  text = expand_digits(block.data(), bytes == 10 ? 3 : bytes);
  return 0;
}

int Information::read_version(int sub, std::string& text) { return read_digits(sub, kIdVersion, 10, text); }

int Information::read_serial_number(int sub, std::string& text) { return read_digits(sub, kIdSerial, 5, text); }

// The answer is a text of any length received into 255 bytes, then cut to 20 characters or at the
// first NUL.
int Information::read_model_text(int sub, std::string& text) {
  std::array<std::uint8_t, 255> buffer{};
  std::size_t received = 0;
  text.clear();
  int r = with_sub_address(sub, [&] { return engine_.operation({id_field(kIdModel)}, {out_text_any(buffer, &received)}); });
  if (r != kOk) return 1;
  text = cut_text(buffer.data(), received, kModelTextMax);
  return 0;
}

// Always reads 16 bytes; the text ends at the first NUL, if any.
int Information::read_info_text(int sub, std::string& text) {
  std::array<std::uint8_t, 16> block{};
  text.clear();
  int r = with_sub_address(sub, [&] { return engine_.operation({id_field(kIdInfoText)}, {out_block(block)}); });
  if (r != kOk) return 1;
  text = cut_text(block.data(), block.size(), block.size());
  return 0;
}

int Information::read_on_off_state(std::string& text) {
  std::uint8_t value = 0;
  text.clear();
  if (engine_.operation({id_field(kIdOnOff)}, {out_u8(value)}) != kOk) return 1;
  // Only the value 3 counts as ON; every other value reads as OFF.
  text = value == 3 ? "ON" : "OFF";
  return 0;
}

int Information::read_hex_info(std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::uint8_t first = 0, second = 0;
  text.clear();
  if (engine_.operation({id_field(kIdHexInfo)}, {out_u8(first), out_u8(second)}) != kOk) return 1;
  // The text comes from the second received byte; for example, 0x3A gives "3A".
  text = {kDigits[second >> 4], kDigits[second & 0x0F]};
  return 0;
}

int Information::read_info_byte() {
  std::uint8_t value = 0;
  // -1 marks failure because a successful read returns 0..255.
  if (engine_.operation({id_field(kIdInfoByte)}, {out_u8(value)}) != kOk) return -1;
  return value;
}

int Information::send_batch_mode(int mode) { return simple({id_field(kIdBatchMode), u8_field(mode)}); }

// ---- balance data ----

std::string Information::data_text(const BalanceNumber& number) const {
  // The zero-filled buffer holds kDataTextWidth characters plus a terminator. The unit text's
  // length is taken off the width; with unit "g", the number gets 10. Descriptor byte 5 is passed
  // as the decimals.
  char text[kDataTextWidth + 1] = {};
  const int width = kDataTextWidth - static_cast<int>(data_.unit_text.size());
  commlib::number_to_text(text, width, number, true, true, data_.descriptor[5], 0, ' ');
  return text;
}

// Reads ids 14, 13, 11 and 12 in that order, each with the range number, and stops at the first
// failed telegram. The gated texts format a zero BalanceNumber unless the balance is in high
// resolution.
int Information::read_range(int r) {
  RangeData& range = data_.ranges[static_cast<std::size_t>(r)];
  for (auto [id, value] : {std::pair{kIdRangeValue14, &range.v14}, std::pair{kIdRangeValue13, &range.v13},
                           std::pair{kIdFirstValue, &range.v11}, std::pair{kIdLastValue, &range.v12}})
    if (engine_.operation({id_field(id), u8_field(r)}, {out_number(*value)}) != kOk) return 1;
  const bool high = balance_.high_resolution();
  range.text14 = data_text(range.v14);
  range.gated14 = data_text(high ? range.v14 : BalanceNumber{});
  range.text13 = data_text(range.v13);
  range.text11 = data_text(range.v11);
  range.gated11 = data_text(high ? range.v11 : BalanceNumber{});
  range.text12 = data_text(range.v12);
  return 0;
}

// Waits for a fresh weight value first, so the change bit and unit index kept for
// balance_data_stale belong to the state the following reads describe.
int Information::read_balance_data() {
  balance_.await_new_value();
  const commlib::WeightRecord kept = balance_.kept_weight();
  data_.read_once = true;
  data_.change_bit = kept.change_bit();
  data_.unit_index = kept.unit_index();

  std::array<std::uint8_t, 8>& d = data_.descriptor;
  // Reads the 8-byte descriptor, then range 0's first value. The last value is asked for the range
  // numbered descriptor byte 7 minus 1, before that byte is capped.
  bool ok = engine_.operation({id_field(kIdDescriptor)}, {out_block(d)}) == kOk &&
            engine_.operation({id_field(kIdFirstValue), u8_field(0)}, {out_number(data_.first)}) == kOk;
  // Without ranges there is no last range to ask for; its value is zero.
  if (ok && d[7] == 0) data_.last = BalanceNumber{};
  else if (ok) ok = engine_.operation({id_field(kIdLastValue), u8_field(d[7] - 1)}, {out_number(data_.last)}) == kOk;

  // The unit name comes from the low 5 bits of byte 6. When the whole byte is kUnitCount or more,
  // the text is cleared.
  data_.unit_text = std::string(commlib::unit_name(d[6] & 0x1F));
  if (d[6] >= commlib::kUnitCount) data_.unit_text.clear();
  data_.last_text = data_text(data_.last);
  data_.first_text = data_text(balance_.high_resolution() ? data_.first : BalanceNumber{});
  // Caps the range count at kMaxRanges, so that indexing ranges stays in bounds. The capped count
  // is stored back, so balance_data() shows at most 4.
  d[7] = std::min<std::uint8_t>(d[7], kMaxRanges);
  for (int r = 0; r < d[7] && ok; ++r) ok = read_range(r) == 0;
  return ok ? 0 : 1;
}

// Data never read counts as stale. Otherwise, a change in either the change bit or the unit index
// makes it stale.
bool Information::balance_data_stale() const {
  if (!data_.read_once) return true;
  const commlib::WeightRecord kept = balance_.kept_weight();
  return kept.change_bit() != data_.change_bit || kept.unit_index() != data_.unit_index;
}

// Always returns 1, whatever the reads report.
int Information::refresh_balance_state(bool with_data) {
  if (with_data) read_balance_data();
  balance_.read_status();
  balance_.read_weight_kind();
  return 1;
}

int Information::read_range_number(BalanceNumber& number, int range) {
  return engine_.operation({id_field(kIdRangeNumber), u8_field(range)}, {out_number(number)}) == kOk ? 0 : 1;
}

int Information::read_range_value(std::uint32_t& value, int range) {
  // The answer fills the four bytes of value as they arrive, with no byte reversal. The range
  // number is sent plus 5.
  OutField out{0x1004, {reinterpret_cast<std::uint8_t*>(&value), 4}};
  return engine_.operation({id_field(kIdRangeValue), u8_field(range + 5)}, {out}) == kOk ? 0 : 1;
}

int Information::read_model_family(int& family) {
  std::array<std::uint8_t, 3> bytes{};
  // Any error from read_memory passes through, with family 0. Otherwise, the exact bytes {6, 0,
  // 100} mean family 2 and anything else means 1.
  int r = read_memory(kFamilyAddress, bytes.data(), 3);
  if (r != 0) {
    family = 0;
    return r;
  }
  family = bytes == std::array<std::uint8_t, 3>{6, 0, 100} ? 2 : 1;
  return 0;
}

// Accepts lengths 1..250. The payload ends with the address's high byte, its low byte and the
// length. A valid answer has byte 0 equal to length + 4 and byte 1 equal to 0x51. The data starts
// at index 4; for length 3, answer[0] must be 7 and bytes 4..6 are copied.
int Information::read_memory(int address, std::uint8_t* out, int length) {
  if (length < 1 || length > kMemoryMaxLength) return kMemoryBadLength;
  const std::uint8_t payload[] = {0x81, 0x11, 0xCA, 0x03, static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(length)};
  std::array<std::uint8_t, 256> answer{};
  int r = engine_.transact_recover(answer, payload);
  if (r != kOk) return r;
  if (answer[1] != 0x51 || answer[0] != length + 4) return kMemoryBadAnswer;
  std::copy_n(answer.begin() + 4, length, out);
  return 0;
}

// ---- parameters and configuration block ----

int Information::read_parameter_pair(int n, int& second) {
  // Returns the first byte and puts the second in `second`. A failed telegram returns 0 and leaves
  // `second` unchanged.
  std::uint8_t value = 0, other = 0;
  if (engine_.operation({id_field(kIdReadParameter), u8_field(n)}, {out_u8(value), out_u8(other)}) != kOk) return 0;
  second = other;
  return value;
}

int Information::read_parameter_mask(int n, std::uint32_t& mask) {
  // Unless the kept parameter 40 is 1, falls back to the single parameter value. A value v of
  // 1..32 sets bit v-1 (v = 3 gives 0x4), other values give mask 0, and the result is 1 only when
  // v is 0.
  if (balance_.kept_parameter_40() != 1) {
    const int v = read_parameter(n);
    mask = (v > 0 && v <= 32) ? 1u << (v - 1) : 0;
    return v == 0 ? 1 : 0;
  }
  std::uint32_t value = 0;
  if (engine_.operation({id_field(kIdParameterMask), u8_field(n)}, {out_u32(value)}) != kOk) return 1;
  mask = reversed(value);
  return 0;
}

// Returns the engine result itself, not 0/1. Callers compare it with kOk.
int Information::read_config_block(std::array<std::uint8_t, 16>& block) {
  return engine_.operation({id_field(kIdConfigRead)}, {out_block(block)});
}

int Information::write_config_block(const std::array<std::uint8_t, 16>& block) {
  // The 16 bytes go out as a text field, NULs included.
  std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  return engine_.operation({id_field(kIdConfigWrite), text_field(bytes)}, {});
}

// Byte 14 holds the value minus 1, so the result is 1..256. 0 means failure.
int Information::read_config_l() {
  std::array<std::uint8_t, 16> block{};
  if (read_config_block(block) != kOk) return 0;
  return block[14] + 1;
}

// Read-modify-write, so the other 15 bytes keep the balance's values. Value 256 is stored as 255.
// Unlike most methods here, it returns 1 on success and 0 on failure.
int Information::write_config_l(int value) {
  if (value < 1 || value > 256) return 0;
  std::array<std::uint8_t, 16> block{};
  if (read_config_block(block) != kOk) return 0;
  block[14] = static_cast<std::uint8_t>(value - 1);
  return write_config_block(block) == kOk ? 1 : 0;
}

// Same read-modify-write on byte 15. The value is truncated to its low 8 bits.
int Information::write_config_y(int value) {
  std::array<std::uint8_t, 16> block{};
  if (read_config_block(block) != kOk) return 0;
  block[15] = static_cast<std::uint8_t>(value);
  return write_config_block(block) == kOk ? 1 : 0;
}

// 0 on failure, which cannot be told apart from a read value of 0.
int Information::read_us_value() {
  std::uint8_t value = 0;
  if (engine_.operation({id_field(kIdUsRead)}, {out_u8(value)}) != kOk) return 0;
  return value;
}

// The balance state and data are refreshed whether or not the write succeeded. The result reflects
// only the write, with 1 meaning success.
int Information::write_us_value(int value) {
  int r = engine_.operation({id_field(kIdUsWrite), u8_field(value)}, {});
  refresh_balance_state(true);
  return r == kOk ? 1 : 0;
}

// After id 71 succeeds, the balance data is re-read, and that read's result is returned.
int Information::sc_s_operation() {
  if (engine_.operation({id_field(kIdScS)}, {}) != kOk) return 1;
  return read_balance_data();
}

// Parameter 0 must first be accepted (result 1); a refusal (-e) or a failed telegram (0) gives 1
// without sending id 70.
int Information::sc_r_operation() {
  if (write_parameter(0, 1) != 1) return 1;
  return engine_.operation({id_field(kIdScR)}, {}) == kOk ? 0 : 1;
}

// ---- adjustment, keys, error, draft shield ----

int Information::adjustment_state(int& byte5, int& byte6) {
  // Reads a fresh status and sets adjusting_ from its two adjustment flags. The result is 0 when
  // neither flag is set, 2 when byte 5 has both bits 0x81 set (0x83 gives 2, 0x01 gives 1), and 1
  // otherwise.
  balance_.await_new_value();
  balance_.read_status();
  const commlib::StatusRecord status = balance_.kept_status();
  byte5 = status.bytes[5];
  byte6 = status.bytes[6];
  adjusting_ = status.adjustment_running() || status.adjusting();
  if (!adjusting_) return 0;
  return (byte5 & 0x81) == 0x81 ? 2 : 1;
}

// The confirmation code needs state 2 and every other code needs state 0. After a non-confirming
// start, two new values are awaited before the status is checked. No adjustment flag and a zero
// byte 6 count as failure.
int Information::start_adjustment(int code) {
  int byte5 = 0, byte6 = 0;
  const int state = adjustment_state(byte5, byte6);
  if (code == kAdjustConfirm ? state != 2 : state != 0) return 1;
  if (engine_.operation({id_field(kIdAdjustStart), u8_field(code)}, {}) != kOk) return 1;
  if (code == kAdjustConfirm) return 0;
  balance_.await_new_value();
  balance_.await_new_value();
  balance_.read_status();
  const commlib::StatusRecord status = balance_.kept_status();
  if (!status.adjusting() && !status.adjustment_running() && status.bytes[6] == 0) return 1;
  adjusting_ = true;
  return 0;
}

// adjusting_ is cleared even when the telegram fails.
int Information::cancel_adjustment() {
  int r = simple({id_field(kIdAdjustCancel)});
  adjusting_ = false;
  return r;
}

// Reads a fresh status and reports only the adjustment_running flag.
int Information::read_adjusting_bit() {
  balance_.read_status();
  return balance_.kept_status().adjustment_running() ? 1 : 0;
}

int Information::lock_keyboard() { return simple({id_field(kIdKeyboard), u8_field(1)}); }

int Information::unlock_keyboard() { return simple({id_field(kIdKeyboard), u8_field(0)}); }

int Information::clear_balance_error() { return simple({id_field(kIdClearError)}); }

int Information::read_draft_shield(std::uint8_t& value) {
  return engine_.operation({id_field(kIdDraftShieldRead)}, {out_u8(value)}) == kOk ? 0 : 1;
}

// Each draft-shield value is masked before sending: o and c to 3 bits (9 becomes 1), i to 4 bits,
// k to 2 bits. Each telegram ends with a 0 byte.
int Information::draft_shield_o(int value) { return simple({id_field(kIdDraftShieldO), u8_field(value & 7), u8_field(0)}); }

int Information::draft_shield_c(int value) { return simple({id_field(kIdDraftShieldC), u8_field(value & 7), u8_field(0)}); }

int Information::draft_shield_i(int value) { return simple({id_field(kIdDraftShieldI), u8_field(value & 15), u8_field(0)}); }

int Information::draft_shield_k(int value) { return simple({id_field(kIdDraftShieldK), u8_field(value & 3), u8_field(0)}); }

// ---- settings ----

int Information::read_setting_number(std::uint32_t& value, int& byte, int index) {
  // The index goes out as 16 bits. The 4-byte number is byte-reversed, and the following byte is
  // returned unchanged.
  std::uint32_t raw = 0;
  std::uint8_t b = 0;
  if (engine_.operation({id_field(kIdSettingNumberRead), u16_field(index)}, {out_u32(raw), out_u8(b)}) != kOk) return 1;
  value = reversed(raw);
  byte = b;
  return 0;
}

// The text is received into 255 bytes and ends at the first NUL.
int Information::read_setting_text(std::uint32_t& value, std::string& text, int index) {
  std::uint32_t raw = 0;
  std::array<std::uint8_t, 255> buffer{};
  std::size_t received = 0;
  if (engine_.operation({id_field(kIdSettingTextRead), u16_field(index)}, {out_u32(raw), out_text_any(buffer, &received)}) !=
      kOk)
    return 1;
  value = reversed(raw);
  text = cut_text(buffer.data(), received, buffer.size());
  return 0;
}

int Information::write_setting_number(int index, int value) {
  return simple({id_field(kIdSettingNumberWrite), u16_field(index), u8_field(value)});
}

int Information::write_setting_text(int index, const std::string& text) {
  if (text.size() > kMaxTextField) return 1;
  // An empty text is sent as one NUL byte, so the text field is never empty.
  const std::string sent = text.empty() ? std::string(1, '\0') : text;
  return simple({id_field(kIdSettingTextWrite), u16_field(index), text_field(sent)});
}

int Information::setting_command_1291(int argument) { return simple({id_field(kIdSettingCommand1291), u16_field(argument)}); }

int Information::setting_command_1292(int argument) { return simple({id_field(kIdSettingCommand1292), u16_field(argument)}); }

int Information::write_setting_label(int flag, const std::string& text) {
  // The label is cut or padded with spaces to exactly 6 characters; for example, "AB" is sent as
  // "AB    ".
  std::string label = text.substr(0, kLabelWidth);
  label.resize(kLabelWidth, ' ');
  return simple({id_field(kIdSettingLabel), u8_field(flag), text_field(label)});
}

}  // namespace qtav
