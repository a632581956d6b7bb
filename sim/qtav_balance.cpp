/*
 * Answers qTAV request payloads for the simulated balance from its QtavState. answer parses the
 * fields after command 0x01 and splits them into runs, each an identifier followed by its input
 * fields; operation hands every run to the eight group handlers in turn until one claims the
 * identifier. A reply carries the command plus 0x40 and the fields the handlers wrote, but the
 * first failing operation replaces it with its error. Command 0x11 is a raw memory read served
 * from the family bytes. Weight and status reads also change state: they count down the unstable
 * and not-ready reads.
 */
#include "sim/qtav_balance.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"

namespace sim {

using qtav::Field;
using qtav::FieldWriter;

namespace {

constexpr std::uint8_t kReplyOffset = 0x40;

// The i-th input field as an unsigned number (integers and identifiers).
std::optional<std::uint32_t> arg(const std::vector<Field>& in, std::size_t i) {
  if (i >= in.size() || in[i].is_text() || in[i].is_status() || in[i].value.empty() ||
      in[i].value.size() > 4)
    return std::nullopt;
  return in[i].number();
}

// The i-th input field as a 5-byte balance number.
std::optional<double> arg_number(const std::vector<Field>& in, std::size_t i) {
  // Only a field of exactly 5 bytes counts; "no value" and exponent 255 come back as nullopt, like
  // a missing field.
  if (i >= in.size() || in[i].value.size() != 5) return std::nullopt;
  BalanceNumber n{};
  std::copy(in[i].value.begin(), in[i].value.end(), n.begin());
  return decode_number(n);
}

std::uint8_t bcd(int value) {
  // Keeps only the two low decimal digits: 123 becomes 23, then 0x23.
  value %= 100;
  return static_cast<std::uint8_t>(((value / 10) << 4) | (value % 10));
}

// Example: 1.23456 with 2 decimals scales to 123.456, rounds to 123 and returns 1.23.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

double QtavBalance::net() const {
  double v = state_.load - state_.zero_offset - state_.tare;
  // Only presets marked set are subtracted; a stored but unset preset value has no effect.
  for (int i = 0; i < 2; ++i)
    if (state_.preset_set[static_cast<std::size_t>(i)]) v -= state_.preset[static_cast<std::size_t>(i)];
  return v;
}

int QtavBalance::value_kind() const {
  // Without an override the kind follows the memories in use: 7 for preset 2, 6 for preset 1, 5
  // for a tare, otherwise 3.
  if (state_.value_kind) return *state_.value_kind;
  if (state_.preset_set[1]) return 7;
  if (state_.preset_set[0]) return 6;
  return state_.tare != 0.0 ? 5 : 3;
}

std::array<std::uint8_t, 8> QtavBalance::weight_record(double value, bool count_read) {
  std::array<std::uint8_t, 8> r{};
  // Stability is taken before the countdown: with unstable_reads at 2, two counted reads report
  // unstable and the third stable.
  bool stable = state_.stable && state_.unstable_reads == 0;
  if (count_read && state_.unstable_reads > 0) --state_.unstable_reads;
  // The rounded value feeds the number, the sign flag and the range, so all three agree with what
  // is shown.
  const double shown = round_to(value, state_.decimals);
  const BalanceNumber n = state_.no_value ? kNoValue : encode_number(shown);
  std::copy(n.begin(), n.end(), r.begin());
  // Byte 5 holds the decimals in the high nibble and the blanking in the low; byte 6 the unit,
  // 0x20 for a hidden sign and 0x80 for negative or 0x40 otherwise.
  r[5] = static_cast<std::uint8_t>(((state_.decimals & 0x0F) << 4) | (state_.blanking & 0x0F));
  r[6] = static_cast<std::uint8_t>((state_.unit & 0x1F) | (state_.sign_hidden ? 0x20 : 0) |
                                   (shown < 0 ? 0x80 : 0x40));
  int range = 0;
  // The last range's limit is never compared. With limits 10, 100 and 200, a shown 150 passes the
  // first two and gets range 2.
  for (std::size_t i = 0; i + 1 < state_.ranges.size() && i < 3; ++i)
    if (std::fabs(shown) > state_.ranges[i].last) range = static_cast<int>(i + 1);
  r[7] = static_cast<std::uint8_t>((value_kind() & 0x0F) | (range << 4) | (stable ? 0x40 : 0) |
                                   (state_.data_change_bit ? 0x80 : 0));
  return r;
}

std::array<std::uint8_t, 8> QtavBalance::status_record(bool count_read) {
  std::array<std::uint8_t, 8> s{};
  // Readiness is taken before the countdown, as stability is in weight_record.
  const bool ready = state_.ready && state_.not_ready_polls == 0;
  if (count_read && state_.not_ready_polls > 0) --state_.not_ready_polls;
  const int err = state_.balance_error;
  if (err != 0) {
    // Codes from 200 up drop 200 and set byte 1: 215 gives 0x15 and 0x01.
    s[0] = bcd(err >= 200 ? err - 200 : err);
    s[1] = err >= 200 ? 0x01 : 0x00;
  }
  const bool adjusting = state_.adjustment_code != 0;
  // Counts status reads during an adjustment; once the count passes adjustment_confirm_after, byte
  // 5 reports that confirmation is awaited.
  if (adjusting && count_read) ++state_.adjustment_reads;
  s[2] = static_cast<std::uint8_t>((ready ? 0x01 : 0) | (adjusting ? 0x08 : 0) | (err ? 0x10 : 0) |
                                   (state_.high_resolution ? 0x40 : 0) |
                                   (state_.raw_flag_bit ? 0x80 : 0));
  const bool stable = state_.stable && state_.unstable_reads == 0;
  s[3] = static_cast<std::uint8_t>((ready ? 0 : 0x01) | (state_.overload ? 0x02 : 0) |
                                   (state_.underload ? 0x04 : 0) | (stable ? 0x08 : 0) |
                                   (adjusting ? 0x40 : 0));
  if (adjusting) {
    if (state_.adjustment_reads > state_.adjustment_confirm_after) s[5] = 0x81;  // awaits confirmation
    s[6] = static_cast<std::uint8_t>(state_.adjustment_code);
  }
  return s;
}

// Lists the identifier numbers in a 0x01 payload; any other, short or unparsable payload gives an
// empty list.
std::vector<int> QtavBalance::identifiers(const Bytes& payload) {
  std::vector<int> ids;
  if (payload.size() < 2 || payload[0] != 0x01) return ids;
  auto fields = qtav::parse_fields(payload.data() + 1, payload.size() - 1);
  if (!fields) return ids;
  for (const auto& f : *fields)
    if (f.is_identifier()) ids.push_back(static_cast<int>(f.number()));
  return ids;
}

Bytes QtavBalance::answer(const Bytes& payload) {
  if (payload.empty()) return {kErrBadField};
  if (payload[0] == 0x11) return memory_read(payload);
  if (payload[0] != 0x01) return {kErrUnknown};
  auto fields = qtav::parse_fields(payload.data() + 1, payload.size() - 1);
  if (!fields) return {kErrBadField};
  Bytes reply{static_cast<std::uint8_t>(payload[0] + kReplyOffset)};
  FieldWriter out(reply);
  // When the first field is not an identifier, any further fields are ignored.
  if (fields->empty() || !fields->front().is_identifier()) {
    out.integer(1, 1);  // the bare command: the balance answers that it is there
    return reply;
  }
  for (std::size_t i = 0; i < fields->size();) {
    const int id = static_cast<int>((*fields)[i].number());
    std::size_t end = i + 1;
    while (end < fields->size() && !(*fields)[end].is_identifier()) ++end;
    std::vector<Field> inputs(fields->begin() + static_cast<std::ptrdiff_t>(i + 1),
                              fields->begin() + static_cast<std::ptrdiff_t>(end));
    Outcome o = operation(id, inputs, out);
    // The error reply drops the output written so far, but state changed by earlier operations in
    // the same payload stays changed. For kErrNumber a 2-byte integer carries the number.
    if (o.error != 0) {
      Bytes err{o.error};
      if (o.error == kErrNumber) FieldWriter(err).integer(2, o.number);
      return err;
    }
    i = end;
  }
  return reply;
}

QtavBalance::Outcome QtavBalance::operation(int id, const std::vector<Field>& in, FieldWriter& out) {
  using Group = Outcome (QtavBalance::*)(int, const std::vector<Field>&, FieldWriter&, bool&);
  static constexpr Group kGroups[] = {&QtavBalance::measuring_op, &QtavBalance::tare_op,
                                      &QtavBalance::system_op,    &QtavBalance::data_op,
                                      &QtavBalance::parameter_op, &QtavBalance::device_op,
                                      &QtavBalance::setting_op,   &QtavBalance::display_op};
  // Each handler sets handled at its start and clears it only in its default case, so the first
  // handler that knows the identifier decides the outcome.
  for (Group group : kGroups) {
    bool handled = false;
    const Outcome o = (this->*group)(id, in, out, handled);
    if (handled) return o;
  }
  return {kErrUnknown};
}

// Tare and zero survive; the reset, identifier 64, clears them as well.
void QtavBalance::restart() {
  state_.speed_code = 0;
  state_.ready_mode = 1;
  state_.key_mode = false;
  state_.adjustment_code = 0;
}

// Weight and status records, the new-value counter, readiness.
QtavBalance::Outcome QtavBalance::measuring_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                               bool& handled) {
  handled = true;
  const Outcome bad{kErrBadField};
  auto block = [&](const std::array<std::uint8_t, 8>& r) { out.block(Bytes(r.begin(), r.end())); };
  switch (id) {
    case 28: {  // preset tare record
      auto n = arg(in, 0);
      if (!n || *n < 1 || *n > 2) return bad;
      // Not counted as a read, so it uses up no unstable reads.
      block(weight_record(state_.preset[*n - 1], false));
      return {};
    }
    case 30: block(weight_record(net(), true)); return {};
    case 31: {
      auto level = arg(in, 0);
      if (!level) return bad;
      // Level 3 asks for the gross value after zeroing; any other level gives the net.
      if (*level == 3) block(weight_record(state_.load - state_.zero_offset, true));
      else block(weight_record(net(), true));
      return {};
    }
    case 32: block(weight_record(state_.load - state_.zero_offset, true)); return {};
    case 33:
      // The input must be present, but its value is not used.
      if (!arg(in, 0)) return bad;
      block(weight_record(state_.load - state_.zero_offset, true));
      return {};
    case 34: block(weight_record(state_.tare, false)); return {};
    case 48: block(status_record(true)); return {};
    case 53: {
      // With a cycle time the counter follows the clock: at 100 ms a poll 350 ms after the last
      // sees it 3 or 4 higher, modulo 256. Without one it rises by 1 per poll, wrapping from 255
      // to 0.
      if (state_.measuring_cycle_ms > 0) {
        const auto now = plat::monotonic_ms() / static_cast<std::uint64_t>(state_.measuring_cycle_ms);
        state_.new_value_counter = static_cast<int>(now & 0xFF);
      } else {
        state_.new_value_counter = (state_.new_value_counter + 1) & 0xFF;
      }
      out.integer(1, static_cast<std::uint32_t>(state_.new_value_counter));
      return {};
    }
    case 54: out.integer(1, static_cast<std::uint32_t>(state_.ready_mode)); return {};
    default: handled = false; return {};
  }
}

// Tare and zero functions, preset tares.
QtavBalance::Outcome QtavBalance::tare_op(int id, const std::vector<Field>& in, FieldWriter&, bool& handled) {
  handled = true;
  const Outcome bad{kErrBadField};
  switch (id) {
    case 19: {  // clear a tare memory
      // 0 clears the tare, 1 or 2 the matching preset.
      auto which = arg(in, 0);
      if (!which || *which > 2) return bad;
      if (*which == 0) {
        state_.tare = 0.0;
      } else {
        state_.preset_set[*which - 1] = false;
        state_.preset[*which - 1] = 0.0;
      }
      return {};
    }
    case 20: case 22:  // tare
      // Refused during an error, overload or underload; the new tare replaces both presets.
      if (state_.balance_error || state_.overload || state_.underload) return {kErrNotNow};
      state_.tare = state_.load - state_.zero_offset;
      state_.preset_set = {false, false};
      ++state_.tares;
      return {};
    case 24:  // zero
      if (state_.balance_error || state_.overload || state_.underload) return {kErrNotNow};
      // Zeroing clears the tare but keeps any presets.
      state_.zero_offset = state_.load;
      state_.tare = 0.0;
      ++state_.zeros;
      return {};
    // Accepted and answered with no effect.
    case 21: case 23: case 25: return {};
    case 26: case 27: {
      auto n = arg(in, 0);
      if (!n || *n < 1 || *n > 2) return bad;
      if (id == 26) {
        // 26 stores the current net without presets as preset n; 27 only checks the index.
        state_.preset[*n - 1] = state_.load - state_.zero_offset - state_.tare;
        state_.preset_set[*n - 1] = true;
        ++state_.tares;
      }
      return {};
    }
    case 29: {  // preset tare
      auto n = arg(in, 0);
      auto v = arg_number(in, 1);
      if (!n || *n < 1 || *n > 2 || !v) return bad;
      // A value outside 0 to preset_limit yields kErrNumber with number 3; a stored zero leaves
      // the preset unset.
      if (*v < 0 || *v > state_.preset_limit) return {kErrNumber, 3};
      state_.preset[*n - 1] = *v;
      state_.preset_set[*n - 1] = *v != 0.0;
      return {};
    }
    default: handled = false; return {};
  }
}

// Restart, reset, error clearing and the line speed.
QtavBalance::Outcome QtavBalance::system_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                            bool& handled) {
  handled = true;
  switch (id) {
    case 64: ++state_.resets; restart(); state_.tare = 0.0; state_.zero_offset = 0.0; return {};
    case 65: state_.balance_error = 0; ++state_.error_clears; return {};
    case 88: ++state_.restarts; restart(); return {};
    // The code is capped at 3 and moved into the top two bits: code 2 reads as 0x80.
    case 91: out.integer(1, static_cast<std::uint32_t>(std::min(state_.speed_code, 3) << 6)); return {};
    case 92: {
      auto code = arg(in, 0);
      if (!code) return {kErrBadField};
      // Stored unchecked; only the read above caps it.
      state_.speed_code = static_cast<int>(*code);
      return {};
    }
    default: handled = false; return {};
  }
}

