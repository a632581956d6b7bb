/*
 * Runs one "DT" command. It reads the sub-command from field 1 and its arguments from later
 * fields, then drives the display terminal through its private operations and state, which
 * DisplayCommand reaches as a friend. dt_command wraps each run: it writes the echo, calls
 * batch_flush(1) and sets the batch reply timeout, and afterwards calls batch_flush(0) and sets
 * the default timeout. run tries four handler groups in turn, each of which sets handled when it
 * knows the sub-command, and then tries the remaining sub-commands by name. A result other than
 * kOk or kReplyWritten becomes an error reply, and the reply always ends with CR.
 */
#include "commlib/qtav/display_command.h"

#include <algorithm>
#include <array>

#include "commlib/fields.h"
#include "commlib/reply.h"
#include "platform/files.h"

namespace qtav {

namespace {

inline constexpr int kIdStoreCommand = 786;
inline constexpr int kIdStoreActivate = 791;
inline constexpr int kIdDisplayInfo = 779;
inline constexpr int kIdBeeper = 1792;
inline constexpr int kIdKeyModeValue = 1803;
inline constexpr int kIdKeyModeOn = 1804;
inline constexpr int kIdLineV = 1816;
inline constexpr int kIdTextColour = 1828;
inline constexpr int kIdClearScreen = 2052;
inline constexpr int kIdBitmapText = 2053;
inline constexpr int kIdBitmapRect = 2054;
inline constexpr int kIdWindowSize = 2055;
inline constexpr int kIdWindowPos = 2056;
inline constexpr int kIdSerialText = 2064;
inline constexpr int kIdSerialRead = 2065;
inline constexpr int kIdSerialSetup = 2066;
inline constexpr int kIdSerialClearT = 2067;
inline constexpr int kIdSerialClearR = 2068;

inline constexpr std::size_t kShortName = 8;
inline constexpr std::size_t kTextMax = 255;
// Read limit for the serial text. Anything read that is longer than kTextMax is then refused with
// kTooLong.
inline constexpr std::size_t kSerialTextMax = 256;
inline constexpr std::size_t kStoreNameMax = 10;
inline constexpr std::size_t kPathMax = 255;
inline constexpr int kWideTextMax = 256;
inline constexpr std::uint32_t kWindowSettleMs = 100;

// A field ends at a semicolon, a CR or the end of the string.
bool ends_field(char c) { return c == ';' || c == '\r' || c == '\0'; }

// Any rate not listed, 9600 among them, gives code 5.
int speed_code(int baud) {
  switch (baud) {
    case 300: return 0;
    case 600: return 1;
    case 1200: return 2;
    case 2400: return 3;
    case 4800: return 4;
    case 19200: return 6;
    case 38400: return 7;
    default: return 5;
  }
}

// The beeper's count is kept within 1..254 (0 becomes 1); a time of 0 or
// above 255 becomes 10.
int beep_count(long v) { return v <= 0 ? 1 : static_cast<int>(std::min(v, 254L)); }
int beep_time(long v) { return (v <= 0 || v > 255) ? 10 : static_cast<int>(v); }

}  // namespace

int DisplayTerminal::dt_command(commlib::Context& ctx) {
  commlib::reply_echo(ctx);
  engine_.batch_flush(1);
  engine_.set_reply_timeout(kBatchReplyTimeoutMs);
  const int result = DisplayCommand(ctx, *this).run();
  engine_.batch_flush(0);
  // The timeout is set back to the default, not to whatever it was before the call.
  engine_.set_reply_timeout(kDefaultReplyTimeoutMs);
  // kReplyWritten means the sub-command has already written its own error, so no second one is
  // added.
  if (result != kOk && result != kReplyWritten) commlib::reply_error(ctx, 'F', 'U', true, result);
  return ctx.reply.append_char('\r');
}

int DisplayCommand::num(int n) { return static_cast<int>(commlib::arg_number(ctx_, n)); }

std::string DisplayCommand::text(int n, std::size_t max) { return commlib::arg_string(ctx_, n, max); }

bool DisplayCommand::has_field(int n) const { return commlib::find_field(ctx_, n) >= 0; }

// The two characters that name a sub-command in field `field`; a letter
// followed by the field's end is a one-letter sub-command.
std::string DisplayCommand::sub_command(int field) const {
  const int at = commlib::find_field(ctx_, field);
  const std::string_view rest = commlib::command_rest(ctx_, at);
  // "TW;..." gives "TW", "B;" gives "B", and an empty field gives "", which no handler matches.
  if (rest.empty() || ends_field(rest[0])) return {};
  if (rest.size() < 2 || ends_field(rest[1])) return std::string(1, rest[0]);
  return std::string(rest.substr(0, 2));
}

int DisplayCommand::run() {
  const std::string sub = sub_command(1);
  bool handled = false;
  // The order of the groups decides which one wins a name. A group that does not know the name
  // clears handled and returns kOk, and that result is ignored.
  for (auto group : {&DisplayCommand::drawing, &DisplayCommand::keys, &DisplayCommand::batching,
                     &DisplayCommand::bitmaps}) {
    int r = (this->*group)(sub, handled);
    if (handled) return r;
  }
  if (sub == "ED") return edit_field(10);
  if (sub == "EP") return edit_field(12);
  if (sub == "SB") return selection_box();
  if (sub == "TM") return serial_terminal();
  if (sub == "UT") return unicode();
  if (sub == "FI") return font_info();
  if (sub == "FS") return display_info();
  if (sub == "DW") return window();
  // An unmatched or empty sub-command gives 77, which dt_command reports as an error reply.
  return kUnknownSubCommand;
}

int DisplayCommand::drawing(const std::string& sub, bool& handled) {
  handled = true;
  if (sub == "AC") return t_.copy_area(num(2), num(3), num(4), num(5), num(6), num(7));
  if (sub == "AD") return t_.fill_area(num(2), num(3), num(4), num(5), num(6));
  if (sub == "BX") return t_.draw_frame(num(2), num(3), num(4), num(5), num(6));
  if (sub == "CH") return t_.hide_cursor();
  if (sub == "CS") return t_.place_cursor(num(2), num(3), num(4), num(5));
  if (sub == "TI") return t_.mark_text(num(2), num(3), num(4), num(5));
  if (sub == "LH") return t_.horizontal_line(num(2), num(3), num(4));
  if (sub == "LV") return t_.send({id_field(kIdLineV), u16_field(num(2)), u16_field(num(3)), u16_field(num(4))});
  if (sub == "TC")
    return t_.send({id_field(kIdTextColour), u16_field(num(2)), u16_field(num(3)), u8_field(num(4)), u8_field(num(5))});
  // Field 4 is the text and field 5 the font, which differs from the x, y, font order of the call.
  if (sub == "TW") return t_.write_text(num(2), num(3), num(5), text(4, kTextMax));
  if (sub == "B")
    return t_.send({id_field(kIdBeeper), u8_field(beep_count(num(2))), u8_field(beep_time(num(3))),
                    u8_field(beep_time(num(4)))});
  if (sub == "BR")
    return t_.send({id_field(kIdBitmapRect), u16_field(num(2)), u16_field(num(3)), u16_field(num(4)),
                    u16_field(num(5)), u8_field(2), text_field(text(6, kShortName))});
  if (sub == "BT")
    return t_.send({id_field(kIdBitmapText), u16_field(num(2)), u16_field(num(3)), u8_field(num(4) != 0 ? 255 : 0),
                    u8_field(2), text_field(text(5, kShortName))});
  // The screen clear has batch_flush(2) on both sides.
  if (sub == "C") {
    t_.engine_.batch_flush(2);
    int r = t_.send({id_field(kIdClearScreen)});
    t_.engine_.batch_flush(2);
    return r;
  }
  handled = false;
  return kOk;
}

int DisplayCommand::keys(const std::string& sub, bool& handled) {
  handled = true;
  // Here KB only turns the beeper on (255) or off (0), with fixed times of 10.
  if (sub == "KB") return t_.send({id_field(kIdBeeper), u8_field(num(2) != 0 ? 255 : 0), u8_field(10), u8_field(10)});
  if (sub == "KG") return key_wait_reply(num(2));
  if (sub == "KF") {
    const int count = num(2);
    // A count below 10 is raised to 30, so KF;0 reads up to 31 keys.
    commlib::reply_add_decimal(ctx_, t_.key_flush(count < 10 ? 30 : count));
    return kOk;
  }
  if (sub == "KL") {
    int r = t_.send({id_field(kIdKeyModeOn)});
    if (r == kOk) t_.key_mode_ = true;
    // The read counter is reset even when switching on failed.
    t_.key_reads_ = 0;
    t_.engine_.batch_flush(2);
    return r;
  }
  if (sub == "KP") {
    // Key mode is taken as on before the telegram is sent, whatever its result.
    t_.key_mode_ = true;
    t_.key_reads_ = 0;
    return t_.send({id_field(kIdKeyModeValue), u16_field(num(2))});
  }
  if (sub == "KR") return t_.key_mode_off();
  if (sub == "DB") {
    const int previous = t_.key_echo_;
    // The previous echo setting goes into the reply, and the new one keeps only 16 bits.
    t_.key_echo_ = num(2) & 0xFFFF;
    commlib::reply_add_decimal(ctx_, previous);
    return kOk;
  }
  handled = false;
  return kOk;
}

int DisplayCommand::key_wait_reply(long limit_ms) {
  std::uint16_t key = 0;
  int r = t_.key_wait(limit_ms, key);
  // A wait that ends by time limit or abort counts as success, with nothing added to the reply.
  if (r == kWaitEnded) return kOk;
  if (r == kOk) t_.key_reply(ctx_, key, nullptr);
  return r;
}

int DisplayCommand::batching(const std::string& sub, bool& handled) {
  handled = true;
  if (sub == "FB" || sub == "FE" || sub == "FN") {
    // FB asks for batch mode 1, FE for 0 and FN for 2. The reply is the result of the request.
    const int mode = sub == "FB" ? 1 : (sub == "FE" ? 0 : 2);
    commlib::reply_add_decimal(ctx_, t_.engine_.batch_request(mode));
    return kOk;
  }
  if (sub == "BC") {
    t_.engine_.batch_flush(2);
    return t_.send({id_field(kIdStoreCommand), u8_field(2), text_field(text(2, kShortName))});
  }
  handled = false;
  return kOk;
}

std::string DisplayCommand::confined_path(int n) {
  const std::string name = text(n, kPathMax);
  // A name the platform does not accept as a plain file name yields "", which every caller turns
  // into result 1.
  if (!plat::is_plain_file_name(name)) return {};
  return commlib::working_path(ctx_, name);
}

int DisplayCommand::bitmaps(const std::string& sub, bool& handled) {
  handled = true;
  if (sub == "BF") {
    const std::string path = confined_path(5);
    if (path.empty()) return 1;
    // Fields are x 2, y 3, the no-invert flag 4 and the file 5. Any upload failure is reported as
    // 1.
    return t_.bitmap_upload(path, num(2), num(3), num(4) != 0) == kOk ? kOk : 1;
  }
  if (sub == "BS") {
    const std::string path = confined_path(2);
    const std::string store = text(3, kStoreNameMax);
    if (path.empty() || store.empty()) return 1;
    return t_.bitmap_upload(path, store) == kOk ? kOk : 1;
  }
  if (sub == "BW") {
    const std::string path = confined_path(3);
    const std::string store = text(2, kStoreNameMax);
    if (path.empty() || store.empty()) return 1;
    // Unlike BF and BS, the download's own result is returned.
    return t_.bitmap_download(store, path);
  }
  handled = false;
  return kOk;
}

int DisplayCommand::serial_terminal() {
  const std::string sub = sub_command(2);
  if (sub == "S") {
    static constexpr std::string_view kParity = "NEOMS";
    const std::string letter = text(6, 1);
    // The index of the parity letter in NEOMS is sent, so E gives 1. An empty or unknown letter
    // gives 0.
    const std::size_t parity = letter.empty() ? 0 : kParity.find(letter[0]);
    // Field 3 is the baud rate. A 2 in field 4 sends 1, and any value except 7 in field 5 sends 1.
    return t_.send({id_field(kIdSerialSetup), u16_field(speed_code(num(3))), u8_field(num(4) == 2 ? 1 : 0),
                    u8_field(num(5) != 7 ? 1 : 0),
                    u8_field(parity == std::string_view::npos ? 0 : static_cast<int>(parity)), u8_field(num(7)),
                    u8_field(num(8)), u8_field(num(9)), u8_field(num(10)), u16_field(num(11))});
  }
  if (sub == "T") {
    const std::string data = text(3, kSerialTextMax);
    // Longer data is refused and not sent, rather than cut short.
    if (data.size() > kTextMax) return kTooLong;
    return t_.send({id_field(kIdSerialText), long_text(data)}) == kOk ? kOk : 1;
  }
  if (sub == "R") {
    std::array<std::uint8_t, 255> buffer{};
    std::size_t received = 0;
    int r = t_.send({id_field(kIdSerialRead), u16_field(num(3))}, {out_text_any(buffer, &received)});
    if (r != kOk) {
      // The read writes its own error reply, and kReplyWritten keeps dt_command from adding
      // another.
      commlib::reply_error(ctx_, 'F', 'C', true, r);
      return kReplyWritten;
    }
    // The reply is the received byte count, a semicolon, then the raw bytes, NULs included.
    commlib::reply_add_decimal(ctx_, static_cast<long long>(received));
    ctx_.reply.append_char(';');
    ctx_.reply.append({reinterpret_cast<const char*>(buffer.data()), received});
    return kOk;
  }
  if (sub == "CR") return t_.send({id_field(kIdSerialClearR)}) == kOk ? kOk : 1;
  if (sub == "CT") return t_.send({id_field(kIdSerialClearT)}) == kOk ? kOk : 1;
  return kUnknownTerminalCommand;
}

int DisplayCommand::unicode() {
  const std::string sub = sub_command(2);
  const int x = num(3), y = num(4), n = num(5);
  // Unicode cells are 16 by 16 pixels, so n of 5 at (x, y) clears or marks an 80 by 16 area.
  if (sub == "TC") return t_.fill_area(x, y, 16 * n, 16, 0);
  if (sub == "TI") return t_.mark_area(x, y, 16 * n, 16);
  if (sub == "TW") {
    std::array<char, kWideTextMax> wide{};
    // Field 6 holds the text. The length arg_wide_text reports is passed on as the byte count.
    const int length = commlib::arg_wide_text(ctx_, wide.data(), 6, kWideTextMax);
    return t_.unicode_text(ctx_, x, y, n, wide.data(), length);
  }
  return kUnknownSubCommand;
}

int DisplayCommand::font_info() {
  int width = 0, height = 0;
  int r = t_.font_metrics(num(2), width, height);
  if (r != kOk) return r;
  commlib::reply_add_decimal(ctx_, width);
  commlib::reply_add_decimal(ctx_, height);
  return kOk;
}

int DisplayCommand::display_info() {
  const std::string letter = text(2, 1);
  if (letter == "A") return t_.send({id_field(kIdStoreActivate), u8_field(2)});
  if (letter != "I") return kUnknownSubCommand;
  std::uint16_t a = 0, b = 0;
  std::uint32_t c = 0, d = 0;
  int r = t_.send({id_field(kIdDisplayInfo), u8_field(2)}, {out_u16(a), out_u16(b), out_u32(c), out_u32(d)});
  if (r != kOk) return r;
  // The two 32-bit values are replied before the two 16-bit ones, not in the order they were
  // received.
  for (long long v : {static_cast<long long>(c), static_cast<long long>(d), static_cast<long long>(a),
                      static_cast<long long>(b)})
    commlib::reply_add_decimal(ctx_, v);
  return kOk;
}

int DisplayCommand::window() {
  const std::string letter = text(2, 1);
  int r = kUnknownSubCommand;
  if (letter == "A") {
    // The position (field 4) is set before the size (field 3). A failed position skips the size.
    r = t_.send({id_field(kIdWindowPos), u16_field(num(4))});
    if (r == kOk) r = t_.send({id_field(kIdWindowSize), u16_field(num(3))});
  } else if (letter == "O") {
    r = t_.send({id_field(kIdWindowPos), u16_field(0)});
    // O sets position 0 and size 240.
    if (r == kOk) r = t_.send({id_field(kIdWindowSize), u16_field(240)});
  }
  // After a successful change the command waits 100 ms. An abort during that wait does not change
  // the result.
  if (r == kOk) t_.pause(kWindowSettleMs);
  return r;
}

}  // namespace qtav
