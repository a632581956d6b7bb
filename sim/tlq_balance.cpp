/*
 * Turns a TlqState into the balance's printed lines and acts on the commands a TlqCommandReader
 * pulls out of the received bytes. The reader keeps the characters since the last ESC and hands
 * back a command on LF. It marks the command well formed only if an ESC came first and CR came
 * just before the LF. TlqBalance::command changes the state and returns what gets printed.
 * print_line checks error, overload, underload, adjusting and blank in that order before falling
 * back to the value line.
 */
#include "sim/tlq_balance.h"

#include <charconv>
#include <cmath>

namespace sim {

namespace {

constexpr char kEsc = 0x1B;
// A pending piece longer than 32 characters without a line end is returned by feed as broken.
constexpr std::size_t kMaxCommand = 32;

const char* const kUnits[29] = {"   ", "o", "g", "kg", "ct", "lb", "oz", "ozt", "tlh", "tls",
                                "tlt", "GN", "dwt", "mg", "/lb", "tlc", "mom", "K", "tol", "bat",
                                "MS", "t", "o:t", "N", "ug", "pcs", "%", "o", "!"};

// The 13 characters after the sign and before CR LF.
constexpr std::size_t kBody = 13;

}  // namespace

std::string tlq_unit_name(int unit) {
  // Indexes outside 0..28 get blanks, and every name is padded or cut to three characters, so "g"
  // becomes "g" and two spaces.
  std::string name = unit >= 0 && unit < 29 ? kUnits[unit] : "   ";
  name.resize(3, ' ');
  return name;
}

std::optional<TlqCommand> TlqCommandReader::feed(char byte) {
  if (byte == kEsc) {
    std::optional<TlqCommand> broken;
    // A new ESC returns whatever was pending as a broken command, even a lone earlier ESC with
    // nothing after it.
    if (!pending_.empty() || escaped_) broken = TlqCommand{pending_, false};
    pending_.clear();
    escaped_ = true;
    return broken;
  }
  pending_ += byte;
  if (byte == '\n') {
    // When the command is well formed, CR LF is stripped; otherwise the text keeps everything, the
    // LF included.
    const bool ok = escaped_ && pending_.size() >= 2 && pending_[pending_.size() - 2] == '\r';
    TlqCommand c{ok ? pending_.substr(0, pending_.size() - 2) : pending_, ok};
    pending_.clear();
    escaped_ = false;
    return c;
  }
  if (pending_.size() > kMaxCommand) return flush();
  return std::nullopt;
}

std::optional<TlqCommand> TlqCommandReader::flush() {
  if (pending_.empty() && !escaped_) return std::nullopt;
  TlqCommand c{pending_, false};
  pending_.clear();
  escaped_ = false;
  return c;
}

std::string TlqBalance::label() const {
  std::string l = state_.label;
  // With no label set, the label is N while a tare is held and B otherwise; it is then padded or
  // cut to six characters.
  if (l.empty()) l.assign(1, state_.tare != 0.0 ? 'N' : 'B');
  l.resize(6, ' ');
  return l;
}

std::string TlqBalance::status_line(const std::string& body) {
  std::string line = state_.long_lines ? label() : "";
  std::string b = body;
  b.resize(kBody + 1, ' ');  // sign and body
  return line + b + "\r\n";
}

std::string TlqBalance::value_line(bool stable) {
  const double net = state_.load - state_.tare;
  // to_chars ignores the process locale: the balance always prints a '.'.
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(net), std::chars_format::fixed,
                                 state_.decimals);
  // If to_chars fails, the value becomes ten nines, which fail the 9-character check below and
  // give the H line.
  const std::string value = ec == std::errc() ? std::string(text, end) : std::string(10, '9');
  if (value.size() > 9) return status_line("+       H");  // no room: shown as overload
  // A minus sign appears only when a nonzero digit is printed, so a net that rounds to 0.000 shows
  // +.
  const bool negative = net < 0 && value.find_first_of("123456789") != std::string::npos;
  std::string line(1, negative ? '-' : '+');
  // For 12.345 with 3 decimals, "12.345" gets 3 spaces to fill nine characters, then a space and
  // the unit: 14 characters before CR LF.
  line += std::string(9 - value.size(), ' ') + value + ' ';
  line += stable ? tlq_unit_name(state_.unit) : "   ";
  return (state_.long_lines ? label() : "") + line + "\r\n";
}

std::string TlqBalance::print_line() {
  ++state_.prints;
  const bool stable = state_.stable && state_.unstable_prints == 0;
  // The countdown runs on every print, status lines included.
  if (state_.unstable_prints > 0) --state_.unstable_prints;
  if (state_.error != 0) {
    std::string number = std::to_string(state_.error % 1000);
    return status_line("+ERR " + std::string(3 - number.size(), '0') + number);
  }
  if (state_.overload) return status_line("+       H");
  if (state_.underload) return status_line("-       L");
  if (state_.adjusting) return status_line("+       C");
  if (state_.blank) return status_line("+");
  return value_line(stable);
}

std::string TlqBalance::command(const std::string& text) {
  if (text == "P") return print_line();
  if (text == "T") {
    // A tare is refused while overload, underload or an error is showing.
    if (!state_.overload && !state_.underload && state_.error == 0) {
      state_.tare = state_.load;
      ++state_.tares;
    }
  } else if (text == "S") {
    ++state_.restarts;
    state_.tare = 0.0;
  } else if (text == "O" || text == "R") {
    state_.keyboard_locked = text == "O";
  } else if (text.size() == 1 && text[0] >= 'K' && text[0] <= 'N') {
    state_.setting = text[0] - 'K' + 1;
  } else if (text == "x1_") {
    return state_.info1 + "\r\n";
  } else if (text == "x2_") {
    return state_.info2 + "\r\n";
  }
  return "";
}

}  // namespace sim