// Identification, balance data, memory.
QtavBalance::Outcome QtavBalance::data_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                          bool& handled) {
  handled = true;
  const Outcome bad{kErrBadField};
  // Reads one limit of the range named by the first input; an index beyond the ranges answers
  // kErrNotNow, a missing one kErrBadField.
  auto range_value = [&](double QtavRange::*member) -> Outcome {
    auto r = arg(in, 0);
    if (!r) return bad;
    if (*r >= state_.ranges.size()) return {kErrNotNow};
    out.number(encode_number(state_.ranges[*r].*member));
    return {};
  };
  switch (id) {
    case 0: out.block(state_.version); return {};
    case 1: out.block(state_.serial); return {};
    case 2: out.text(state_.model); return {};
    case 7: {
      std::string text = state_.info;
      // Padded with spaces or cut to exactly 16 characters.
      text.resize(16, ' ');
      out.text(text);
      return {};
    }
    case 10: {
      // Of the 8 bytes only 5 to 7 are filled: data decimals, data unit and range count.
      Bytes d(8, 0);
      d[5] = static_cast<std::uint8_t>(state_.data_decimals);
      d[6] = static_cast<std::uint8_t>(state_.data_unit);
      d[7] = static_cast<std::uint8_t>(state_.ranges.size());
      out.block(d);
      return {};
    }
    case 11: return range_value(&QtavRange::first);
    case 12: return range_value(&QtavRange::last);
    case 13: return range_value(&QtavRange::step);
    case 14: return range_value(&QtavRange::verify);
    case 118: return range_value(&QtavRange::last);
    case 4098: {
      auto r = arg(in, 0);
      // Index 5 is the first range; *r is checked against 5 first so the subtraction cannot wrap.
      // A last limit of 220.0 with 3 data decimals goes out as 220000.
      if (!r || *r < 5 || *r - 5 >= state_.ranges.size()) return bad;
      const double scale = std::pow(10.0, state_.data_decimals);
      out.integer(4, static_cast<std::uint32_t>(std::llround(state_.ranges[*r - 5].last * scale)), 0x10);
      return {};
    }
    case 262: out.integer(1, static_cast<std::uint32_t>(state_.on_off)); return {};
    case 1829:
      out.integer(1, state_.hex_info[0]);
      out.integer(1, state_.hex_info[1]);
      return {};
    case 1831: out.integer(1, static_cast<std::uint32_t>(state_.info_byte)); return {};
    // Checks that the input exists and otherwise does nothing.
    case 1832: return arg(in, 0) ? Outcome{} : bad;
    default: handled = false; return {};
  }
}

