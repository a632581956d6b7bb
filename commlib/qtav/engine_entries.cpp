/*
 * Holds one context's qTAV state: the transport, telegram engine, balance, display and
 * interpreter, bundled in one context extension. qtav_state creates this state on first use. The
 * link settings and serial hooks capture the state pointer, so trace lines reach the context, an
 * exhausted attempt count sets the balance's device error, and both links watch the engine's abort
 * flag. begin_command resets that flag and the error values before each command.
 */
#include "commlib/qtav/engine_entries.h"

#include <memory>

#include "commlib/protocol_log.h"

namespace qtav {

namespace {

commlib::LinkSettings link_settings(QtavState* state) {
  commlib::LinkSettings settings;
  settings.flavour = commlib::LinkSettings::Flavour::Qtav;
  settings.trace_line = [state](const std::string& line) {
    // The ctx pointer is assigned only after the constructor has run, so trace output before then
    // is dropped.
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
  // The serial link reads the engine's atomic flag directly, so request_abort from another thread
  // stops its retries.
  hooks.abort = &state->engine.abort_flag();
  return hooks;
}

void set_speed(commlib::Context& ctx, int baud) {
  QtavState& s = qtav_state(ctx);
  s.engine.set_speed(baud);
  // The speed is kept in both the engine and the balance.
  s.balance.set_configured_speed(baud);
}

// Makes the state with the context, so that "XB" from a second thread finds it.
void attach(commlib::Context& ctx) { qtav_state(ctx); }

}  // namespace

// Hands the switch values of the parameter string to the engine and transport.
void apply_settings(commlib::Context& ctx, QtavState& s) {
  const commlib::Settings& settings = ctx.settings;
  s.engine.set_address(settings.address);
  s.engine.set_attempts(settings.attempts);
  s.engine.set_zero_bytes(settings.zero_bytes);
  s.engine.set_speed(settings.configured_speed);
  s.balance.set_configured_speed(settings.configured_speed);
  s.balance.set_naked(settings.naked);
  // The host and port are set only when TCP is selected.
  if (settings.tcp) {
    s.link.tcp_set_host(settings.tcp_host);
    s.link.tcp_set_port(static_cast<std::uint32_t>(settings.tcp_port));
  }
}

QtavState::QtavState()
    : link(timers, ports, link_settings(this)), serial(line, serial_hooks(this)) {
  // The abort flag is handed over in the body, after every member, the engine included, is built.
  link.set_abort_flag(&engine.abort_flag());
}

QtavState::~QtavState() {
  // The engine's link pointer is cleared first, so a late request_abort no longer wakes the link
  // that is being closed.
  engine.attach(nullptr);
  link.link_close();
}

QtavState& qtav_state(commlib::Context& ctx) {
  // The state is created once per context. The cast below relies on the extension having been made
  // here.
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

const commlib::EngineTable kEngineTable{set_speed,           protocol_open, protocol_close, protocol_command,
                                         protocol_read_reply, attach,        protocol_command_with_reply};

}  // namespace qtav
