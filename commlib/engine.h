#pragma once
// The engine behind the exports: five entries that each library supplies as
// one table (like a backend), and the library's definition.
//
// Qtavlink's engine is its qTAV command interpreter, Tlqlink's the TLQ
// engine. Every entry works on the instance's single context; the exports
// (commlib/exports.cpp) reach the balance only through these entries.
namespace commlib {

struct Context;

enum class Flavour {
  Qtav,  // Qtavlink: appending, time-stamped protocol log; \n \r \xHH in quoted fields
  Tlq,   // Tlqlink: protocol file kept open, truncated by PO; plain backslash escapes
};

struct EngineTable {
  // The configured serial speed for the next open; the engine hands it to its transport.
  void (*set_speed)(Context& ctx, int baud);
  // Opens the session on `port`: 0 or more for an open session, a negative
  // code otherwise (the transport is then closed again). Called with
  // ctx.call_lock held.
  int (*open)(Context& ctx, const char* port);
  // Ends the session and closes the transport, open or not. Returns 0.
  // Called with ctx.call_lock held.
  int (*close)(Context& ctx);
  // Runs one command: `command` holds `length` bytes ending with CR, followed
  // by a NUL; the buffer is writable (the key is turned to upper case in
  // place). Leaves the reply in ctx.reply and returns its length. Takes
  // ctx.call_lock while it works on the session.
  int (*command)(Context& ctx, char* command, int length);
  // The body of _scale_read: copies the kept reply into `buffer` of `size`
  // bytes; returns its length, or -size when it does not fit (see
  // read_back() and read_back_logged() in commlib/session.h).
  int (*read_reply)(Context& ctx, char* buffer, int size);
  // Optional (may be left out): called once when the context is made, before
  // any other entry, to create the engine's (and its transport's) state in
  // ctx.engine and ctx.transport. State made here is safe to reach from the
  // second thread that may send "XB" while a command runs.
  void (*attach)(Context& ctx) = nullptr;
  // Optional: command and read_reply as one step under ctx.call_lock, which
  // no command, open or close of another thread can come between. Returns
  // read_reply's result. Without it, _scale_command runs command, then
  // read_reply.
  int (*command_with_reply)(Context& ctx, char* command, int length, char* buffer, int size) = nullptr;
};

struct LibraryDefinition {
  const char* name;         // "Qtavlink", "Tlqlink"
  Flavour flavour;
  const char* ini_section;  // section of "SRVCOM.INI"
  const EngineTable* engine;
};

// The definition of the library being built. Each library defines it once,
// beside its engine (commlib/qtav/, commlib/tlq/); the exports use it to
// build the instance's context.
const LibraryDefinition& library_definition();

}  // namespace commlib