// Parameters and the configuration block.
QtavBalance::Outcome QtavBalance::parameter_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                             bool& handled) {
  handled = true;
  const Outcome bad{kErrBadField};
  switch (id) {
    case 5: out.block(Bytes(state_.config_block.begin(), state_.config_block.end())); return {};
    case 6:
      // The block must be exactly 16 bytes.
      if (in.empty() || in[0].value.size() != 16) return bad;
      std::copy(in[0].value.begin(), in[0].value.end(), state_.config_block.begin());
      return {};
    case 37: out.integer(1, static_cast<std::uint32_t>(state_.us_value)); return {};
    case 45: {
      auto v = arg(in, 0);
      if (!v) return bad;
      state_.us_value = static_cast<int>(*v);
      return {};
    }
    case 84: {
      auto n = arg(in, 0);
      if (!n) return bad;
      auto it = state_.parameter_masks.find(static_cast<int>(*n));
      // A parameter without a mask answers 0.
      out.integer_lsb_first(it == state_.parameter_masks.end() ? 0 : it->second);
      return {};
    }
    case 85: {
      auto n = arg(in, 0);
      if (!n) return bad;
      const auto& p = state_.parameters[static_cast<int>(*n)];
      out.integer(1, p[0]);
      out.integer(1, p[1]);
      return {};
    }
    case 86: {
      auto n = arg(in, 0);
      auto v = arg(in, 1);
      if (!n || !v) return bad;
      auto refusal = state_.parameter_refusals.find(static_cast<int>(*n));
      // A nonzero refusal code is answered as a 2-byte integer instead of an error, leaving the
      // parameter unchanged; otherwise the low byte of the value is stored and 0 is answered.
      if (refusal != state_.parameter_refusals.end() && refusal->second != 0) {
        out.integer(2, static_cast<std::uint32_t>(refusal->second));
        return {};
      }
      state_.parameters[static_cast<int>(*n)][0] = static_cast<std::uint8_t>(*v);
      out.integer(2, 0);
      return {};
    }
    default: handled = false; return {};
  }
}

