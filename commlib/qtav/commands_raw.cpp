// XC: a raw telegram, in hexadecimal digits ("XC;H;0111...") or as bytes
// ("XC;" + length byte + payload). Unless the balance allows raw commands,
// only operation telegrams (command byte 0x11 or 0x01, optionally behind
// address bytes) pass; any other payload leaves the reply empty.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "commlib/qtav/commands.h"

namespace qtav {
namespace {

constexpr std::size_t kMaxRawPayload = 250;
constexpr int kHexStart = 5;    // "XC;H;"
constexpr int kBytesStart = 4;  // "XC;" and the length byte

bool is_operation(std::uint8_t b) { return b == 0x11 || b == 0x01; }
bool is_sub_address(std::uint8_t b) { return b >= 0x80 && b <= 0x8F; }
bool is_address(std::uint8_t b) { return (b >= 0xC0 && b <= 0xCF) || b >= 0xF0; }

bool passes_guard(std::span<const std::uint8_t> p) {
  if (p.size() >= 1 && is_operation(p[0])) return true;
  if (p.size() >= 2 && is_sub_address(p[0]) && is_operation(p[1])) return true;
  return p.size() >= 3 && is_address(p[0]) && is_sub_address(p[1]) && is_operation(p[2]);
}

bool is_hex_form(const CommandRun& run) {
  return run.at(2) == ';' && (run.at(3) == 'H' || run.at(3) == 'h') && run.at(4) == ';';
}

// The payload of the byte form; false (with the error reply) when its length
// byte is missing, 0, too large, or claims more bytes than the command has.
bool byte_form_payload(CommandRun& run, std::vector<std::uint8_t>& payload) {
  const int caller_bytes = run.ctx.command.length - 1;  // without the CR the library appended
  if (caller_bytes < kBytesStart) {
    run.error('F', '-');
    return false;
  }
  const int length_byte = run.at(kBytesStart - 1);
  const int count = length_byte - 1;
  if (count < 0 || static_cast<std::size_t>(count) > kMaxRawPayload || kBytesStart + count > caller_bytes) {
    run.wrong(1);
    return false;
  }
  for (int i = 0; i < count; ++i) payload.push_back(run.at(kBytesStart + i));
  return true;
}

}  // namespace

void run_raw_telegram(CommandRun& run) {
  const bool hex = is_hex_form(run);
  std::vector<std::uint8_t> payload;
  if (hex) {
    payload.resize(kMaxRawPayload);
    const std::string_view digits = commlib::command_rest(run.ctx, kHexStart);
    payload.resize(commlib::arg_hex_bytes(payload.data(), kMaxRawPayload, digits));
  } else if (!byte_form_payload(run, payload)) {
    return;
  }
  if (!run.s.balance.raw_commands_allowed() && !passes_guard(payload)) return;

  std::array<std::uint8_t, 256> reply{};
  if (run.s.engine.telegram_exchange(reply, payload) != 0) return run.error('F', 'T');
  const std::size_t frame_length = reply[0];
  run.ctx.reply.set("XC");
  if (hex) {
    commlib::reply_add_hex(run.ctx, reply.data() + 1, frame_length > 0 ? frame_length - 1 : 0);
  } else {
    commlib::reply_add_raw(run.ctx, ";");
    commlib::reply_add_raw(run.ctx, std::string_view(reinterpret_cast<const char*>(reply.data()), frame_length + 1));
  }
}

}  // namespace qtav
