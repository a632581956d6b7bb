// BI (balance information: ranges and their texts) and BS (named balance
// settings), both of the second command group.
#include <cstdint>
#include <optional>
#include <string>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "commlib/weight_record.h"
#include "commlib/qtav/commands.h"

namespace qtav {
namespace {

// Every text letter of BI is handed to reply_add_text with this limit.
constexpr std::size_t kInfoText = 10;
// Decimals of the K letter's range number.
constexpr int kRangeNumberDecimals = 4;
// Sent as a field of its own after the K number.
constexpr std::string_view kDegreesCelsius = "\xB0" "C";  // code page 1252

// The range index of field 2 (1..4 select 0..3; 0 or missing the current
// one), or nothing after EF;W;BI;2.
std::optional<int> range_index(CommandRun& run, int letter) {
  const long range = commlib::arg_number(run.ctx, 2);
  // Field 2 must be 0..kMaxRanges. 0 asks for the current range, which K and R refuse, so BI;K;0
  // answers wrong(2).
  if (range < 0 || range > kMaxRanges || (range == 0 && (letter == 'K' || letter == 'R'))) {
    run.wrong(2);
    return std::nullopt;
  }
  // Field 2 counts ranges from 1 and the index from 0, so BI;H;3 reads ranges[2].
  if (range > 0) return static_cast<int>(range - 1);
  // The status is read first, so the range index comes from this read rather than an earlier one.
  run.s.balance.read_status();
  return run.s.balance.kept_weight().range_index();
}

// The text that the letter shows, for the letters with a text.
std::optional<std::string> range_text(CommandRun& run, int letter, const RangeData& range) {
  const BalanceData& data = run.s.info.balance_data();
  // A nonzero field 3 makes E and L answer their exact texts instead of the gated ones.
  const bool exact = commlib::arg_number(run.ctx, 3) != 0;
  switch (letter) {
    case 'A':
    case 'T': return data.last_text;
    case 'I': return data.first_text;
    case 'D': return range.text13;
    case 'H': return range.text12;
    case 'E': return exact ? range.text14 : range.gated14;
    case 'L': return exact ? range.text11 : range.gated11;
    // Letters without a text fall through to the C, F, K and value branches of add_letter.
    default: return std::nullopt;
  }
}

void add_descriptor(CommandRun& run) {
  const auto& descriptor = run.s.info.balance_data().descriptor;
  // Entries 0..5 become six decimal fields, entry 6 its unit name and entry 7 a last decimal:
  // eight fields in all.
  for (int i = 0; i < 6; ++i) commlib::reply_add_decimal(run.ctx, descriptor[i]);
  run.add_field(commlib::unit_name(descriptor[6]));
  commlib::reply_add_decimal(run.ctx, descriptor[7]);
}

void add_letter(CommandRun& run, int letter, int index) {
  commlib::Context& ctx = run.ctx;
  Information& info = run.s.info;
  const RangeData& range = info.balance_data().ranges[static_cast<std::size_t>(index)];
  if (std::optional<std::string> text = range_text(run, letter, range)) {
    commlib::reply_add_text(ctx, *text, kInfoText);
  } else if (letter == 'C') {
    add_descriptor(run);
  } else if (letter == 'F') {
    int family = 0;
    info.read_model_family(family);
    commlib::reply_add_decimal(ctx, family);
  } else if (letter == 'K') {
    BalanceNumber number{};
    // On a failed read only the device error is set and the reply keeps the bare echo.
    if (info.read_range_number(number, index) != kOk) return run.s.balance.set_device_error(1);
    commlib::reply_add_number(ctx, number, kRangeNumberDecimals);
    run.add_field(kDegreesCelsius);
  } else {
    std::uint32_t value = 0;
    if (info.read_range_value(value, index) != kOk) return run.s.balance.set_device_error(1);
    commlib::reply_add_decimal(ctx, value);
  }
}

// The names of BS and their balance parameters (0: none).
int setting_parameter(CommandRun& run, int letter) {
  // A fixed letter-to-parameter table. U depends on its digit. L, Y, S, P and p get 0.
  switch (letter) {
    case 'M': return 1;
    case 'W': return 3;
    case 'F': return 2;
    case 'D': return 4;
    case 'A': return 6;
    case 'T': return 5;
    case 'C': return 9;
    case 'X': return 40;
    case 'U': break;
    default: return 0;
  }
  // U takes its digit from the character after the letter of field 2.
  const int i = commlib::find_field(run.ctx, 2);
  const unsigned char second = run.at(i < 0 ? -1 : i + 1);
  // "U1", "U2" and "U3" select 7, 27 and 29. Any other digit gives 0, as for a letter without a
  // parameter.
  return second == '1' ? 7 : second == '2' ? 27 : second == '3' ? 29 : 0;
}

bool high_resolution_status(CommandRun& run) {
  // The status is read anew on each call, so Y is checked against the balance as it is now.
  run.s.balance.read_status();
  return run.s.balance.kept_status().high_resolution();
}

void read_setting(CommandRun& run, int letter, int parameter) {
  int value = 0;
  if (letter == 'L') value = run.s.info.read_config_l();
  else if (letter == 'Y') value = high_resolution_status(run) ? Information::config_y_value() : 0;
  else if (parameter != 0) value = run.s.info.read_parameter(parameter);
  // A zero from any source, Y on a balance without high resolution included, answers wrong(2) and
  // never the value 0.
  if (value == 0) return run.wrong(2);
  commlib::reply_add_decimal(run.ctx, value);
}

// 1 written, 0 failed, a negative value refused (-1 also: no such setting).
int write_setting(CommandRun& run, int letter, int parameter, int value) {
  if (letter == 'L') return run.s.info.write_config_l(value);
  // Y is refused with -1 unless the balance reports high resolution.
  if (letter == 'Y') return high_resolution_status(run) ? run.s.info.write_config_y(value) : -1;
  if (parameter != 0) return run.s.info.write_parameter(parameter, value);
  return -1;
}

}  // namespace

void run_balance_information(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  const int letter = commlib::arg_letter(ctx, "IATEDLHCFKR", 1, true);
  if (letter <= 0) return;
  const std::optional<int> index = range_index(run, letter);
  Information& info = run.s.info;
  // Stale balance data is reloaded before the range check's result is acted on, so a wrong range
  // still refreshes it.
  if (info.balance_data_stale()) info.read_balance_data();
  if (!index) return;
  // The reply holds the echo here; its length shows what add_letter added.
  const int echo_length = ctx.reply.length();
  add_letter(run, letter, *index);
  // When add_letter added exactly one character, such as the separator of an empty text, "0"
  // follows it.
  if (ctx.reply.length() == echo_length + 1) commlib::reply_add_raw(ctx, "0");
  // C, F, R and K are answered without the unit text. The text letters end with it.
  if (letter != 'C' && letter != 'F' && letter != 'R' && letter != 'K')
    run.add_field(info.balance_data().unit_text);
}

void run_balance_settings(CommandRun& run) {
  commlib::Context& ctx = run.ctx;
  // R reads, W writes and O answers the parameter's mask in binary digits.
  const int action = commlib::arg_letter(ctx, "RWO", 1, true);
  if (action <= 0) return;
  const int letter = commlib::arg_letter(ctx, "MWFDSATCULYXPp", 2, true);
  if (letter <= 0) return;
  const int parameter = setting_parameter(run, letter);
  if (action == 'O') {
    std::uint32_t mask = 0;
    // O needs a letter with a parameter number, a successful mask read and a nonzero mask.
    // Anything else is wrong(2).
    if (parameter == 0 || run.s.info.read_parameter_mask(parameter, mask) != 0 || mask == 0) return run.wrong(2);
    run.add_field(binary_digits(mask));
  } else if (action == 'R') {
    read_setting(run, letter, parameter);
  } else {
    const long value = commlib::arg_number(ctx, 3);
    // Negative values are wrong(3), and so is 0 for every letter but Y.
    if (value < 0 || (value == 0 && letter != 'Y')) return run.wrong(3);
    const int r = write_setting(run, letter, parameter, static_cast<int>(value));
    if (r < 0) run.wrong(2);  // every refusal, not only -1
    else if (r == 0) run.wrong(3);
  }
}

}  // namespace qtav
