// Tlqlink's definition: INI section, flavour and the TLQ engine's entries.
#include "commlib/engine.h"
#include "commlib/scale_api.h"
#include "commlib/session.h"
#include "commlib/tlq/engine_state.h"
#include "commlib/tlq/interpreter.h"
#include "commlib/tlq/print_read.h"

namespace tlq {

namespace {

using commlib::Context;

// Line speeds the balance knows; any other configured speed opens at 1200.
int supported_speed(std::uint32_t baud) {
  switch (baud) {
    case 2400: case 4800: case 9600: case 19200: case 38400: case 57600: return static_cast<int>(baud);
    default: return 1200;
  }
}

void set_speed(Context& ctx, int baud) { engine_link(ctx).link_set_baud(static_cast<std::uint32_t>(baud)); }

// Hands the TCP switches to the link. A host that does not resolve leaves no
// address, so the link's open refuses it (and closes an earlier connection).
void select_medium(Context& ctx) {
  if (!ctx.settings.tcp) return;
  commlib::Link& link = engine_link(ctx);
  link.tcp_set_port(static_cast<std::uint32_t>(ctx.settings.tcp_port));
  link.tcp_set_host(ctx.settings.tcp_host);
}

// 1 a stable line came (online), 2 only unstable lines, 3 no line (device
// error 310), or the TCP read error or time-out. A link that does not open
// is reported at once and never written to: a serial port with the port
// error, so no caller takes a missing port for an open session.
int open(Context& ctx, const char* port) {
  commlib::Link& link = engine_link(ctx);
  select_medium(ctx);
  int speed = supported_speed(link.link_get_baud());
  if (link.link_open(port, static_cast<std::uint32_t>(speed)) < 0)
    return link.link_is_serial() ? SCALE_ERR_PORT : SCALE_ERR_TCP_READ;
  int r = tlq_open_probe(ctx);
  if (r == kReadOk) r = 1;
  if (r < 0) link.link_close();
  return r;
}

int close(Context& ctx) {
  engine_link(ctx).link_close();
  return 0;
}

int read_reply(Context& ctx, char* buffer, int size) { return commlib::read_back(ctx, buffer, size); }

// Makes the engine's state and link with the context.
void attach(Context& ctx) { engine_link(ctx); }

}  // namespace

EngineState& engine_state(Context& ctx) { return commlib::extension<EngineState>(ctx.engine); }

commlib::Link& engine_link(Context& ctx) {
  EngineState& state = engine_state(ctx);
  if (!state.link) {
    commlib::LinkSettings settings;
    settings.flavour = commlib::LinkSettings::Flavour::Tlq;
    settings.read_trace_file = commlib::working_path(ctx, "srvtlq.trc");
    state.link = std::make_unique<commlib::Link>(state.timers, state.ports, settings);
  }
  return *state.link;
}

const commlib::EngineTable kEngineTable{set_speed, open, close, protocol_command, read_reply, attach,
                                        protocol_command_with_reply};

}  // namespace tlq

namespace commlib {

const LibraryDefinition& library_definition() {
  static const LibraryDefinition definition{"Tlqlink", Flavour::Tlq, "TLQ communication lib", &tlq::kEngineTable};
  return definition;
}

}  // namespace commlib
