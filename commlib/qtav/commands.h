#pragma once
// The command handlers of Qtavlink's interpreter, one file per group.
// Internal to commlib/qtav/interpreter.cpp and the commands_*.cpp files.
#include <cstdint>
#include <string>
#include <string_view>

#include "commlib/context.h"
#include "commlib/qtav/engine_entries.h"

namespace qtav {

// One command being interpreted: the context (command, reply) and the
// instance's qTAV state.
struct CommandRun {
  commlib::Context& ctx;
  QtavState& s;

  // True when the key is `key` (one letter followed by CR or ';', or two letters).
  bool key_is(std::string_view key) const;
  // The command byte at `index` (0 past the end).
  unsigned char at(int index) const;
  // The first non-blank character of field n in upper case; 0 when the field
  // is missing or empty. Writes no reply.
  char peek_letter(int n) const;
  bool has_value(int n) const { return peek_letter(n) != 0; }
  // Appends ';' and the text as it is.
  void add_field(std::string_view text);
  // Error replies.
  void error(char class_letter, char code_letter, long number = 0);
  void wrong(int field) { error('F', 'W', field); }
  // ED;F with the device error code.
  void device_error_reply();
};

// A mask in binary digits, most significant first ("0" for none).
std::string binary_digits(std::uint32_t mask);

// Each runs the command when its key belongs to the group; false otherwise.
// The first group answers only when it left a reply (see interpreter.h).
bool run_first_group(CommandRun& run);
bool run_second_group(CommandRun& run);
bool run_third_group(CommandRun& run);

// Parts of the groups, in their own files.
void run_raw_telegram(CommandRun& run);         // XC
void run_balance_information(CommandRun& run);  // BI
void run_balance_settings(CommandRun& run);     // BS

}  // namespace qtav
