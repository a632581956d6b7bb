#pragma once
// The simulated TLQ balance's behaviour: its own reader of the escape
// commands it receives (ESC, the command characters, CR, LF) and the weight
// lines it prints (16 characters, or 22 with a 6-character label). No I/O and
// no locking here; TlqSim runs it behind a transport and a mutex.
#include <optional>
#include <string>

namespace sim {

enum class TlqMode {
  PerPrint,    // one line for each print command
  Continuous,  // a line every `interval_ms`, print commands are not needed
  Silent,      // takes commands, answers nothing
  Closing,     // closes the TCP connection on every command
};

struct TlqState {
  double load = 0.0;        // gross load, before tare
  double tare = 0.0;
  bool stable = true;
  int unstable_prints = 0;  // the next n lines are printed as not stable
  int unit = 2;             // unit table index (2 = g)
  int decimals = 3;
  bool long_lines = false;  // 22-character lines with a label
  std::string label;        // 6 characters; empty: "B" untared, "N" tared
  bool overload = false;    // prints the H line
  bool underload = false;   // prints the L line
  int error = 0;            // not 0: prints "ERR <n>"
  bool blank = false;       // prints a line with no value and no mark
  bool adjusting = false;   // prints the C line
  TlqMode mode = TlqMode::PerPrint;
  int interval_ms = 200;    // continuous mode
  std::string info1 = "TLQ SIM 1.00";  // answer to ESC x1_
  std::string info2 = "SNR 0012345";   // answer to ESC x2_

  bool keyboard_locked = false;
  int setting = 0;          // 1..4, the last of ESC K, L, M, N
  int restarts = 0, tares = 0, prints = 0;
};

// A command as received: the characters between ESC and CR LF.
struct TlqCommand {
  std::string text;
  bool well_formed = false;  // began with ESC and ended with CR LF
};

// Collects escape commands from received bytes.
class TlqCommandReader {
 public:
  // Feeds one byte; returns a command (or a malformed piece) it completed.
  std::optional<TlqCommand> feed(char byte);
  // Ends a piece that never got its line end (the line fell quiet).
  std::optional<TlqCommand> flush();

 private:
  std::string pending_;
  bool escaped_ = false;
};

// The unit name of a unit table index, three characters blank-padded.
std::string tlq_unit_name(int unit);

class TlqBalance {
 public:
  TlqState& state() { return state_; }
  const TlqState& state() const { return state_; }

  // The next printed line (CR LF included); counts the print.
  std::string print_line();
  // Acts on a command; returns what the balance prints in answer (may be
  // empty). A print command answers print_line().
  std::string command(const std::string& text);

 private:
  std::string value_line(bool stable);
  std::string status_line(const std::string& body);
  std::string label() const;

  TlqState state_;
};

}  // namespace sim
