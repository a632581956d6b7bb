#pragma once
// The information, parameter and setting operations of one Qtavlink
// instance: the balance's identity, its balance data (weighing ranges and
// their texts), menu parameters, the configuration block, adjustment,
// keyboard lock, draft shield and settings. The command interpreter calls
// them with the arguments it has parsed and builds its replies from their
// results; results are 0 for success and 1 for failure unless noted.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "commlib/number_format.h"
#include "commlib/qtav/balance.h"
#include "commlib/qtav/engine.h"

namespace qtav {

// Results of read_memory beyond the transaction's.
inline constexpr int kMemoryBadLength = 100;
inline constexpr int kMemoryBadAnswer = 106;
// The adjustment code of the confirmation step.
inline constexpr int kAdjustConfirm = 114;
inline constexpr int kMaxRanges = 4;
// Width of a balance-data text, the terminator included.
inline constexpr int kDataTextWidth = 11;

// One weighing range: the values of ids 14, 13, 11, 12 and their texts.
struct RangeData {
  BalanceNumber v14{}, v13{}, v11{}, v12{};
  std::string text14, gated14, text13, text11, gated11, text12;
};

// The balance data that read_balance_data fills.
struct BalanceData {
  std::array<std::uint8_t, 8> descriptor{};  // byte 5 decimals, 6 unit, 7 range count (capped at 4)
  BalanceNumber first{}, last{};
  std::string unit_text;                     // unit name without trailing blanks
  std::string last_text, first_text;
  std::array<RangeData, kMaxRanges> ranges;
  // What the change test compares (weight record byte 7 bit 7, unit index).
  bool read_once = false;
  bool change_bit = false;
  int unit_index = 0;
};

class Information {
 public:
  // Installs the balance-data reader into the balance operations, so that the
  // establishment and the refresh after a parameter write use it.
  Information(TelegramEngine& engine, Balance& balance);
  Information(const Information&) = delete;
  Information& operator=(const Information&) = delete;

  // ---- identity and information (sub: sub address 0..15 for the telegram) ----
  int read_version(int sub, std::string& text);        // 6 digit characters
  int read_serial_number(int sub, std::string& text);  // 10 digit characters
  int read_model_text(int sub, std::string& text);     // at most 20 characters
  int read_info_text(int sub, std::string& text);      // 16 characters
  int read_on_off_state(std::string& text);            // "ON" / "OFF"
  int read_hex_info(std::string& text);                // two hex digits
  int read_info_byte();                                // the byte, -1 on failure
  int send_batch_mode(int mode);
  void select_sub_address(int n) { engine_.set_sub_address(n); }
  void set_balance_address(int n) { engine_.set_address(n); }

  // ---- balance data ----
  int read_balance_data();
  int refresh_balance_state(bool with_data);
  int read_range_number(BalanceNumber& number, int range);
  int read_range_value(std::uint32_t& value, int range);
  int read_model_family(int& family);
  int read_memory(int address, std::uint8_t* out, int length);
  const BalanceData& balance_data() const { return data_; }
  // True when the data was never read or the kept weight record's change bit
  // or unit differ from those at the last read.
  bool balance_data_stale() const;

  // ---- parameters and configuration block ----
  int read_parameter(int n) { return balance_.read_parameter(n); }
  int read_parameter_pair(int n, int& second);
  // 1 accepted, -e refused with e, 0 failed telegram.
  int write_parameter(int n, int value) { return balance_.write_parameter(n, value); }
  int read_parameter_mask(int n, std::uint32_t& mask);
  int read_config_l();
  int write_config_l(int value);
  int write_config_y(int value);
  static int config_y_value() { return 63; }
  int read_us_value();
  int write_us_value(int value);
  int sc_s_operation();
  int sc_r_operation();

  // ---- adjustment, keys, error, draft shield ----
  int adjustment_state(int& byte5, int& byte6);
  int start_adjustment(int code);
  int cancel_adjustment();
  int read_adjusting_bit();
  bool adjusting() const { return adjusting_; }
  int lock_keyboard();
  int unlock_keyboard();
  int clear_balance_error();
  int read_draft_shield(std::uint8_t& value);
  int draft_shield_o(int value);
  int draft_shield_c(int value);
  int draft_shield_i(int value);
  int draft_shield_k(int value);

  // ---- settings ----
  int read_setting_number(std::uint32_t& value, int& byte, int index);
  int read_setting_text(std::uint32_t& value, std::string& text, int index);
  int write_setting_number(int index, int value);
  // Texts longer than the one-byte text type carries (62 bytes) are refused unsent.
  int write_setting_text(int index, const std::string& text);
  int setting_command_1291(int argument);
  int setting_command_1292(int argument);
  int write_setting_label(int flag, const std::string& text);

 private:
  int read_digits(int sub, int id, std::size_t bytes, std::string& text);
  int with_sub_address(int sub, const std::function<int()>& telegram);
  int simple(std::initializer_list<InField> inputs);
  int read_config_block(std::array<std::uint8_t, 16>& block);
  int write_config_block(const std::array<std::uint8_t, 16>& block);
  std::string data_text(const BalanceNumber& number) const;
  int read_range(int r);

  TelegramEngine& engine_;
  Balance& balance_;
  BalanceData data_;
  bool adjusting_ = false;
};

}  // namespace qtav