// Adjustment, keyboard lock, draft shield.
QtavBalance::Outcome QtavBalance::device_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                            bool& handled) {
  handled = true;
  const Outcome bad{kErrBadField};
  switch (id) {
    case 40: {  // start an adjustment, or confirm the running one (code 114)
      auto code = arg(in, 0);
      if (!code) return bad;
      // 114 confirms, and fails with kErrNotNow when nothing is running; any other code starts an
      // adjustment and restarts the read count.
      if (*code == 114) {
        if (state_.adjustment_code == 0) return {kErrNotNow};
        state_.adjustment_code = 0;
      } else {
        state_.adjustment_code = static_cast<int>(*code);
        state_.adjustment_reads = 0;
      }
      return {};
    }
    case 41: state_.adjustment_code = 0; return {};
    case 70: case 71: return {};
    case 97: {
      auto v = arg(in, 0);
      if (!v) return bad;
      state_.keyboard_locked = *v != 0;
      return {};
    }
    case 160: out.integer(1, static_cast<std::uint32_t>(state_.draft_shield)); return {};
    case 162: case 163: case 164: case 165: {
      auto v = arg(in, 0);
      if (!v || !arg(in, 1)) return bad;
      // 163 sets the shield to 0; the others set it to the first input. The second input must be
      // present but is not used.
      state_.draft_shield = id == 163 ? 0 : static_cast<int>(*v);
      return {};
    }
    default: handled = false; return {};
  }
}

