// The second command group: answered for any balance, identified or not.
// The reply already holds the key's echo; the dispatcher appends CR.
#include <cstdint>
#include <string>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "commlib/qtav/commands.h"

namespace qtav {

std::string binary_digits(std::uint32_t mask) {
  std::string digits;
  for (; mask != 0; mask >>= 1) digits.insert(digits.begin(), (mask & 1) ? '1' : '0');
  return digits.empty() ? "0" : digits;
}

namespace {

// BM: balance parameters by number.
void run_parameter(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  Information& info = run.s.info;
  const int letter = commlib::arg_letter(ctx, "RWO", 1, true);
  if (letter <= 0) return;
  const int n = static_cast<int>(commlib::arg_number(ctx, 2));
  if (letter == 'O') {
    std::uint32_t mask = 0;
    if (info.read_parameter_mask(n, mask) != 0) return run.device_error_reply();
    run.add_field(binary_digits(mask));
  } else if (letter == 'R') {
    int second = 0;
    const int value = info.read_parameter_pair(n, second);
    if (value == 0) return run.wrong(2);
    commlib::reply_add_decimal(ctx, value);
    commlib::reply_add_decimal(ctx, second);
  } else {
    const long value = commlib::arg_number(ctx, 3);
    if (value < 0) return run.wrong(3);
    const int r = info.write_parameter(n, static_cast<int>(value));
    if (r < 0) run.error('F', 'W', -r);
    else if (r == 0) run.error('F', 'W');
  }
}

// KB: keyboard lock and the display's key.
void run_keyboard(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  DisplayTerminal& d = run.s.display;
  const int letter = commlib::arg_letter(ctx, "LFG", 1, true);
  if (letter <= 0) return;
  if (letter == 'L') {
    run.s.info.lock_keyboard();
  } else if (letter == 'F') {
    run.s.info.unlock_keyboard();
    if (d.key_read_pending()) {
      d.set_key_read_pending(false);
      d.key_mode_off();
    }
  } else {
    std::uint16_t key = 0;
    if (d.kb_get_key(key) != kOk) return run.error('F', 'B');
    commlib::reply_add_decimal(ctx, key & 0xFF);
  }
}

// MF: the ten short and ten long memory fields.
void run_memory_field(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  const int letter = commlib::arg_letter(ctx, "WR", 1, true);
  if (letter <= 0) return;
  const int kind = commlib::arg_letter(ctx, "SF", 2, true);
  if (kind <= 0) return;
  const long n = commlib::arg_number(ctx, 3);
  if (n < 1 || n > kMemoryFields) return run.wrong(3);
  InterpreterState& state = run.s.interpreter;
  std::string& field = (kind == 'F' ? state.short_fields : state.long_fields)[static_cast<std::size_t>(n - 1)];
  if (letter == 'W')
    field = commlib::arg_string(ctx, 4, kind == 'F' ? kShortMemoryField : kLongMemoryField);
  else
    run.add_field(field);
}

// S: the adjustment's state, or whether the balance is adjusting.
void run_state(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  const std::string what = commlib::arg_string(ctx, 1, 2);
  run.add_field(what);
  if (what == "BC") {
    int byte5 = 0, byte6 = 0;
    commlib::reply_add_decimal(ctx, run.s.info.adjustment_state(byte5, byte6));
    commlib::reply_add_decimal(ctx, byte5);
    commlib::reply_add_decimal(ctx, byte6);
  } else {
    commlib::reply_add_decimal(ctx, run.s.info.read_adjusting_bit());
  }
}

// SC: the balance's S and R operations.
void run_sc(CommandRun& run) {
  const int letter = commlib::arg_letter(run.ctx, "GPSR", 1, true);
  if (letter <= 0) return;
  if (letter == 'G' || letter == 'P') return run.wrong(1);
  if ((letter == 'S' ? run.s.info.sc_s_operation() : run.s.info.sc_r_operation()) != 0) run.error('F', 'B');
}

// SI: the balance's identity and information texts. A text whose telegram
// failed is never answered as an empty text: EF;T;SI when no intact reply
// came, EF;B;SI when the balance refused it (a device error set meanwhile,
// such as 311, still replaces either).
void run_information(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  Information& info = run.s.info;
  const int letter = commlib::arg_letter(ctx, "MNSUWDAVFHO", 1, true);
  if (letter <= 0) return;
  const int sub = static_cast<int>(commlib::arg_number(ctx, 2));
  std::string text;
  std::size_t max = 20;
  int r = 0;
  switch (letter) {
    case 'M': r = info.read_model_text(sub, text); break;
    case 'N': r = info.read_serial_number(sub, text), max = 12; break;
    case 'V': r = info.read_version(sub, text), max = 8; break;
    case 'H': r = info.read_info_text(sub, text); break;
    case 'F': r = info.read_hex_info(text), max = 8; break;
    case 'O': r = info.read_on_off_state(text); break;
    case 'A': commlib::reply_add_decimal(ctx, run.s.balance.high_resolution() ? 1 : 0); return;
    default: return;  // U, W (D and S are the first group's)
  }
  if (r != 0) return run.error('F', is_link_failure(run.s.engine.last_result()) ? 'T' : 'B');
  commlib::reply_add_text(ctx, text, max);
}

}  // namespace

bool run_second_group(CommandRun& run) {
  if (run.key_is("BI")) run_balance_information(run);
  else if (run.key_is("BK")) run.s.link.link_break();
  else if (run.key_is("BM")) run_parameter(run);
  else if (run.key_is("BS")) run_balance_settings(run);
  else if (run.key_is("DW")) run.error('F', 'U');
  else if (run.key_is("KB")) run_keyboard(run);
  else if (run.key_is("MF")) run_memory_field(run);
  else if (run.key_is("S")) run_state(run);
  else if (run.key_is("SC")) run_sc(run);
  else if (run.key_is("SI")) run_information(run);
  else return false;
  return true;
}

}  // namespace qtav
