#include "commlib/tlq/print_read.h"

#include <algorithm>
#include <array>
#include <limits>

#include "commlib/scale_api.h"
#include "commlib/tlq/engine_state.h"
#include "commlib/tlq/line_parser.h"
#include "commlib/weight_reply.h"
#include "platform/clock.h"

namespace tlq {

namespace {

constexpr std::uint8_t kLineEnd = '\n';
constexpr std::uint32_t kLineTimeoutMs = 1450;
// Characters of a line follow each other closer than this (three characters
// at 1200 baud take 25 ms).
constexpr std::uint32_t kLineGapMs = 30;
constexpr std::uint32_t kDefaultLimitMs = 300;
constexpr std::uint32_t kProbeLimitMs = 10000;
// The unit field starts this many characters before the end of a weight line.
constexpr std::size_t kUnitFromEnd = 5;

// One raw line read into `line`: the transport's result. `shortest` is the
// shortest line the caller takes (see link_read_raw).
int read_raw(commlib::Context& ctx, Line& line, std::size_t maximum, std::size_t shortest = 1,
             std::uint32_t timeout_ms = kLineTimeoutMs) {
  commlib::Link& link = engine_link(ctx);
  line.size = 0;
  return link.link_read_raw(link.serial_port_index(), reinterpret_cast<std::uint8_t*>(line.chars.data()),
                            std::min(maximum, kMaxLine), line.size, kLineEnd, timeout_ms, shortest);
}

// The answer to a command sent: a read that ended without its line end (a
// time-out, a line cut short) leaves the rest to come, so the next exchange
// first lets the line settle. A closed connection leaves nothing to come.
int read_answer(commlib::Context& ctx, Line& line, std::size_t maximum, std::size_t shortest = 1,
                std::uint32_t timeout_ms = kLineTimeoutMs) {
  const int result = read_raw(ctx, line, maximum, shortest, timeout_ms);
  if (result != 0 && result != commlib::SCALE_ERR_TCP_READ) engine_link(ctx).link_mark_unsettled();
  return result;
}

bool ends_line(const Line& line) { return line.size > 0 && line.chars[line.size - 1] == kLineEnd; }

// Before the balance is asked anything: drops what it may still send for an
// earlier exchange that ended without its line.
void settle_line(commlib::Context& ctx) { engine_link(ctx).link_settle(commlib::kReadByteMs); }

bool is_weight_length(std::size_t count) { return count == kShortLine || count == kLabelledLine; }

// A line the balance prints for a weight (asked for or on its own): of
// weight length, and read as a weight or a status line.
bool is_print_line(std::string_view line) {
  if (!is_weight_length(line.size())) return false;
  commlib::StatusRecord status;
  commlib::WeightRecord weight;
  std::uint8_t unit = 0;  // the engine's last unit stays as it is
  return tlq_parse_line(status, weight, line, unit) == kParsedLine;
}

// A stable reading needs a line whose unit field is not blank.
bool acceptable(std::string_view line, int mode) {
  return mode != kModeStable || line[line.size() - kUnitFromEnd] != ' ';
}

std::uint32_t limit_in_ms(const std::optional<commlib::BalanceNumber>& limit) {
  if (!limit) return 0;
  std::uint64_t magnitude = 0;
  int converted = commlib::number_to_integer(magnitude, *limit, 3, 0);
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (converted == -1 || magnitude > kMax) return static_cast<std::uint32_t>(kMax);
  return converted == 1 ? static_cast<std::uint32_t>(magnitude) : 0;
}

// The limit passed while no weight line was read. When every line that came
// was a weight line, none of them stable (a moving balance that prints only
// on request sends no further line), the read has timed out. Otherwise it
// failed (device error 310), and the balance's answer to the print may still
// be on its way: the next exchange first drops it, so it never answers that
// exchange.
int end_without_line(commlib::Context& ctx, bool only_unstable_weights) {
  if (only_unstable_weights) return kReadTimedOut;
  ctx.device_error = ERR_TLQ_NO_LINE;
  engine_link(ctx).link_mark_unsettled();
  return kReadFailed;
}

}  // namespace

std::string_view setting_command(int setting) {
  static constexpr std::array<std::string_view, 4> kSettings{"K", "L", "M", "N"};
  return setting >= 1 && setting <= 4 ? kSettings[static_cast<std::size_t>(setting - 1)] : std::string_view{};
}

int tlq_send(commlib::Context& ctx, std::string_view text) {
  settle_line(ctx);
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  bytes[size++] = 0x1b;
  for (char c : text.substr(0, bytes.size() - 3)) bytes[size++] = static_cast<std::uint8_t>(c);
  bytes[size++] = '\r';
  bytes[size++] = '\n';
  commlib::Link& link = engine_link(ctx);
  std::size_t written = 0;
  link.link_write_raw(link.serial_port_index(), bytes.data(), size, written);
  return 0;
}

// Only a line with its end counts: a line longer than the maximum is read to
// its end and dropped, so its rest never answers a later command.
int tlq_read_line(commlib::Context& ctx, Line& line, std::size_t maximum, std::uint32_t timeout_ms) {
  if (read_answer(ctx, line, maximum, 1, timeout_ms) == 0 && ends_line(line)) return kReadOk;
  if (line.size + 1 >= maximum) {
    engine_link(ctx).link_discard_line(kLineEnd, kLineTimeoutMs, kLineTimeoutMs);  // its rest is on its way
    ctx.device_error = ERR_TLQ_NO_LINE;
    return kReadFailed;
  }
  line.size = 0;
  ctx.device_error = 0;
  return kReadTimedOut;
}

// What waited before the question, and the rest of a line that was coming
// in, is dropped first; then every line that comes is read to its end, and
// print lines (of a balance that prints on its own or sent a line twice)
// are passed over until the answer comes or the line time-out passes.
int tlq_read_information(commlib::Context& ctx, std::string_view command, Line& line) {
  settle_line(ctx);
  engine_link(ctx).link_discard_line(kLineEnd, kLineGapMs, kLineTimeoutMs);
  tlq_send(ctx, command);
  const std::uint32_t start = plat::tick_ms();
  for (;;) {
    const std::uint32_t spent = plat::elapsed_ms(start, plat::tick_ms());
    if (spent >= kLineTimeoutMs) {
      line.size = 0;
      return kReadTimedOut;
    }
    const int r = tlq_read_line(ctx, line, kMaxLine, kLineTimeoutMs - spent);
    if (r != kReadOk || !is_print_line(line.text())) return r;
  }
}

// Before the print command goes out, a line the balance printed on its own
// may be waiting (auto-print); it is read first and examined like an answer.
// Only lines of weight length are taken as a hint of the line length, so a
// partial line after the purge cannot spoil the reads that follow. Stale
// input is dropped first, over TCP too, so an old line never answers a new
// print; after a print that went without its line, the line settles first.
int tlq_print_read(commlib::Context& ctx, Line& line, int mode, std::uint32_t limit_ms) {
  EngineState& state = engine_state(ctx);
  commlib::Link& link = engine_link(ctx);
  if (link.link_is_serial() && !state.ports.port_is_open(link.serial_port_index())) {
    // A port that did not open answers nothing: no need to wait for it.
    ctx.device_error = ERR_TLQ_NO_LINE;
    return kReadFailed;
  }
  settle_line(ctx);
  link.link_discard_input();
  if (limit_ms == 0) limit_ms = kDefaultLimitMs;
  const std::uint32_t start = plat::tick_ms();
  std::size_t expected = kLabelledLine;
  bool print_sent = false;
  bool weight_lines = false;  // weight lines came (in mode 2 none stable)
  bool other_bytes = false;   // a line or piece that is no weight line came

  for (;;) {
    Line read;
    int result = 0;
    if (!print_sent && state.auto_print_pending) {
      result = read_raw(ctx, read, expected, kShortLine);
      if (result == commlib::SCALE_ERR_TCP_TIMEOUT) state.auto_print_pending = false;
      if (result == 0 && is_weight_length(read.size)) expected = read.size;
    }
    if (!print_sent && read.size == 0) {
      tlq_send(ctx, kPrint);
      print_sent = true;
    }
    if (print_sent && read.size == 0) result = read_answer(ctx, read, expected, kShortLine);
    // After its unstable line a balance that prints only on request sends
    // nothing more: over TCP that wait's time-out is the end of the limit
    // below, as on a serial line, not a failed connection.
    const bool no_further_line = result == commlib::SCALE_ERR_TCP_TIMEOUT && weight_lines;
    if (result < 0 && !no_further_line) {
      line.chars.fill(' ');
      line.size = kLabelledLine;
      return result;
    }
    std::size_t count = result == 0 ? read.size : 0;
    bool late = plat::elapsed_ms(start, plat::tick_ms()) > limit_ms;
    if (is_weight_length(count)) {
      expected = count;
      print_sent = true;
      line = read;
      weight_lines = true;
      if (acceptable(line.text(), mode)) return kReadOk;
      if (late) return kReadTimedOut;
    } else {
      other_bytes = other_bytes || read.size > 0;
      if (late) return end_without_line(ctx, weight_lines && !other_bytes);
    }
  }
}

int tlq_read_weight(commlib::Context& ctx, commlib::WeightRecord& weight, commlib::StatusRecord& status, int mode,
                    const std::optional<commlib::BalanceNumber>& limit) {
  Line line;
  int r = tlq_print_read(ctx, line, mode, limit_in_ms(limit));
  if (r != kReadOk) return r;
  r = tlq_parse_line(status, weight, line.text(), engine_state(ctx).last_unit);
  if (r != kParsedLine) return r;
  return tlq_classify(weight, status, mode);
}

int tlq_weight_reply(commlib::Context& ctx, commlib::WeightText& text, commlib::WeightStatusCopy& copy, int mode,
                     const std::optional<commlib::BalanceNumber>& limit) {
  commlib::WeightRecord weight;
  commlib::StatusRecord status;
  int r = tlq_read_weight(ctx, weight, status, mode, mode == kModeStable ? limit : std::nullopt);
  copy = commlib::make_status_copy(weight, status);
  if (r != kReadingValid) return r;
  // No value kind "N" here: the level passed is that of a plain reading.
  const char state[] = {commlib::weight_state_letter(weight, status, 1), ';'};
  text = commlib::weight_reply_text(weight, status, 0, 0, std::string_view(state, sizeof state));
  return kReadingValid;
}

int tlq_tare(commlib::Context& ctx, int mode, const std::optional<commlib::BalanceNumber>& limit) {
  tlq_send(ctx, kTare);
  if (limit && commlib::number_is_negative(*limit)) return 0;
  commlib::WeightRecord weight;
  commlib::StatusRecord status;
  if (mode == kModeStable) return tlq_read_weight(ctx, weight, status, kModeStable, limit);
  return tlq_read_weight(ctx, weight, status, kModeSingle, std::nullopt);
}

int tlq_open_probe(commlib::Context& ctx) {
  Line line;
  int r = tlq_print_read(ctx, line, kModeStable, kProbeLimitMs);
  if (r == kReadOk) engine_state(ctx).online = true;
  return r;
}

}  // namespace tlq