// Numbered settings and the setting label.
QtavBalance::Outcome QtavBalance::setting_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                             bool& handled) {
  handled = true;
  const Outcome bad{kErrBadField};
  switch (id) {
    case 1289: case 1290: case 1291: case 1292: case 1305: case 1306: {
      auto index = arg(in, 0);
      if (!index) return bad;
      QtavSetting& s = state_.settings[static_cast<int>(*index)];
      // 1289 sets the byte, 1305 the text cut at its first NUL; 1290 and 1306 read the number with
      // the byte or the text; 1291 and 1292 only check the index.
      if (id == 1289) {
        auto v = arg(in, 1);
        if (!v) return bad;
        s.byte = static_cast<std::uint8_t>(*v);
      } else if (id == 1305) {
        if (in.size() < 2 || !in[1].is_text()) return bad;
        s.text = in[1].text();
        s.text.erase(std::find(s.text.begin(), s.text.end(), '\0'), s.text.end());
      } else if (id == 1290 || id == 1306) {
        out.integer_lsb_first(s.number);
        if (id == 1290) out.integer(1, s.byte);
        else out.text(s.text);
      }
      return {};
    }
    case 1834:
      if (in.size() < 2 || !in[1].is_text()) return bad;
      state_.setting_label = in[1].text();
      return {};
    default: handled = false; return {};
  }
}

// The reply header 0x51 is 0x11 plus the reply offset. Payload bytes 1 and 2 are not checked.
Bytes QtavBalance::memory_read(const Bytes& payload) {
  // 0x11, 0xCA, 0x03, address high, address low, length
  if (payload.size() < 6) return {kErrBadField};
  const int address = (payload[3] << 8) | payload[4];
  const int length = payload[5];
  if (length < 1 || length > 250) return {kErrBadField};
  Bytes reply{0x51, 0x40, static_cast<std::uint8_t>(length)};
  for (int i = 0; i < length; ++i) {
    // The family bytes start at address 0x1E39; addresses outside them read as 0. Address 0x1E38
    // with length 3 gives 0 and then the first two family bytes.
    const int offset = address + i - 0x1E39;
    const bool in_family = offset >= 0 && offset < static_cast<int>(state_.family_bytes.size());
    reply.push_back(in_family ? state_.family_bytes[static_cast<std::size_t>(offset)] : 0);
  }
  return reply;
}

}  // namespace sim
