#include "commlib/session.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "commlib/fendrel.h"
#include "commlib/modus.h"
#include "commlib/protocol_log.h"
#include "commlib/scale_api.h"

namespace commlib {

namespace {

int close_session(Context& ctx) {
  int result = ctx.engine_table().close(ctx);
  ctx.session.handle = -1;
  ctx.session.owner = 0;
  unload_bitmap_library(ctx);
  return result;
}

}  // namespace

// The whole open, its kept reply included, runs under the call lock: a
// command of another thread runs before or after it and reads back its own
// reply, never "OPENSTAT<r>".
int session_open(Context& ctx, const char* port, const char* modus) {
  if (!port) return SCALE_ERR_FAULT;
  std::lock_guard lock(ctx.call_lock);
  parse_modus(ctx, modus);
  ctx.engine_table().set_speed(ctx, ctx.settings.configured_speed);
  ctx.priority = ctx.settings.priority_level >= 1 ? PriorityClass::High : PriorityClass::Normal;

  int result = SCALE_ERR_BUSY;
  bool owner_ok = ctx.session.owner == 0 || ctx.session.owner == ctx.session.caller_id;
  if (owner_ok) {
    if (ctx.session.owner != 0 && ctx.session.handle >= 0) close_session(ctx);
    result = ctx.engine_table().open(ctx, port);
    if (result >= 0) {
      ctx.session.owner = ctx.session.caller_id;
      ctx.session.handle = result;
      load_bitmap_library(ctx, result);
    }
  }
  ctx.reply.set("OPENSTAT" + std::to_string(result));
  return result;
}

// A close from any thread waits for the running command (which ends within
// its own time limits) and never pulls the link from under it.
int session_close(Context& ctx) {
  std::lock_guard lock(ctx.call_lock);
  return close_session(ctx);
}

namespace {

// The caller's command in a buffer of the call's own, cut to kMaxCommand
// bytes, with CR and a NUL appended.
struct CommandCopy {
  std::array<char, kMaxCommand + 6> bytes{};
  int length = 0;  // CR included
};

CommandCopy copy_command(const char* command, int length) {
  CommandCopy copy;
  const int n = length < kMaxCommand ? length : kMaxCommand;
  std::memcpy(copy.bytes.data(), command, static_cast<std::size_t>(n));
  copy.bytes[n] = '\r';
  copy.bytes[n + 1] = '\0';
  copy.length = n + 1;
  return copy;
}

// Runs the command and reads its reply back into `buffer` of `size` bytes.
int command_and_read_back(Context& ctx, const char* command, int length, char* buffer, int size) {
  CommandCopy copy = copy_command(command, length);
  const EngineTable& engine = ctx.engine_table();
  if (engine.command_with_reply) return engine.command_with_reply(ctx, copy.bytes.data(), copy.length, buffer, size);
  engine.command(ctx, copy.bytes.data(), copy.length);
  return engine.read_reply(ctx, buffer, size);
}

}  // namespace

int session_write(Context& ctx, const char* command, int length) {
  if (length < 0) return length;
  if (!command) return SCALE_ERR_FAULT;
  CommandCopy copy = copy_command(command, length);
  ctx.engine_table().command(ctx, copy.bytes.data(), copy.length);
  return length;
}

int session_read(Context& ctx, char* buffer, int size) {
  if (size < 0 || (!buffer && size > 0)) return SCALE_ERR_FAULT;
  return ctx.engine_table().read_reply(ctx, buffer, size);
}

int session_command(Context& ctx, const char* command, int length, char* reply, int reply_size,
                    int* reply_length) {
  if (!command || !reply || !reply_length || reply_size < 1) return SCALE_ERR_FAULT;
  if (length <= 0) return session_write(ctx, command, length);
  // One byte stays free for the NUL: a reply that fills the buffer does not fit.
  // Only the read-back's result counts: an "XB" from a second thread must not
  // look at the kept reply of the command that is running.
  // (A one-byte buffer is read with size 1, since -0 could not tell.)
  const int room = reply_size - 1;
  int result = command_and_read_back(ctx, command, length, reply, room > 0 ? room : 1);
  if (result < 0 || result > room) result = -reply_size;
  *reply_length = result > 0 ? result : 0;
  reply[*reply_length] = '\0';
  return result;
}

int session_pid(Context& ctx, int caller_id) {
  ctx.session.caller_id = caller_id;
  return 1;
}

int session_open_pid(const Context& ctx) { return ctx.session.owner; }

int read_back(Context& ctx, char* buffer, int size) { return ctx.reply.copy_to(buffer, size); }

int read_back_logged(Context& ctx, char* buffer, int size) {
  if (ctx.log.active) {
    const std::string reply = ctx.reply.text();
    protocol_log_reply(ctx, reply.data(), static_cast<int>(reply.size()));
  }
  return read_back(ctx, buffer, size);
}

}  // namespace commlib
