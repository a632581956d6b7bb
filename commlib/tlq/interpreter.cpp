#include "commlib/tlq/interpreter.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "commlib/fields.h"
#include "commlib/link.h"
#include "commlib/protocol_log.h"
#include "commlib/reply.h"
#include "commlib/session.h"
#include "commlib/tlq/engine_state.h"
#include "commlib/tlq/line_parser.h"
#include "commlib/tlq/print_read.h"

namespace tlq {

namespace {

using commlib::Context;

constexpr std::string_view kInformationLetters = "MNSUWDAVFHO";
// The library's version as "SI;D" reports it.
constexpr std::string_view kVersion = "3,6,2,4";

using Limit = std::optional<commlib::BalanceNumber>;

// Field n as a time limit: none when missing; false after an error reply.
bool read_limit(Context& ctx, int n, Limit& limit) {
  commlib::BalanceNumber number{};
  int r = commlib::arg_number_binary(ctx, number, n);
  if (r < 0) return false;
  limit = r > 0 ? Limit(number) : std::nullopt;
  return true;
}

// ---- first group (no CR unless the handler adds it) ----

void run_restart(Context& ctx) {
  int letter = commlib::arg_letter(ctx, "RBCA", 1, true);
  if (letter != 'R') {
    if (letter > 0) ctx.reply.clear();  // B, C, A: left to the later groups
    return;
  }
  tlq_send(ctx, kRestart);
  commlib::reply_echo(ctx);
}

void run_library_info(Context& ctx) {
  int letter = commlib::arg_letter(ctx, kInformationLetters, 1, true);
  if (letter != 'D' && letter != 'S') {
    ctx.reply.clear();
    return;
  }
  commlib::reply_echo(ctx);
  if (letter == 'D') {
    commlib::reply_add_text(ctx, kVersion, kVersion.size());
  } else {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", commlib::Link::link_check_sum());
    commlib::reply_add_text(ctx, hex, sizeof hex);
  }
  commlib::reply_add_raw(ctx, "\r");
}

void run_clock(Context& ctx) {
  int letter = commlib::arg_letter(ctx, "WR", 1, true);
  if (letter <= 0) return;
  commlib::LibraryClock& clock = engine_state(ctx).clock;
  if (letter == 'W') commlib::clock_set(clock, static_cast<std::uint32_t>(commlib::arg_number(ctx, 2)));
  commlib::reply_echo(ctx);
  if (letter == 'R') commlib::reply_add_decimal(ctx, commlib::clock_read(clock));
}

// True when the first group answered the command.
bool run_first_group(Context& ctx) {
  ctx.reply.clear();
  if (commlib::command_key_is(ctx, "SD")) {
    run_restart(ctx);
  } else if (commlib::command_key_is(ctx, "SI")) {
    run_library_info(ctx);
  } else if (commlib::command_key_is(ctx, "ST")) {
    run_clock(ctx);
  }
  return ctx.reply.length() > 0;
}

// ---- second group (no identification needed) ----

// A read that failed on the connection answers as a failed line exchange,
// so the caller notices a dead connection.
void reply_read_failure(Context& ctx, int r) {
  if (r == kReadingRefused) commlib::reply_error(ctx, 'F', 'B', true);
  if (r == kReadTimedOut || r < 0) commlib::reply_error(ctx, 'F', 'T', true);
}

void run_keyboard(Context& ctx) {
  int letter = commlib::arg_letter(ctx, "LFG", 1, true);
  if (letter == 'L') tlq_send(ctx, kKeyboardLock);
  if (letter == 'F') tlq_send(ctx, kKeyboardRelease);
}

void run_setting(Context& ctx) {
  int what = commlib::arg_letter(ctx, "MWFDSATCULYXPp", 2, true);
  if (what <= 0) return;
  int access = commlib::arg_letter(ctx, "RWO", 1, true);
  if (access != 'W') return;
  long value = commlib::arg_number(ctx, 3);
  if (value < 0) {
    commlib::reply_wrong_argument(ctx, 3);
    return;
  }
  std::string_view setting = setting_command(static_cast<int>(value));
  if (what == 'M' && !setting.empty()) tlq_send(ctx, setting);
}

// A line read that brought nothing usable answers as a failed read (a full
// line without its end answers the device error 310). A NUL byte in the
// line is left out, never the rest of the line after it.
void run_balance_info(Context& ctx) {
  int letter = commlib::arg_letter(ctx, kInformationLetters, 1, true);
  if (letter != 'M' && letter != 'N') return;
  Line line;
  const int r = tlq_read_information(ctx, letter == 'M' ? kInformation1 : kInformation2, line);
  if (r != kReadOk) return reply_read_failure(ctx, r);
  std::string text(line.text());
  std::erase(text, '\0');
  commlib::reply_add_text(ctx, text, text.size());
}

// True when the second group answered the command.
bool run_second_group(Context& ctx) {
  if (commlib::command_key_is(ctx, "KB")) {
    run_keyboard(ctx);
  } else if (commlib::command_key_is(ctx, "BK")) {
    engine_link(ctx).link_break();
  } else if (commlib::command_key_is(ctx, "BS")) {
    run_setting(ctx);
  } else if (commlib::command_key_is(ctx, "SI")) {
    run_balance_info(ctx);
  } else {
    return false;
  }
  return true;
}

// ---- weight group ----

// Status byte 7 within the weight status copy (weight bytes 5-7 come first).
constexpr std::size_t kCopyStatusByte7 = 3 + 7;

void run_weight(Context& ctx) {
  int letter = commlib::arg_letter(ctx, "S", 1, true);
  if (letter < 0) return;
  if (letter == 0) commlib::reply_echo(ctx);
  int mode = letter == 'S' ? kModeStable : kModeSingle;
  Limit limit;
  if (!read_limit(ctx, 2, limit)) return;
  commlib::reply_add_raw(ctx, ";");
  commlib::WeightText text;
  commlib::WeightStatusCopy copy{};
  int r = tlq_weight_reply(ctx, text, copy, mode, limit);
  switch (r) {
    case kReadingValid:
      commlib::reply_add_raw(ctx, text.view());
      if (commlib::command_key_is(ctx, "WT")) commlib::reply_add_decimal(ctx, copy[kCopyStatusByte7]);
      if (commlib::command_key_is(ctx, "WS")) commlib::reply_add_hex(ctx, copy.data(), copy.size());
      break;
    case kReadingError: commlib::reply_error(ctx, 'D', 'F', false, ctx.device_error); break;
    case kReadingOverload: commlib::reply_add_raw(ctx, "H;;X;"); break;
    case kReadingUnderload: commlib::reply_add_raw(ctx, "L"); break;
    default: reply_read_failure(ctx, r); break;
  }
}

void run_tare(Context& ctx) {
  int letter = commlib::arg_letter(ctx, "DSRC", 1, true);
  int r = 0;
  if (letter == 'D') {
    r = tlq_tare(ctx, kModeSingle, std::nullopt);
  } else if (letter == 'S') {
    Limit limit;
    if (!read_limit(ctx, 2, limit)) return;
    r = tlq_tare(ctx, kModeStable, limit);
  }
  if (r == kReadingError) r = kReadingRefused;
  reply_read_failure(ctx, r);
}

// True when the weight group knows the key.
bool run_weight_group(Context& ctx) {
  if (commlib::command_key_is(ctx, "W") || commlib::command_key_is(ctx, "WS") ||
      commlib::command_key_is(ctx, "WT")) {
    run_weight(ctx);
  } else if (commlib::command_key_is(ctx, "T") || commlib::command_key_is(ctx, "TS")) {
    run_tare(ctx);
  } else {
    return false;
  }
  return true;
}

// The command with its reply left in the kept reply (under the command lock).
int run_command(Context& ctx, char* bytes, int length) {
  ctx.device_error = 0;
  commlib::command_begin(ctx, bytes, length);
  if (commlib::command_key_is(ctx, "PC")) {
    commlib::run_protocol_close(ctx);
    return ctx.reply.length();
  }
  if (commlib::command_key_is(ctx, "PO")) {
    commlib::run_protocol_open(ctx);
    return ctx.reply.length();
  }
  commlib::protocol_log_command(ctx, bytes, length);
  if (run_first_group(ctx)) return ctx.reply.length();

  ctx.device_error = 0;
  commlib::reply_echo(ctx);
  if (!run_second_group(ctx)) {
    if (!engine_state(ctx).online) {
      commlib::reply_error(ctx, 'D', 'I', false);
      return commlib::reply_add_raw(ctx, "\r");
    }
    if (!run_weight_group(ctx)) commlib::reply_error(ctx, 'F', 'U', true);
  }
  if (ctx.device_error != 0) commlib::reply_error(ctx, 'D', 'F', false, ctx.device_error);
  return commlib::reply_add_raw(ctx, "\r");
}

}  // namespace

// Every command holds the call lock (see commlib/context.h): a command sent
// from a second thread (callers may send "XB" meanwhile, which Tlqlink runs
// as an ordinary command), an open or a close waits instead of overwriting
// the running command's state and reply or closing its link.
int protocol_command(Context& ctx, char* bytes, int length) {
  std::lock_guard<std::mutex> lock(ctx.call_lock);
  return run_command(ctx, bytes, length);
}

int protocol_command_with_reply(Context& ctx, char* bytes, int length, char* buffer, int size) {
  std::lock_guard<std::mutex> lock(ctx.call_lock);
  run_command(ctx, bytes, length);
  return commlib::read_back(ctx, buffer, size);
}

}  // namespace tlq
