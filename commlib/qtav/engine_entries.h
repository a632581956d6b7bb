#pragma once
// Qtavlink's engine behind the exports: the instance's transport, telegram
// engine and balance operations in one context extension, and the five
// engine entries, which are the command interpreter's (interpreter.h).
#include "commlib/context.h"
#include "commlib/link.h"
#include "commlib/qtav/balance.h"
#include "commlib/qtav/display.h"
#include "commlib/qtav/engine.h"
#include "commlib/qtav/info.h"
#include "commlib/qtav/interpreter.h"
#include "commlib/qtav/link.h"
#include "commlib/qtav/transport_link.h"
#include "commlib/serial_port.h"
#include "commlib/timers.h"

namespace qtav {

struct QtavState : commlib::ContextExtension {
  QtavState();
  ~QtavState() override;

  commlib::Context* ctx = nullptr;  // the context this state belongs to
  commlib::TimerSystem timers;
  commlib::SerialPorts ports;
  commlib::Link link;
  TelegramEngine engine;
  Balance balance{engine};
  Information info{engine, balance};
  DisplayTerminal display{engine, balance};
  TransportByteLine line{link};
  SerialTelegramLink serial;
  TransportTelegramLink transport{link, serial};
  InterpreterState interpreter;
};

// The instance's state, made on first use.
QtavState& qtav_state(commlib::Context& ctx);

// Hands the switch values of the parameter string to the engine and transport.
void apply_settings(commlib::Context& ctx, QtavState& s);

// Starts a command: clears the abort flag and the device error.
void begin_command(commlib::Context& ctx);

extern const commlib::EngineTable kEngineTable;

}  // namespace qtav
