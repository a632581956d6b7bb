#include "commlib/qtav/interpreter.h"

#include <cstring>

#include "commlib/fields.h"
#include "commlib/protocol_log.h"
#include "commlib/reply.h"
#include "commlib/scale_api.h"
#include "commlib/session.h"
#include "commlib/qtav/commands.h"
#include "commlib/qtav/engine_entries.h"

namespace qtav {
namespace {

constexpr std::string_view kAbortReply = "XB";

// The instance whose "XB" this thread sent last, so that its read-back
// answers "XB" without touching the kept reply of a running command.
thread_local const QtavState* t_abort_sent_to = nullptr;

// The state made by the attach entry; reached without writing anything, so a
// second thread may use it while a command runs.
QtavState& attached_state(commlib::Context& ctx) { return static_cast<QtavState&>(*ctx.engine); }

bool is_abort(const char* bytes, int length) { return length >= 2 && bytes[0] == 'X' && bytes[1] == 'B'; }

// A command other than PO and PC: its log line, the three groups with the
// identification gate, ED;F for a device error, and the closing CR.
void run_command(commlib::Context& ctx, QtavState& s) {
  commlib::protocol_log_command(ctx, ctx.command.bytes, ctx.command.length);
  ctx.reply.clear();
  CommandRun run{ctx, s};
  if (run_first_group(run) && ctx.reply.length() > 0) return;
  s.balance.clear_device_error();
  commlib::reply_echo(ctx);
  if (!run_second_group(run)) {
    if (!s.balance.identified()) {
      commlib::reply_error(ctx, 'D', 'I', false);
      commlib::reply_add_raw(ctx, "\r");
      return;
    }
    if (!run_third_group(run)) commlib::reply_error(ctx, 'F', 'U', true);
  }
  if (int code = s.balance.device_error(); code != 0) commlib::reply_error(ctx, 'D', 'F', false, code);
  commlib::reply_add_raw(ctx, "\r");
}

// A command other than "XB", under the call lock: the reply length.
int run_locked(commlib::Context& ctx, QtavState& s, char* bytes, int length) {
  t_abort_sent_to = nullptr;
  begin_command(ctx);
  commlib::command_begin(ctx, bytes, length);
  if (commlib::command_key_is(ctx, "PC")) {
    commlib::run_protocol_close(ctx);
  } else if (commlib::command_key_is(ctx, "PO")) {
    commlib::run_protocol_open(ctx);
  } else {
    run_command(ctx, s);
  }
  const int reply_length = ctx.reply.length();
  ctx.command = {};
  return reply_length;
}

// The reply "XB" for the thread that sent it: its length, or -size when it
// does not fit.
int copy_abort_reply(char* buffer, int size) {
  const int length = static_cast<int>(kAbortReply.size());
  const int n = length <= size ? length : size;
  if (n > 0) std::memcpy(buffer, kAbortReply.data(), static_cast<std::size_t>(n));
  return length <= size ? length : -size;
}

}  // namespace

int adjustment_code(int position) {
  static constexpr int kCodes[] = {0, 119, 118, 117, 120, 0, 122, 123, 112, 113, 0, 114};
  return position >= 0 && position < 12 ? kCodes[position] : 0;
}

int protocol_open(commlib::Context& ctx, const char* port) {
  QtavState& s = qtav_state(ctx);
  t_abort_sent_to = nullptr;
  commlib::protocol_log_check(ctx, "tracklog");
  commlib::trace_line(ctx, "/* Baudrate = %d\n */", ctx.settings.configured_speed);
  if (ctx.session.open_flag) return SCALE_ERR_BUSY;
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

int protocol_close(commlib::Context& ctx) {
  QtavState& s = qtav_state(ctx);
  // An "XB" sent before the close ended its command; it must not stop the
  // switch back to 9600 baud.
  s.engine.clear_abort();
  if (ctx.session.open_flag) {
    ctx.session.open_flag = false;
    s.balance.mark_establishing();
    if (!s.balance.naked()) s.balance.set_balance_baud(9600);
  }
  s.engine.attach(nullptr);
  s.link.link_close();
  return 0;
}

int protocol_command(commlib::Context& ctx, char* bytes, int length) {
  QtavState& s = attached_state(ctx);
  if (is_abort(bytes, length)) {
    s.engine.request_abort();
    t_abort_sent_to = &s;
    return static_cast<int>(kAbortReply.size());
  }
  std::lock_guard lock(ctx.call_lock);
  return run_locked(ctx, s, bytes, length);
}

int protocol_command_with_reply(commlib::Context& ctx, char* bytes, int length, char* buffer, int size) {
  QtavState& s = attached_state(ctx);
  if (is_abort(bytes, length)) {
    s.engine.request_abort();
    return copy_abort_reply(buffer, size);
  }
  std::lock_guard lock(ctx.call_lock);
  run_locked(ctx, s, bytes, length);
  return commlib::read_back_logged(ctx, buffer, size);
}

int protocol_read_reply(commlib::Context& ctx, char* buffer, int size) {
  QtavState& s = attached_state(ctx);
  if (t_abort_sent_to == &s) return copy_abort_reply(buffer, size);
  std::lock_guard lock(ctx.call_lock);
  return commlib::read_back_logged(ctx, buffer, size);
}


// ---- CommandRun ----

unsigned char CommandRun::at(int index) const {
  const commlib::CommandView& c = ctx.command;
  return (c.bytes && index >= 0 && index < c.length) ? static_cast<unsigned char>(c.bytes[index]) : 0;
}

bool CommandRun::key_is(std::string_view key) const { return commlib::command_key_is(ctx, key); }

char CommandRun::peek_letter(int n) const {
  int i = commlib::find_field(ctx, n);
  if (i < 0) return 0;
  while (at(i) == ' ') ++i;
  const unsigned char c = at(i);
  if (c == ';' || c == '\r' || c == 0) return 0;
  return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
}

void CommandRun::add_field(std::string_view text) { ctx.reply.append(";", text); }

void CommandRun::error(char class_letter, char code_letter, long number) {
  commlib::reply_error(ctx, class_letter, code_letter, true, number);
}

void CommandRun::device_error_reply() { commlib::reply_error(ctx, 'D', 'F', false, s.balance.device_error()); }

}  // namespace qtav
