/*
 * Writes the protocol log in either flavour. protocol_log_start chooses start_qtav or start_tlq,
 * which write the opening lines and fill ctx.log. Every later write goes through write_log, which
 * appends by path for Qtavlink or writes to the open FILE for Tlqlink. Command and reply lines
 * share log.column, so a reply comment can be padded to kReplyColumn after its call line.
 * deactivate resets the log after a close and before every start, so a failed start leaves it
 * inactive.
 */
#include "commlib/protocol_log.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "commlib/context.h"
#include "commlib/fields.h"
#include "commlib/reply.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace commlib {
namespace {

// The column at which a reply comment starts, counted from the start of the call line.
constexpr int kReplyColumn = 45;
constexpr std::size_t kMaxFileName = 79;
constexpr std::size_t kMaxTraceFormat = 150;
constexpr std::size_t kMaxTraceText = 203;

// System time, which can go back; elapsed_comment clamps a negative difference to zero.
std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// " 12/14/26,  10:01:02 */\n": the date and time of the start and close lines.
std::string date_time_comment() {
  const plat::LocalTime t = plat::local_time_now();
  char text[64];
  std::snprintf(text, sizeof text, " %02d/%02d/%02d,  %02d:%02d:%02d */\n", t.month, t.day, t.year % 100, t.hour,
                t.minute, t.second);
  return text;
}

std::string close_lines() { return "/* Protocol closed :" + date_time_comment() + "close();\n"; }

// Appends to the log's file, opened and closed again for this write.
bool append_to_file(const std::string& path, const std::string& text) {
  std::FILE* f = plat::open_own_file(path, true);
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Reports failure when the open, the write or the close fails; once opened, the file is closed
  // in every case.
  return std::fclose(f) == 0 && ok;
}

// Writes to the log in its flavour's way; errors just lose the text.
void write_log(Context& ctx, const std::string& text) {
  ProtocolLog& log = ctx.log;
  // An inactive log writes nothing, and both branches drop write errors.
  if (!log.active) return;
  if (ctx.flavour() == Flavour::Qtav) {
    append_to_file(log.path, text);
  } else if (log.file) {
    std::fwrite(text.data(), 1, text.size(), log.file);
  }
}

// start_ms is left as it is; start_qtav sets it again.
void deactivate(ProtocolLog& log) {
  if (log.file) std::fclose(log.file);
  log.file = nullptr;
  log.active = false;
  log.path.clear();
  log.column = 0;
}

// Command text for the call line: quotes and backslashes escaped, CR and LF
// written as \r and \n so that one command stays on one line.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

bool is_line_end(char c) { return c == '\r' || c == '\n' || c == '\0'; }

std::string call_line(Context& ctx, const char* command, int length) {
  // A length of zero or less gives an empty text.
  std::string_view text(command, length > 0 ? static_cast<std::size_t>(length) : 0);
  std::string_view key;
  // Qtavlink strips every trailing CR, LF and NUL and takes the key from the stripped text.
  // Tlqlink strips one such character and takes the first two bytes of the unstripped command,
  // dropping NULs at their end.
  if (ctx.flavour() == Flavour::Qtav) {
    while (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
    key = text.substr(0, 2);
  } else {
    if (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
    key = std::string_view(command, length > 0 ? static_cast<std::size_t>(length) : 0).substr(0, 2);
    while (!key.empty() && key.back() == '\0') key.remove_suffix(1);
  }
  // The line reads command("<text>","<key>*"); for example "SI\r" gives command("SI","SI*"); in
  // Qtavlink's flavour.
  std::string call = "command(\"";
  append_escaped(call, text);
  call += "\",\"";
  append_escaped(call, key);
  call += "*\");";
  return call;
}

std::string elapsed_comment(std::int64_t ms) {
  if (ms < 0) ms = 0;
  char text[48];
  // Hours, minutes, seconds and milliseconds since the start; hours are not wrapped.
  std::snprintf(text, sizeof text, "/*%2d:%02d:%02d.%03d */ ", static_cast<int>(ms / 3600000),
                static_cast<int>(ms / 60000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
  return text;
}

bool start_qtav(Context& ctx, const std::string& path) {
  ProtocolLog& log = ctx.log;
  // The start line is written before the log is marked active, so a file that cannot be appended
  // leaves the log off.
  if (!append_to_file(path, "/* Start:" + date_time_comment() + "open();\n")) return false;
  log.path = path;
  log.active = true;
  log.start_ms = wall_clock_ms();
  log.column = 0;
  return true;
}

bool start_tlq(Context& ctx, const std::string& path, const std::string& name) {
  ProtocolLog& log = ctx.log;
  log.file = plat::open_own_file(path, false);
  if (!log.file) return false;
  // The write of the head line is not checked; the log is active once the file opened.
  std::string head = "/* Protocol opened as File \"" + name + "\"." + date_time_comment() + "open();\n";
  std::fwrite(head.data(), 1, head.size(), log.file);
  log.path = path;
  log.active = true;
  return true;
}

}  // namespace

ProtocolLog::~ProtocolLog() {
  if (file) std::fclose(file);
}

bool protocol_log_start(Context& ctx, const std::string& file_name) {
  // A Tlqlink log still open gets its close lines first; a Qtavlink one is just dropped.
  if (ctx.flavour() == Flavour::Tlq && ctx.log.active) protocol_log_close(ctx);
  // Deactivating before the name check means a refused name also ends the old log.
  deactivate(ctx.log);
  if (!plat::is_plain_file_name(file_name)) return false;
  std::string path = working_path(ctx, file_name);
  return ctx.flavour() == Flavour::Qtav ? start_qtav(ctx, path) : start_tlq(ctx, path, file_name);
}

bool protocol_log_close(Context& ctx) {
  ProtocolLog& log = ctx.log;
  bool ok = false;
  // ok stays false for an inactive log, so a second close in a row reports failure.
  if (log.active && ctx.flavour() == Flavour::Qtav) {
    ok = append_to_file(log.path, close_lines());
  } else if (log.active && log.file) {
    std::string text = close_lines();
    ok = std::fwrite(text.data(), 1, text.size(), log.file) == text.size();
  }
  deactivate(log);
  return ok;
}

void protocol_log_command(Context& ctx, const char* command, int length) {
  ProtocolLog& log = ctx.log;
  // The column is reset even when nothing is logged, so a following reply is not padded against an
  // older line.
  log.column = 0;
  if (!log.active || !command) return;
  std::string call = call_line(ctx, command, length);
  if (ctx.flavour() == Flavour::Qtav) {
    write_log(ctx, elapsed_comment(wall_clock_ms() - log.start_ms) + call);
    // Only the call's length counts, not the elapsed-time prefix before it.
    log.column = static_cast<int>(call.size());
  } else {
    write_log(ctx, call);
  }
}

void protocol_log_reply(Context& ctx, const char* reply, int length) {
  ProtocolLog& log = ctx.log;
  if (!log.active || ctx.flavour() != Flavour::Qtav) return;
  std::string_view text(reply, length > 0 ? static_cast<std::size_t>(length) : 0);
  if (!text.empty() && is_line_end(text.back())) text.remove_suffix(1);
  // Padding brings the comment to column 45; a call already at or past it gets none.
  std::string line(log.column < kReplyColumn ? static_cast<std::size_t>(kReplyColumn - log.column) : 0, ' ');
  line += "/* [";
  line += text;
  line += "] */\n";
  write_log(ctx, line);
  log.column = 0;
}

void trace_line(Context& ctx, const char* format, ...) {
  if (!ctx.log.active || ctx.flavour() != Flavour::Qtav || !format) return;
  // Formats of kMaxTraceFormat characters or more are dropped without formatting.
  if (std::strlen(format) >= kMaxTraceFormat) return;
  char text[kMaxTraceText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  write_log(ctx, text);
}

void protocol_log_check(Context& ctx, const char* base_name) {
  if (ctx.log.active) return;
  std::string base = base_name;
  std::FILE* f = std::fopen(working_path(ctx, base + ".ini").c_str(), "r");
  if (!f) return;
  char line[81];
  bool on = false;
  // Stops at the first matching line. fgets reads at most 80 characters, so a longer line is
  // tested in pieces, each piece on its own; the match is case-sensitive.
  while (!on && std::fgets(line, sizeof line, f)) {
    on = line[0] != ';' && std::strstr(line, "PROTOCOL=ON") != nullptr;
  }
  std::fclose(f);
  // The ".pro" name goes through the same plain-name check as PO.
  if (on) protocol_log_start(ctx, base + ".pro");
}

void run_protocol_open(Context& ctx) {
  std::string name = arg_string(ctx, 1, kMaxFileName);
  if (protocol_log_start(ctx, name)) {
    reply_echo(ctx);
  } else {
    reply_error(ctx, 'F', 'P', true);
  }
}

void run_protocol_close(Context& ctx) {
  if (protocol_log_close(ctx)) {
    reply_echo(ctx);
  } else {
    reply_error(ctx, 'F', 'P', true);
  }
}

}  // namespace commlib
