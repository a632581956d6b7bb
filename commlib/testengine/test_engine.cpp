#include "commlib/testengine/test_engine.h"

#include <string>

#include "commlib/fields.h"
#include "commlib/protocol_log.h"
#include "commlib/reply.h"
#include "commlib/scale_api.h"
#include "commlib/session.h"

namespace commlib::test_engine {
namespace {

// Every entry but attach relies on attach having already installed a State as the context's
// extension.
State& state(Context& ctx) { return static_cast<State&>(*ctx.engine); }

void attach(Context& ctx) { ctx.engine = std::make_unique<State>(); }

void set_speed(Context& ctx, int baud) { state(ctx).line_speed = baud; }

int open(Context& ctx, const char* port) {
  // Only the Qtav flavour refuses a second open while open_flag is set; the other flavour falls
  // through and opens again.
  if (ctx.flavour() == Flavour::Qtav) {
    protocol_log_check(ctx, "tracklog");
    trace_line(ctx, "/* Baudrate = %d\n */", ctx.settings.configured_speed);
    if (ctx.session.open_flag) return SCALE_ERR_BUSY;
  }
  // Qtav answers SCALE_ERR_BUSY for "NONE". The other flavour answers 3, which session_open takes
  // as a handle because it is not negative.
  if (std::string(port) == "NONE") return ctx.flavour() == Flavour::Qtav ? SCALE_ERR_BUSY : 3;
  ctx.session.open_flag = true;
  return 1;
}

int close(Context& ctx) {
  ctx.session.open_flag = false;
  return 0;
}

void add_settings(Context& ctx) {
  const Settings& s = ctx.settings;
  for (int value : {s.configured_speed, s.address, s.attempts, s.zero_bytes, s.priority_level, int{s.naked},
                    int{s.tcp}}) {
    reply_add_decimal(ctx, value);
  }
  reply_add_text(ctx, s.tcp_host, 80);
  reply_add_decimal(ctx, s.tcp_port);
  reply_add_decimal(ctx, state(ctx).line_speed);
}

void add_letters(Context& ctx) {
  // arg_int is negative for a missing or empty field and leaves its own error reply, so nothing
  // more is added.
  long count = arg_int(ctx, 1);
  if (count < 0) return;
  reply_add_raw(ctx, ";");
  // The room check stops at the kept reply's capacity, so a huge n cannot run past it.
  for (long i = 0; i < count && ctx.reply.room() > 0; ++i) reply_add_raw(ctx, "x");
}

void add_number(Context& ctx) {
  BalanceNumber number{};
  // A result of 0 or less (a bad number, or in the TLQ flavour a missing one) adds nothing.
  if (arg_number_binary(ctx, number, 1) <= 0) return;
  reply_add_number(ctx, number, static_cast<int>(arg_number(ctx, 2)));
}

void add_letter_position(Context& ctx) {
  // arg_letter gives a position from 1, or 0 or -1 after it has written its error reply.
  int position = arg_letter(ctx, "RW", 1);
  if (position > 0) reply_add_decimal(ctx, position);
}

void add_fendrel(Context& ctx) {
  reply_add_decimal(ctx, ctx.fendrel.loaded() ? 1 : 0);
  if (ctx.fendrel.loaded()) reply_add_text(ctx, ctx.fendrel.bitmap_path, 250);
}

void run_test_command(Context& ctx) {
  reply_echo(ctx);
  if (command_key_is(ctx, "ZE")) {
    reply_add_text(ctx, arg_string(ctx, 1, 250), 250);
  } else if (command_key_is(ctx, "ZS")) {
    add_settings(ctx);
  } else if (command_key_is(ctx, "ZL")) {
    add_letters(ctx);
  } else if (command_key_is(ctx, "ZN")) {
    add_number(ctx);
  } else if (command_key_is(ctx, "ZA")) {
    add_letter_position(ctx);
  } else if (command_key_is(ctx, "ZF")) {
    add_fendrel(ctx);
  } else {
    // An unknown key answers EF;U followed by the key.
    reply_error(ctx, 'F', 'U', true);
  }
  // The CR ends error replies too.
  reply_add_raw(ctx, "\r");
}

int command(Context& ctx, char* bytes, int length) {
  // XB is matched on the raw bytes before command_begin, so the parsed state of a running command
  // stays untouched; only the abort flag and the kept reply change.
  if (length >= 2 && bytes[0] == 'X' && bytes[1] == 'B') {
    state(ctx).abort = true;
    ctx.reply.set("XB");
    return ctx.reply.length();
  }
  state(ctx).abort = false;
  ctx.device_error = 0;
  command_begin(ctx, bytes, length);
  // PO and PC skip the echo, the log and the reply clear that test commands get here.
  if (command_key_is(ctx, "PC")) {
    run_protocol_close(ctx);
  } else if (command_key_is(ctx, "PO")) {
    run_protocol_open(ctx);
  } else {
    protocol_log_command(ctx, bytes, length);
    ctx.reply.clear();
    run_test_command(ctx);
  }
  return ctx.reply.length();
}

int read_reply(Context& ctx, char* buffer, int size) {
  // Qtav logs the reply before copying it; both paths return -size when it does not fit.
  return ctx.flavour() == Flavour::Qtav ? read_back_logged(ctx, buffer, size) : read_back(ctx, buffer, size);
}

}  // namespace

const EngineTable kTable{set_speed, open, close, command, read_reply, attach};

}  // namespace commlib::test_engine
