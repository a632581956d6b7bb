#pragma once
// The TLQ engine's state of one library instance, kept in the context's
// engine slot: the link with its timers and serial ports, the online flag,
// the auto-print state, the last unit seen and the library clock.
#include <cstdint>
#include <memory>

#include "commlib/context.h"
#include "commlib/engine.h"
#include "commlib/link.h"
#include "commlib/serial_port.h"
#include "commlib/timers.h"

namespace tlq {

struct EngineState : commlib::ContextExtension {
  commlib::TimerSystem timers;
  commlib::SerialPorts ports;
  std::unique_ptr<commlib::Link> link;  // made on first use (needs the working folder)

  // Set when an open probe read a stable line; never cleared while loaded.
  bool online = false;
  // Cleared when a read ahead of a print times out over TCP.
  bool auto_print_pending = true;
  // Unit index of the last line whose unit field was not blank.
  std::uint8_t last_unit = 0;
  commlib::LibraryClock clock;
};

// The instance's engine state, made on first use.
EngineState& engine_state(commlib::Context& ctx);
// The instance's link, made on first use.
commlib::Link& engine_link(commlib::Context& ctx);

// The engine's five entries.
extern const commlib::EngineTable kEngineTable;

}  // namespace tlq
