// The first command group: handled before the identification gate; their
// replies end without CR, except those of DT, SI;D and SI;S.
#include <algorithm>
#include <cstdint>
#include <string>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "commlib/qtav/commands.h"
#include "platform/clock.h"

namespace qtav {
namespace {

// Letters of the read/write field of SD;B and ST.
constexpr std::string_view kWriteRead = "WR";
// D;W waits for the balance to finish drawing at most this long.
constexpr long kDrawWaitMs = 10000;
// D;R never reads more than this many characters.
constexpr int kMaxDisplayRead = 250;
// Longest text that D;W takes from field 2.
constexpr std::size_t kMaxDisplayText = 256;

// C: stops a running tare, zero or adjustment function.
void run_cancel(CommandRun& run) {
  std::string what = commlib::arg_string(run.ctx, 1, 2);
  // A one-letter function is padded with ';' to match the table, so "C;T" becomes "T;" and cancels
  // kFnTare.
  if (what.size() == 1) what += ';';
  struct Function {
    const char* name;
    int number;
  };
  static constexpr Function kFunctions[] = {
      {"T;", kFnTare}, {"TT", kFnTareT}, {"TZ", kFnZero}, {"T1", kFnTare1}, {"T2", kFnTare2}};
  for (const Function& f : kFunctions) {
    if (what == f.name) {
      run.s.balance.cancel_tare_function(f.number);
      commlib::reply_echo(run.ctx);
      return;
    }
  }
  // BC and OB are both cancelled as a running adjustment.
  if (what == "BC" || what == "OB") {
    run.s.info.cancel_adjustment();
    commlib::reply_echo(run.ctx);
    return;
  }
  // Any other function answers wrong(1) and cancels nothing.
  run.wrong(1);
}

// D;: the balance's display line.
void run_display(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  DisplayTerminal& d = run.s.display;
  const int letter = commlib::arg_letter(ctx, "CFGRW", 1, true);
  if (letter <= 0) return;
  // The echo is written before any of the letters acts, so every answer and error follows it.
  commlib::reply_echo(ctx);
  if (letter == 'C') {
    d.d_command_c();
  } else if (letter == 'F') {
    if (d.d_command_f(static_cast<int>(commlib::arg_number(ctx, 2)), static_cast<int>(commlib::arg_number(ctx, 3))) != kOk)
      run.wrong(2);
  } else if (letter == 'G') {
    std::uint8_t value = 0;
    if (d.d_command_g(value) != kOk) return run.error('F', 'B');
    plat::sleep_ms(20);
    commlib::reply_add_decimal(ctx, value);
  } else if (letter == 'R') {
    // Field 2 is cut to its low byte and then capped at 250: 300 becomes 44 and 255 becomes 250.
    const int n = std::min(static_cast<int>(static_cast<std::uint8_t>(commlib::arg_number(ctx, 2))), kMaxDisplayRead);
    std::string text;
    if (d.d_command_r(n, static_cast<int>(commlib::arg_number(ctx, 3)), text) != kOk) return run.error('F', 'B');
    // At most n characters are sent, whatever length d_command_r returned.
    run.add_field(text.substr(0, static_cast<std::size_t>(n)));
  } else {
    // The call takes field 4, the text and field 3, and D;W waits up to kDrawWaitMs.
    const std::string text = commlib::arg_string(ctx, 2, kMaxDisplayText);
    // Only a text too long for its field is reported: it was not sent.
    if (d.d_command_w(static_cast<int>(commlib::arg_number(ctx, 4)), text,
                      static_cast<int>(commlib::arg_number(ctx, 3)), kDrawWaitMs) == kTooLong)
      run.wrong(2);
  }
}

// SD: restart, speed, reset and address of the balance.
void run_system(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  Balance& b = run.s.balance;
  const int letter = commlib::arg_letter(ctx, "RBCA", 1, true);
  if (letter <= 0) return;
  commlib::reply_echo(ctx);
  if (letter == 'A') {
    // The address from field 2 is applied without a result check, so SD;A always answers the bare
    // echo.
    run.s.info.set_balance_address(static_cast<int>(commlib::arg_number(ctx, 2)));
  } else if (letter == 'B') {
    const int what = commlib::arg_letter(ctx, kWriteRead, 2, true);
    if (what <= 0) return;
    if (what == 'R') {
      commlib::reply_add_decimal(ctx, b.read_balance_baud());
    } else if (b.set_balance_baud(static_cast<int>(commlib::arg_number(ctx, 3))) == 0) {
      run.wrong(3);
    }
  } else if ((letter == 'C' ? b.balance_reset() : b.balance_restart()) != 0) {
    run.device_error_reply();
  }
}

// SI;D and SI;S; any other letter is left to the second group.
void run_library_info(CommandRun& run) {
  const char letter = run.peek_letter(1);
  // peek_letter writes no reply, so SI with another letter leaves the reply untouched for the
  // second group.
  if (letter != 'D' && letter != 'S') return;
  commlib::reply_echo(run.ctx);
  run.add_field(letter == 'D' ? kLibraryVersion : kLibraryFeatures);
  // These two replies end with CR, unlike the rest of the first group.
  commlib::reply_add_raw(run.ctx, "\r");
}

int setting_index(CommandRun& run) {
  // Setting numbers for L, C, T and D, in the order of the letters below.
  static constexpr int kSettings[] = {257, 269, 1609, 1610};
  // Without the last flag the result is used as a 1-based position, so SS;R;C reads setting 269.
  const int position = commlib::arg_letter(run.ctx, "LCTD", 2);
  return position > 0 ? kSettings[position - 1] : -1;
}

// SS: the balance's settings.
void run_settings(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  Information& info = run.s.info;
  const int letter = commlib::arg_letter(ctx, "RWSMD", 1, true);
  if (letter <= 0) return;
  commlib::reply_echo(ctx);
  int r = kOk;
  if (letter == 'D') {
    // D and S both end in one balance command. M differs from S only by passing 4.
    r = info.setting_command_1292(0);
  } else if (letter == 'M' || letter == 'S') {
    r = info.setting_command_1291(letter == 'M' ? 4 : 0);
  } else {
    const int index = setting_index(run);
    if (index < 0) return;
    if (letter == 'R') {
      std::uint32_t value = 0;
      int byte = 0;
      r = info.read_setting_number(value, byte, index);
      if (r == kOk) {
        // A read answers two fields, the byte and then the value.
        commlib::reply_add_decimal(ctx, byte);
        commlib::reply_add_decimal(ctx, value);
      }
    } else {
      r = info.write_setting_number(index, static_cast<int>(commlib::arg_number(ctx, 3)));
    }
  }
  // Every failed balance command of SS answers EF;B after the echo.
  if (r != kOk) run.error('F', 'B');
}

// ST: the library clock.
void run_clock(CommandRun& run) {
  const int letter = commlib::arg_letter(run.ctx, kWriteRead, 1, true);
  if (letter <= 0) return;
  commlib::reply_echo(run.ctx);
  // The clock lives in the interpreter state, so ST;W is seen by later ST;R commands of the
  // instance.
  commlib::LibraryClock& clock = run.s.interpreter.clock;
  if (letter == 'R')
    commlib::reply_add_decimal(run.ctx, commlib::clock_read(clock));
  else
    commlib::clock_set(clock, static_cast<std::uint32_t>(commlib::arg_number(run.ctx, 2)));
}

}  // namespace

bool run_first_group(CommandRun& run) {
  // key_is("C") needs CR or ';' after the letter, so CE is left for the third group. D; is matched
  // by bytes so that only the field form reaches run_display.
  if (run.key_is("C")) run_cancel(run);
  else if (run.at(0) == 'D' && run.at(1) == ';') run_display(run);
  else if (run.key_is("DT")) run.s.display.dt_command(run.ctx);
  else if (run.key_is("SD")) run_system(run);
  else if (run.key_is("SI")) run_library_info(run);
  else if (run.key_is("SS")) run_settings(run);
  else if (run.key_is("ST")) run_clock(run);
  else if (run.key_is("XC")) run_raw_telegram(run);
  else return false;
  // True even when the handler answered only an error, so no later group sees the key.
  return true;
}

}  // namespace qtav
