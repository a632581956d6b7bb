#include "commlib/qtav/engine_entries.h"

#include <memory>

#include "commlib/fields.h"
#include "commlib/protocol_log.h"
#include "commlib/reply.h"
#include "commlib/scale_api.h"
#include "commlib/session.h"

namespace qtav {

namespace {

commlib::LinkSettings link_settings(QtavState* state) {
  commlib::LinkSettings settings;
  settings.flavour = commlib::LinkSettings::Flavour::Qtav;
  settings.trace_line = [state](const std::string& line) {
    if (state->ctx) commlib::trace_line(*state->ctx, "%s", line.c_str());
  };
  return settings;
}

LinkHooks serial_hooks(QtavState* state) {
  LinkHooks hooks;
  hooks.trace = [state](std::string_view line) {
    if (state->ctx) commlib::trace_line(*state->ctx, "%.*s", static_cast<int>(line.size()), line.data());
  };
  hooks.attempts_exhausted = [state](int code) { state->balance.set_device_error(code); };
  hooks.abort = &state->engine.abort_flag();
  return hooks;
}

// Hands the switch values of the parameter string to the engine and transport.
void apply_settings(commlib::Context& ctx, QtavState& s) {
  const commlib::Settings& settings = ctx.settings;
  s.engine.set_address(settings.address);
  s.engine.set_attempts(settings.attempts);
  s.engine.set_zero_bytes(settings.zero_bytes);
  s.engine.set_speed(settings.configured_speed);
  s.balance.set_configured_speed(settings.configured_speed);
  s.balance.set_naked(settings.naked);
  if (settings.tcp) {
    s.link.tcp_set_host(settings.tcp_host);
    s.link.tcp_set_port(static_cast<std::uint32_t>(settings.tcp_port));
  }
}

void set_speed(commlib::Context& ctx, int baud) {
  QtavState& s = qtav_state(ctx);
  s.engine.set_speed(baud);
  s.balance.set_configured_speed(baud);
}

int open(commlib::Context& ctx, const char* port) {
  commlib::protocol_log_check(ctx, "tracklog");
  commlib::trace_line(ctx, "/* Baudrate = %d\n */", ctx.settings.configured_speed);
  if (ctx.session.open_flag) return SCALE_ERR_BUSY;
  QtavState& s = qtav_state(ctx);
  apply_settings(ctx, s);
  s.engine.clear_abort();
  if (s.link.link_open(port, 9600) < 0) {
    s.link.link_close();
    return SCALE_ERR_BUSY;
  }
  s.engine.attach(&s.transport);
  if (s.balance.connect_balance() != 0) {
    s.engine.attach(nullptr);
    s.link.link_close();
    return SCALE_ERR_NO_ANSWER;
  }
  ctx.session.open_flag = true;
  return 1;
}

int close(commlib::Context& ctx) {
  QtavState& s = qtav_state(ctx);
  if (ctx.session.open_flag) {
    ctx.session.open_flag = false;
    s.balance.mark_establishing();
    if (!s.balance.naked()) s.balance.set_balance_baud(9600);
  }
  s.engine.attach(nullptr);
  s.link.link_close();
  return 0;
}

int command(commlib::Context& ctx, char* bytes, int length) {
  QtavState& s = qtav_state(ctx);
  if (length >= 2 && bytes[0] == 'X' && bytes[1] == 'B') {
    s.engine.request_abort();
    ctx.reply.set("XB");
    return ctx.reply.length();
  }
  begin_command(ctx);
  commlib::command_begin(ctx, bytes, length);
  if (commlib::command_key_is(ctx, "PC")) {
    commlib::run_protocol_close(ctx);
  } else if (commlib::command_key_is(ctx, "PO")) {
    commlib::run_protocol_open(ctx);
  } else {
    commlib::protocol_log_command(ctx, bytes, length);
    ctx.reply.clear();
    commlib::reply_error(ctx, 'F', 'U', true);
    commlib::reply_add_raw(ctx, "\r");
  }
  return ctx.reply.length();
}

int read_reply(commlib::Context& ctx, char* buffer, int size) { return commlib::read_back_logged(ctx, buffer, size); }

// Makes the state with the context, so that "XB" from a second thread finds it.
void attach(commlib::Context& ctx) { qtav_state(ctx); }

}  // namespace

QtavState::QtavState()
    : link(timers, ports, link_settings(this)), serial(line, serial_hooks(this)) {}

QtavState::~QtavState() {
  engine.attach(nullptr);
  link.link_close();
}

QtavState& qtav_state(commlib::Context& ctx) {
  if (!ctx.engine) {
    auto state = std::make_unique<QtavState>();
    state->ctx = &ctx;
    ctx.engine = std::move(state);
  }
  return static_cast<QtavState&>(*ctx.engine);
}

void begin_command(commlib::Context& ctx) {
  QtavState& s = qtav_state(ctx);
  s.engine.clear_abort();
  s.balance.clear_device_error();
  ctx.device_error = 0;
}

const commlib::EngineTable kEngineTable{set_speed, open, close, command, read_reply, attach};

}  // namespace qtav
