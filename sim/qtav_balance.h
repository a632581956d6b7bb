#pragma once
// The simulated qTAV balance's behaviour: what it answers to each operation
// telegram (command byte 1 and identifiers) and to the memory read. No I/O
// and no locking here; QtavSim runs it behind a transport and a mutex.
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/qtav_codec.h"

namespace sim {

using qtav::Bytes;

// One weighing range of the balance data: the values of identifiers 11 to 14.
struct QtavRange {
  double first = 0.0;   // id 11
  double last = 0.0;    // id 12 (also the capacity of the range)
  double step = 0.0;    // id 13
  double verify = 0.0;  // id 14
};

struct QtavSetting {
  std::uint32_t number = 0;  // the four-byte value of ids 1290 and 1306
  std::uint8_t byte = 0;     // written by id 1289, read by id 1290
  std::string text;          // written by id 1305, read by id 1306
};

// Everything a test can set. Weights are in the balance's unit.
struct QtavState {
  // Measuring.
  double load = 0.0;              // gross load on the pan, before zero and tare
  bool stable = true;
  int unstable_reads = 0;         // the next n weight reads report "not stable"
  int unit = 3;                   // unit table index (3 = kg)
  int decimals = 3;
  int blanking = 0;               // digit-blanking argument, weight byte 5 bits 0-3
  std::optional<int> value_kind;  // fixed kind; unset: 3 gross, 5 tared, 6/7 preset tare 1/2
  bool sign_hidden = false;       // weight byte 6 bit 5
  bool overload = false;
  bool underload = false;
  int balance_error = 0;          // 0 none, else 1..99 or 200..299
  bool ready = true;
  int not_ready_polls = 0;        // the next n status reads report "not ready"
  int ready_mode = 1;             // id 54; not 1 makes the host restart the balance
  int restart_ms = 0;             // after a restart or reset the balance hears nothing this long
  bool high_resolution = false;   // status byte 2 bit 6
  bool raw_flag_bit = false;      // status byte 2 bit 7
  bool data_change_bit = false;   // weight byte 7 bit 7
  bool no_value = false;          // the weight record carries "no value"
  int measuring_cycle_ms = 0;     // id 53 changes once per cycle; 0: at every read

  // Zero and tare.
  double zero_offset = 0.0;
  double tare = 0.0;                  // tare memory (id 20)
  std::array<double, 2> preset{};     // preset tares 1 and 2 (id 29)
  std::array<bool, 2> preset_set{};
  double preset_limit = 1e9;          // a larger preset tare is refused (error 3)

  // Balance data.
  int data_decimals = 3;
  int data_unit = 3;
  std::vector<QtavRange> ranges{{0.0, 220.0, 0.001, 0.01}};

  // Identification.
  Bytes version{0x01, 0x40, 0x01, 0, 0, 0, 0, 0, 0, 0};  // id 0, 10 bytes
  Bytes serial{0x12, 0x34, 0x56, 0x78, 0x90};            // id 1, 5 bytes
  std::string model = "QX 220";                          // id 2
  std::string info = "SIM BALANCE     ";                 // id 7, 16 characters
  Bytes family_bytes{6, 0, 100};                         // memory at 0x1E39
  int on_off = 3;                                        // id 262
  std::array<std::uint8_t, 2> hex_info{0x01, 0x3A};      // id 1829
  int info_byte = 7;                                     // id 1831

  // Parameters and configuration.
  std::map<int, std::array<std::uint8_t, 2>> parameters;  // id 85/86: value and second byte
  std::map<int, int> parameter_refusals;                  // id 86 answers this code for n
  std::map<int, std::uint32_t> parameter_masks;           // id 84
  std::array<std::uint8_t, 16> config_block{};            // ids 5 and 6
  int us_value = 0;                                       // ids 37 and 45
  std::map<int, QtavSetting> settings;                    // ids 1289..1306
  std::string setting_label;                              // id 1834

  // Line speed code of the balance (id 91/92): 0 9600, 2 19200, 3 38400, 4 57600.
  int speed_code = 0;

  // Draft shield, keyboard, adjustment.
  int draft_shield = 0;            // id 160
  bool keyboard_locked = false;    // id 97
  int adjustment_code = 0;         // running adjustment (0 none)
  int adjustment_reads = 0;        // status reads since it started
  int adjustment_confirm_after = 2;  // status reads until it waits for the confirmation

  // Display terminal.
  std::deque<std::uint16_t> keys;  // id 1806 takes them in order
  bool key_mode = false;
  // Font metrics (width, height) of id 1826; other fonts answer `default_font`.
  std::map<int, std::array<std::uint16_t, 2>> fonts{{0, {6, 8}}, {1, {8, 16}}, {24, {12, 24}}};
  std::array<std::uint16_t, 2> default_font{8, 16};
  int font_queries = 0;
  int draw_status = 0;                                 // id 1836
  int draw_busy_reads = 0;                             // id 1836 answers 1 this often before draw_status
  std::string serial_input;                            // id 2065 hands it out, at most the asked length
  std::set<std::string> locked_files;                  // id 778 answers them with a nonzero flag
  std::map<std::string, Bytes> files;                  // the balance's file store
  std::vector<std::string> display_texts;              // the last 256 texts written with id 1815

  // Counters of what the balance has done.
  int restarts = 0, resets = 0, tares = 0, zeros = 0, error_clears = 0;
  int new_value_counter = 0;       // id 53
};

// Error bytes the balance answers with (the host turns them into results).
inline constexpr std::uint8_t kErrUnknown = 0x90;      // unknown command or identifier
inline constexpr std::uint8_t kErrBadField = 0x97;     // missing or malformed input field
inline constexpr std::uint8_t kErrNotNow = 0x99;       // not possible in this state
inline constexpr std::uint8_t kErrNumber = 0xD0;       // followed by a two-byte error number
inline constexpr std::uint16_t kErrNoKey = 1082;       // no key pressed (id 1806)
inline constexpr std::uint16_t kErrNoFile = 1371;      // file store: no such file

class QtavBalance {
 public:
  QtavState& state() { return state_; }
  const QtavState& state() const { return state_; }

  // The reply payload to a request payload (command byte and fields).
  Bytes answer(const Bytes& payload);

  // The weight and status records as the balance would send them now.
  std::array<std::uint8_t, 8> weight_record(double value, bool count_read);
  std::array<std::uint8_t, 8> status_record(bool count_read);

  // The identifiers of a request, in order (for the log).
  static std::vector<int> identifiers(const Bytes& payload);

  // The net value shown now and the value kind.
  double net() const;
  int value_kind() const;

 private:
  struct Outcome {
    std::uint8_t error = 0;        // 0 success, else the error byte
    std::uint16_t number = 0;      // with kErrNumber
  };
  Outcome operation(int id, const std::vector<qtav::Field>& in, qtav::FieldWriter& out);
  // One group of identifiers each; `handled` tells whether the id belongs to it.
  using In = std::vector<qtav::Field>;
  Outcome measuring_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome tare_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome system_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome data_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome parameter_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome device_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome setting_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Outcome display_op(int id, const In& in, qtav::FieldWriter& out, bool& handled);
  Bytes memory_read(const Bytes& payload);
  void restart();

  QtavState state_;
};

}  // namespace sim
