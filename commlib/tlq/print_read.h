#pragma once
// Talking to a TLQ balance: escape commands out, print lines in. A weight is
// read by sending the print command and reading the line the balance prints;
// a stable reading keeps reading lines until one is stable or the time limit
// passes.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "commlib/context.h"
#include "commlib/number_format.h"
#include "commlib/weight_record.h"
#include "commlib/weight_reply.h"

namespace tlq {

// Escape commands: ESC, these characters, CR, LF.
inline constexpr std::string_view kPrint = "P";
inline constexpr std::string_view kTare = "T";
inline constexpr std::string_view kRestart = "S";
inline constexpr std::string_view kKeyboardLock = "O";
inline constexpr std::string_view kKeyboardRelease = "R";
inline constexpr std::string_view kInformation1 = "x1_";
inline constexpr std::string_view kInformation2 = "x2_";
// Settings 1 to 4: "K", "L", "M", "N".
std::string_view setting_command(int setting);

// Results of the reads (besides the negative transport codes).
inline constexpr int kReadOk = 0;
inline constexpr int kReadTimedOut = 2;  // lines came, none acceptable in time
inline constexpr int kReadFailed = 3;    // no weight line (device error 310)

// The longest line a read takes (an information line).
inline constexpr std::size_t kMaxLine = 254;

// A line as read from the balance, held in place.
struct Line {
  std::array<char, kMaxLine + 1> chars{};  // one more: the TCP read ends the bytes with a 0
  std::size_t size = 0;

  std::string_view text() const { return {chars.data(), size}; }
};

// Sends ESC, `text` (a command of a few letters), CR, LF. Always 0.
int tlq_send(commlib::Context& ctx, std::string_view text);

// Reads one line of at most `maximum` (up to kMaxLine) characters ending
// with LF (within `timeout_ms`): 0 a line, 2 nothing usable (the line left
// empty), 3 a full buffer without line end (device error 310; the rest of
// the line is dropped).
int tlq_read_line(commlib::Context& ctx, Line& line, std::size_t maximum, std::uint32_t timeout_ms);

// Sends an information command (kInformation1 or kInformation2) and reads
// the balance's answer, never a line that was waiting or a print line:
// as tlq_read_line.
int tlq_read_information(commlib::Context& ctx, std::string_view command, Line& line);

// Reads a weight line after a print command: 0, 2, 3 or a negative
// transport code. `limit_ms` 0 means 300 ms.
int tlq_print_read(commlib::Context& ctx, Line& line, int mode, std::uint32_t limit_ms);

// Print read, parse and classification in one.
int tlq_read_weight(commlib::Context& ctx, commlib::WeightRecord& weight, commlib::StatusRecord& status, int mode,
                    const std::optional<commlib::BalanceNumber>& limit);

// Reads a weight and formats it: state letter, ';', signed value, ';', unit.
// The copy is filled in every case.
int tlq_weight_reply(commlib::Context& ctx, commlib::WeightText& text, commlib::WeightStatusCopy& copy, int mode,
                     const std::optional<commlib::BalanceNumber>& limit);

// Sends tare, then reads the weight (mode 2 with the limit, or mode 1);
// a negative limit reads nothing and gives 0.
int tlq_tare(commlib::Context& ctx, int mode, const std::optional<commlib::BalanceNumber>& limit);

// The open's probe: a stable reading within 10 s sets the online flag.
int tlq_open_probe(commlib::Context& ctx);

}  // namespace tlq
