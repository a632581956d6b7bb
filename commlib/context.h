#pragma once
// All state of one loaded library instance, in one object.
//
// The exports of a library work on that library's single Context (see
// commlib/exports.cpp); in-process tests make as many as they like. Engines
// and transports keep their own state in the two extension slots, so the
// framework does not need to know their types. The engine's attach entry
// makes them when the context is made:
//
//   struct QtavState : commlib::ContextExtension { ... };
//   void attach(Context& ctx) { ctx.engine = std::make_unique<QtavState>(); }
//   auto& s = static_cast<QtavState&>(*ctx.engine);
//
// or, for state that only the caller's thread reaches, on first use:
//   auto& link = commlib::extension<LinkState>(ctx.transport);
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "commlib/engine.h"
#include "commlib/fendrel.h"
#include "commlib/kept_reply.h"
#include "commlib/protocol_log.h"
#include "commlib/scale_api.h"

namespace commlib {

// Base of the state an engine or transport keeps in a context.
struct ContextExtension {
  virtual ~ContextExtension() = default;
};

// The extension of type T in `slot`, default-constructed on first use.
template <typename T>
T& extension(std::unique_ptr<ContextExtension>& slot) {
  if (!slot) slot = std::make_unique<T>();
  return static_cast<T&>(*slot);
}

inline constexpr int kDefaultSpeed = 9600;

// The switch values of the parameter string. They persist from one open to
// the next; naked mode and TCP mode, once on, stay on. The configured speed
// lives only here: transports keep just the line's current speed.
struct Settings {
  int configured_speed = kDefaultSpeed;  // switch B or "SRVCOM.INI"
  int address = 0;                       // switch A
  int attempts = 3;                      // switch R, 0..15
  int zero_bytes = 0;                    // switch 0, 0..4
  int priority_level = 0;                // switch Y, -2..2
  bool naked = false;                    // switch N aked
  bool tcp = false;                      // switch IP given
  std::string tcp_host;                  // switch IP
  int tcp_port = kDefaultTcpPort;        // switch PT
};

struct Session {
  int handle = -1;      // result of the last successful open; -1 when none
  int owner = 0;        // caller id recorded by the last successful open
  int caller_id = 0;    // set by _scale_pid; never reset
  bool open_flag = false;  // set by an engine while its connection stands
};

// Process priority: recorded, not changed (no per-process priority classes
// here). Every open sets it from the priority level; the serial line raises
// it while it writes.
enum class PriorityClass { Normal, High };

// The command being run: `length` bytes ending with CR, then a NUL.
struct CommandView {
  char* bytes = nullptr;
  int length = 0;
};

struct Context {
  explicit Context(const LibraryDefinition& definition) : library(definition) {
    if (library.engine->attach) library.engine->attach(*this);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Flavour flavour() const { return library.flavour; }
  const EngineTable& engine_table() const { return *library.engine; }

  const LibraryDefinition& library;
  Settings settings;
  Session session;
  PriorityClass priority = PriorityClass::Normal;
  KeptReply reply;
  CommandView command;
  int device_error = 0;  // reported as ED;F;n; engines clear it per command
  // Held while a call works on the session, so that calls from several
  // threads never overlap: the session takes it for an open and a close
  // (commlib/session.cpp), the engines for a command and its read-back
  // (Qtavlink's "XB" never takes it, so it reaches a running command).
  std::mutex call_lock;
  ProtocolLog log;
  BitmapLibrary fendrel;
  // Folder of "SRVCOM.INI", "tracklog.ini" and protocol files; "" is the
  // current directory.
  std::string working_dir;

  std::unique_ptr<ContextExtension> transport;  // the transport's state
  std::unique_ptr<ContextExtension> engine;     // the engine's state
};

// A file of the working folder.
std::string working_path(const Context& ctx, const std::string& name);

}  // namespace commlib
