#include "commlib/tlq/print_read.h"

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
constexpr std::uint32_t kDefaultLimitMs = 300;
constexpr std::uint32_t kProbeLimitMs = 10000;
// The unit field starts this many characters before the end of a weight line.
constexpr std::size_t kUnitFromEnd = 5;

// One raw line read: the transport's result and the bytes it delivered.
struct RawRead {
  int result = 0;
  std::string bytes;
};

RawRead read_raw(commlib::Context& ctx, std::size_t maximum) {
  commlib::Link& link = engine_link(ctx);
  std::string buffer(maximum + 1, '\0');
  std::size_t count = 0;
  RawRead read;
  read.result = link.link_read_raw(link.serial_port_index(), reinterpret_cast<std::uint8_t*>(buffer.data()),
                                   maximum, count, kLineEnd, kLineTimeoutMs);
  read.bytes.assign(buffer.data(), count);
  return read;
}

// The answer to a command sent: a read that ended without its line end (a
// time-out, a line cut short) leaves the rest to come, so the next exchange
// first lets the line settle. A closed connection leaves nothing to come.
RawRead read_answer(commlib::Context& ctx, std::size_t maximum) {
  RawRead read = read_raw(ctx, maximum);
  if (read.result != 0 && read.result != commlib::SCALE_ERR_TCP_READ) engine_link(ctx).link_mark_unsettled();
  return read;
}

// Before the balance is asked anything: drops what it may still send for an
// earlier exchange that ended without its line.
void settle_line(commlib::Context& ctx) { engine_link(ctx).link_settle(commlib::kReadByteMs); }

bool is_weight_length(std::size_t count) { return count == kShortLine || count == kLabelledLine; }

// A stable reading needs a line whose unit field is not blank.
bool acceptable(const std::string& line, int mode) {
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

}  // namespace

std::string_view setting_command(int setting) {
  static constexpr std::array<std::string_view, 4> kSettings{"K", "L", "M", "N"};
  return setting >= 1 && setting <= 4 ? kSettings[static_cast<std::size_t>(setting - 1)] : std::string_view{};
}

int tlq_send(commlib::Context& ctx, std::string_view text) {
  settle_line(ctx);
  std::string bytes = "\x1b" + std::string(text) + "\r\n";
  commlib::Link& link = engine_link(ctx);
  std::size_t written = 0;
  link.link_write_raw(link.serial_port_index(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                      written);
  return 0;
}

int tlq_read_line(commlib::Context& ctx, std::string& line, std::size_t maximum) {
  RawRead read = read_answer(ctx, maximum);
  if (read.result == 0) {
    line = read.bytes;
    return kReadOk;
  }
  if (read.bytes.size() + 1 >= maximum) {
    line = read.bytes;
    ctx.device_error = ERR_TLQ_NO_LINE;
    return kReadFailed;
  }
  line.clear();
  ctx.device_error = 0;
  return kReadTimedOut;
}

// Before the print command goes out, a line the balance printed on its own
// may be waiting (auto-print); it is read first and examined like an answer.
// Only lines of weight length are taken as a hint of the line length, so a
// partial line after the purge cannot spoil the reads that follow. Stale
// input is dropped first, over TCP too, so an old line never answers a new
// print; after a print that went without its line, the line settles first.
int tlq_print_read(commlib::Context& ctx, std::string& line, int mode, std::uint32_t limit_ms) {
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

  for (;;) {
    RawRead read;
    if (!print_sent && state.auto_print_pending) {
      read = read_raw(ctx, expected);
      if (read.result == commlib::SCALE_ERR_TCP_TIMEOUT) state.auto_print_pending = false;
      if (read.result == 0 && is_weight_length(read.bytes.size())) expected = read.bytes.size();
    }
    if (!print_sent && read.bytes.empty()) {
      tlq_send(ctx, kPrint);
      print_sent = true;
    }
    if (print_sent && read.bytes.empty()) read = read_answer(ctx, expected);
    if (read.result < 0) {
      line.assign(kLabelledLine, ' ');
      return read.result;
    }
    std::size_t count = read.result == 0 ? read.bytes.size() : 0;
    bool late = plat::elapsed_ms(start, plat::tick_ms()) > limit_ms;
    if (is_weight_length(count)) {
      expected = count;
      print_sent = true;
      line = read.bytes;
      if (acceptable(line, mode)) return kReadOk;
      if (late) return kReadTimedOut;
    } else if (late) {
      ctx.device_error = ERR_TLQ_NO_LINE;
      return kReadFailed;
    }
  }
}

int tlq_read_weight(commlib::Context& ctx, commlib::WeightRecord& weight, commlib::StatusRecord& status, int mode,
                    const std::optional<commlib::BalanceNumber>& limit) {
  std::string line;
  int r = tlq_print_read(ctx, line, mode, limit_in_ms(limit));
  if (r != kReadOk) return r;
  r = tlq_parse_line(status, weight, line, engine_state(ctx).last_unit);
  if (r != kParsedLine) return r;
  return tlq_classify(weight, status, mode);
}

int tlq_weight_reply(commlib::Context& ctx, std::string& text, commlib::WeightStatusCopy& copy, int mode,
                     const std::optional<commlib::BalanceNumber>& limit) {
  commlib::WeightRecord weight;
  commlib::StatusRecord status;
  int r = tlq_read_weight(ctx, weight, status, mode, mode == kModeStable ? limit : std::nullopt);
  copy = commlib::make_status_copy(weight, status);
  if (r != kReadingValid) return r;
  // No value kind "N" here: the level passed is that of a plain reading.
  text = std::string(1, commlib::weight_state_letter(weight, status, 1)) + ";" +
         commlib::format_weight_reply(weight, status, 0, 0);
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
  std::string line;
  int r = tlq_print_read(ctx, line, kModeStable, kProbeLimitMs);
  if (r == kReadOk) engine_state(ctx).online = true;
  return r;
}

}  // namespace tlq
