// The third command group: only for an identified balance. The reply already
// holds the key's echo; the dispatcher appends CR.
#include <cstdint>
#include <string>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "commlib/weight_record.h"
#include "commlib/qtav/commands.h"

namespace qtav {
namespace {

// BC without a letter takes its position from this balance parameter.
constexpr int kAdjustmentParameter = 9;
// Tare value identifier read for T, TS and TT.
constexpr int kTareValueId = 34;

// Starts the adjustment of a position; EF;B when it has no code or fails.
void start_adjustment_at(CommandRun& run, long position) {
  const int code = adjustment_code(static_cast<int>(position));
  // A position with no adjustment code answers EF;B without starting anything.
  if (code == 0 || run.s.info.start_adjustment(code) != 0) run.error('F', 'B');
}

// BC: adjustment by letter, or by balance parameter 9 without one.
void run_adjustment(CommandRun& run) {
  // Without a letter the parameter's value is used directly as the position.
  if (!run.has_value(1)) return start_adjustment_at(run, run.s.info.read_parameter(kAdjustmentParameter));
  // The letter's 1-based place in this string is the position, so A is 2, L is 6 and J is 11.
  const int position = commlib::arg_letter(run.ctx, "DAUI.LMSC.J", 1);
  if (position > 0) start_adjustment_at(run, position);
}

// OB: adjustment by number.
void run_adjustment_number(CommandRun& run) {
  // OB needs a number in field 1. Without one it answers EF;-.
  if (!run.has_value(1)) return run.error('F', '-');
  start_adjustment_at(run, commlib::arg_int(run.ctx, 1));
}

// DG: the display's O operation and R value.
void run_display_value(CommandRun& run) {
  // S and W are accepted as letters but reach the last branch and answer EF;B.
  const int letter = commlib::arg_letter(run.ctx, "RSWO", 1, true);
  if (letter <= 0) return;
  DisplayTerminal& d = run.s.display;
  if (letter == 'O') {
    d.dg_command_o();
  } else if (letter == 'R') {
    std::uint16_t value = 0;
    if (d.dg_command_r(value) != kOk) return run.error('F', 'B');
    commlib::reply_add_decimal(run.ctx, value);
  } else {
    run.error('F', 'B');
  }
}

// DS: the draft shield.
void run_draft_shield(CommandRun& run) {
  const char letter = run.peek_letter(1);
  // peek_letter writes no reply, so a missing or unknown letter answers EF;U here.
  if (letter == 0 || std::string_view("OCSIK").find(letter) == std::string_view::npos) return run.error('F', 'U');
  Information& info = run.s.info;
  const int value = static_cast<int>(commlib::arg_number(run.ctx, 2));
  int r = kOk;
  switch (letter) {
    case 'O': r = info.draft_shield_o(value); break;
    case 'C': r = info.draft_shield_c(value); break;
    case 'I': r = info.draft_shield_i(value); break;
    case 'K': r = info.draft_shield_k(value); break;
    // S reads the shield state and answers it as one byte in hexadecimal.
    default: {
      std::uint8_t state = 0;
      r = info.read_draft_shield(state);
      if (r == kOk) commlib::reply_add_hex(run.ctx, &state, 1);
    }
  }
  if (r != kOk) run.error('F', 'B');
}

// TP, TP1, TP2: preset tare 1 or 2.
void run_preset_tare(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  const unsigned char which = run.at(2);
  // The character after "TP" chooses the preset: ' ', '1' or ';' give preset 1 and '2' gives
  // preset 2. "TP" followed by CR answers EF;U.
  if (which != ' ' && which != '1' && which != ';' && which != '2') return run.error('F', 'U');
  const int fn = which == '2' ? kFnPreset2 : kFnPreset1;
  const int letter = commlib::arg_letter(ctx, "WRT", 1, true);
  if (letter <= 0) return;
  if (letter == 'R') {
    std::string text;
    // R formats preset tare fn as one weight reading, with field 2 as its last argument.
    const int r = run.s.balance.format_weight_reply(text, nullptr, nullptr, fn, kModeSingle, nullptr,
                                                    static_cast<int>(commlib::arg_number(ctx, 2)));
    if (r == kWeightOk) run.add_field(text);
    else if (r == kWeightNotReady) run.error('F', 'B');
    else run.device_error_reply();
    return;
  }
  BalanceNumber number{};
  // W and T both need a number in field 2.
  if (commlib::arg_number_binary(ctx, number, 2) < 0) return;
  Balance& b = run.s.balance;
  // W stores the number as the preset tare. T derives the preset from a weight with the number.
  const int r = letter == 'W' ? b.set_preset_tare(number, fn) : b.preset_tare_from_weight(number, fn);
  // 1 gives EF;B, 4 and 5 report field 2 above or below its range, 7 is wrong(2). Any other result
  // leaves the bare echo.
  if (r == 1) run.error('F', 'B');
  else if (r == 4) run.error('F', '>', 2);
  else if (r == 5) run.error('F', '<', 2);
  else if (r == 7) run.wrong(2);
}

// US: the balance's US value.
void run_us(CommandRun& run) {
  const int letter = commlib::arg_letter(run.ctx, "WR", 1, true);
  if (letter <= 0) return;
  if (letter == 'R') {
    // The value is sent as one character, so 3 becomes '3'.
    commlib::reply_add_char(run.ctx, static_cast<char>('0' + run.s.info.read_us_value()));
  } else if (run.s.info.write_us_value(static_cast<int>(commlib::arg_number(run.ctx, 2))) == 0) {
    run.wrong(2);
  }
}

// The tare-value identifier of a tare function; 0 for zero (none).
int tare_value_id(int function) {
  // T and TT read identifier 34. T1 and T2 read the preset ids of the same number. TZ gets 0, so
  // TZ;R is wrong(1).
  if (function == kFnTare || function == kFnTareT) return kTareValueId;
  if (function == kFnTare1) return kFnPreset1;
  if (function == kFnTare2) return kFnPreset2;
  return 0;
}

void read_tare_value(CommandRun& run, int function) {
  const int id = tare_value_id(function);
  if (id == 0) return run.wrong(1);
  std::string text;
  commlib::WeightStatusCopy copy{};
  // The copy is filled for every read but sent only for TS and T1S.
  const int r = run.s.balance.format_weight_reply(text, nullptr, &copy, id, kModeSingle, nullptr, 0);
  if (r == kWeightNotReady) return run.error('F', 'B');
  if (r != kWeightOk) return run.device_error_reply();
  run.add_field(text);
  // "TS" and "T1S" carry the weight status copy, as "WS" does.
  if (run.key_is("TS") || (run.key_is("T1") && run.at(2) == 'S'))
    run.add_field(commlib::status_copy_hex(copy));
}

void run_tare_zero(CommandRun& run, int function) {
  commlib::Context& ctx = run.ctx;
  // D tares or zeroes at once, S waits for stability within a limit, R reads the tare value and C
  // clears the tare memory.
  const int letter = commlib::arg_letter(ctx, "DSRC", 1, true);
  if (letter <= 0) return;
  Balance& b = run.s.balance;
  if (letter == 'R') return read_tare_value(run, function);
  if (letter == 'C') {
    if (b.clear_tare_memory(function) != 0) run.error('F', 'B');
    return;
  }
  int r = 0;
  if (letter == 'D') {
    r = b.tare_zero(function, kModeSingle, nullptr);
  } else {
    BalanceNumber limit{};
    // S needs the limit in field 2. Without it the command ends there.
    if (commlib::arg_number_binary(ctx, limit, 2) < 0) return;
    r = b.tare_zero(function, kModeStable, &limit);
  }
  // 1 and 3 answer EF;B, 2 answers EF;T. Any other result keeps the bare echo.
  if (r == 1 || r == 3) run.error('F', 'B');
  else if (r == 2) run.error('F', 'T');
}

void run_weight(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  // WG reads weight identifier 32 and the other keys read 30.
  const bool wg = run.key_is("WG");
  // WS and WGS answer the status copy after the weight.
  const bool status_form = run.key_is("WS") || (wg && run.at(2) == 'S');
  int mode = status_form ? kModeStatus : kModeSingle;
  // A field 1, which must be S, switches to stable mode. The status form still appends its copy.
  if (run.has_value(1)) {
    if (commlib::arg_letter(ctx, "S", 1) <= 0) return;
    mode = kModeStable;
  }
  BalanceNumber limit{};
  if (commlib::arg_number_binary(ctx, limit, 2) < 0) return;
  // Field 2 gives the limit of stable mode and field 3 a level, both passed through unchanged.
  const int level = static_cast<int>(commlib::arg_number(ctx, 3));
  commlib::WeightText text;
  commlib::WeightStatusCopy copy{};
  const int r = run.s.balance.read_weight_reply(text, nullptr, &copy, wg ? 32 : 30, mode, &limit, level);
  switch (r) {
    case kWeightOk:
      run.add_field(text.view());
      // WT adds byte 10 of the status copy as a decimal field.
      if (run.key_is("WT")) commlib::reply_add_decimal(ctx, copy[10]);
      if (status_form) commlib::reply_add_hex(ctx, copy.data(), copy.size());
      return;
    case kWeightNotReady: return run.error('F', 'B');
    case kWeightBalanceError: return run.device_error_reply();
    // Overload and underload answer a single H or L instead of a weight.
    case kWeightOverload: commlib::reply_add_char(ctx, 'H'); return;
    case kWeightUnderload: commlib::reply_add_char(ctx, 'L'); return;
    default: return run.error('F', 'T');  // the limit passed (also a single pass without a stable value)
  }
}

}  // namespace

bool run_third_group(CommandRun& run) {
  struct Tare {
    const char* key;
    int function;
  };
  // T and TS share kFnTare, and only read_tare_value tells them apart. The table is tried before
  // every other key of the group.
  static constexpr Tare kTares[] = {{"T", kFnTare},    {"TS", kFnTare},  {"TT", kFnTareT},
                                    {"TZ", kFnZero},   {"T1", kFnTare1}, {"T2", kFnTare2}};
  for (const Tare& t : kTares) {
    if (run.key_is(t.key)) return run_tare_zero(run, t.function), true;
  }
  if (run.key_is("BC")) run_adjustment(run);
  else if (run.key_is("CE")) run.s.info.clear_balance_error();
  else if (run.key_is("DG")) run_display_value(run);
  else if (run.key_is("DS")) run_draft_shield(run);
  else if (run.key_is("OB")) run_adjustment_number(run);
  else if (run.key_is("TP")) run_preset_tare(run);
  else if (run.key_is("US")) run_us(run);
  else if (run.key_is("W") || run.key_is("WG") || run.key_is("WS") || run.key_is("WT")) run_weight(run);
  else return false;
  return true;
}

}  // namespace qtav
