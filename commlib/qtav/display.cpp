/*
 * Turns display, key and font requests into field telegrams for one telegram engine, and checks
 * that each one fits a frame before it is sent. Every operation goes through send, which sizes the
 * input fields and refuses oversized ones with kTooLong, then hands them to engine_.operation.
 * Waits for drawing and for keys poll every 100 ms through pause, which sleeps in short slices so
 * that an abort ends them promptly. Key mode, the read counter, the key echo setting and the font
 * cache are state kept between calls. The font cache is emptied at each establishment of the
 * balance.
 */
#include "commlib/qtav/display.h"

#include <algorithm>
#include <cstdio>

#include "commlib/reply.h"
#include "platform/clock.h"

namespace qtav {

namespace {

inline constexpr int kIdDisplayWrite = 1795;
inline constexpr int kIdDisplayClearA = 1796;
inline constexpr int kIdDisplayClearB = 1797;
inline constexpr int kIdKeyModeOn = 1804;
inline constexpr int kIdKeyModeOff = 1805;
inline constexpr int kIdKeyRead = 1806;
inline constexpr int kIdDisplayRead = 1810;
inline constexpr int kIdTextWrite = 1815;
inline constexpr int kIdLineH = 1817;
inline constexpr int kIdFrame = 1819;
inline constexpr int kIdCursor = 1820;
inline constexpr int kIdCursorHide = 1821;
inline constexpr int kIdTextMark = 1822;
inline constexpr int kIdFillArea = 1823;
inline constexpr int kIdCopyArea = 1824;
inline constexpr int kIdFontMetrics = 1826;
inline constexpr int kIdMarkArea = 1827;
inline constexpr int kIdDisplayField = 1833;
inline constexpr int kIdDrawStart = 1835;
inline constexpr int kIdDrawState = 1836;
inline constexpr int kIdDgO = 2050;
inline constexpr int kIdDgR = 2051;

inline constexpr int kDisplayLine = 19;
// Interval between two polls of the drawing state or the key buffer; each poll costs one telegram.
inline constexpr std::uint32_t kPollMs = 100;
// Number of reads without a key after which key_read turns key mode on again before it reads.
inline constexpr int kKeyModeRefresh = 999;
// The longest payload that still makes a frame of at most 253 bytes with an
// address byte, a sub-address byte and four zero bytes.
inline constexpr std::size_t kMaxPayload = 245;
inline constexpr std::size_t kMaxTextField = 255;
inline constexpr std::size_t kMaxShortText = 62;
inline constexpr std::size_t kMaxDisplayRead = 250;

// A field takes its type byte, plus a length byte when the type is in the text class and its low
// six bits are zero, plus its value. So a 100-byte value with a length byte takes 102 bytes, and
// with the length folded into the type it takes 101.
std::size_t encoded_size(const InField& field) {
  const bool length_byte = (field.type & 0xC0) == 0x40 ? (field.type & 0x3F) == 0 : false;
  return 1 + (length_byte ? 1 : 0) + field.value.size();
}

// A deadline of a wait; none for a limit of 0 or less.
struct Deadline {
  // The end is fixed when the deadline is built, so a limit counts from the start of the wait. An
  // end of 0 means passed() is never true.
  explicit Deadline(long limit_ms)
      : end(limit_ms > 0 ? plat::monotonic_ms() + static_cast<std::uint64_t>(limit_ms) : 0) {}
  bool passed() const { return end != 0 && plat::monotonic_ms() >= end; }
  std::uint64_t end;
};

}  // namespace

// Keeps only the low 16 bits: -1 is sent as 65535 and 70000 as 4464.
InField u16_field(int value) { return int_field(2, static_cast<std::uint32_t>(value) & 0xFFFF); }

InField long_text(std::string_view bytes) {
  InField field;
  // Lengths 1 to 62 are added into the type byte. An empty text or a longer one gets the bare
  // kClassText type and, as sized by encoded_size, a separate length byte.
  field.type = static_cast<std::uint8_t>(kClassText + (!bytes.empty() && bytes.size() <= kMaxShortText ? bytes.size() : 0));
  field.value.assign(bytes.begin(), bytes.end());
  return field;
}

bool text_with_nul(std::string_view text, InField& field) {
  std::string bytes(text);
  bytes += '\0';
  // The limit counts the NUL, so a text of at most 254 bytes is accepted. On failure, field is
  // left unchanged.
  if (bytes.size() > kMaxTextField) return false;
  field = long_text(bytes);
  return true;
}

DisplayTerminal::DisplayTerminal(TelegramEngine& engine, Balance& balance) : engine_(engine) {
  auto previous = balance.on_established;
  // The hook keeps this pointer, so the terminal must outlive every call of on_established. Any
  // hook that was set before is still called, after the cache has been cleared.
  balance.on_established = [this, previous] {
    clear_font_cache();
    if (previous) previous();
  };
}

int DisplayTerminal::send(std::initializer_list<InField> inputs, std::initializer_list<OutField> outputs) {
  // One byte is counted beyond the fields' own encodings before the total is compared with
  // kMaxPayload.
  std::size_t size = 1;
  for (const InField& field : inputs) {
    // A text field over 255 bytes is refused by itself, before the total is checked.
    if ((field.type & 0xC0) == 0x40 && field.value.size() > kMaxTextField) return kTooLong;
    size += encoded_size(field);
  }
  if (size > kMaxPayload) return kTooLong;
  return engine_.operation(inputs, outputs);
}

bool DisplayTerminal::pause(std::uint32_t ms) {
  // Sleeps in slices of at most 10 ms and checks for the abort between them, so an abort ends the
  // pause within about one slice. If the engine is already aborted, it returns false without
  // sleeping.
  const std::uint64_t end = plat::monotonic_ms() + ms;
  while (!engine_.aborted()) {
    const std::uint64_t now = plat::monotonic_ms();
    if (now >= end) return true;
    plat::sleep_ms(static_cast<std::uint32_t>(std::min<std::uint64_t>(end - now, 10)));
  }
  return false;
}

// ---- "D" ----

int DisplayTerminal::d_command_w(int a, std::string_view text, int b, long limit_ms) {
  if (text.size() + 1 > kMaxShortText) return kTooLong;
  std::string bytes(text);
  bytes += '\0';
  int r = send({id_field(kIdDisplayWrite), u16_field(kDisplayLine), u16_field(1), u16_field(a), text_field(bytes)});
  // With b of 0 the call returns right after the write telegram. Otherwise it starts drawing with
  // b and then waits for the drawing state.
  if (r != kOk || b == 0) return r;
  r = send({id_field(kIdDrawStart), u8_field(b)});
  if (r != kOk) return r;
  return wait_drawing_done(limit_ms);
}

int DisplayTerminal::wait_drawing_done(long limit_ms) {
  std::uint8_t state = 0;
  // The first state query comes before any pause, so a state of 0 or 255 costs no wait. A failed
  // query returns its result at once.
  int r = send({id_field(kIdDrawState)}, {out_u8(state)});
  if (r != kOk || state == 0 || state == 255) return r;
  const Deadline deadline(limit_ms);
  for (;;) {
    // The deadline is checked only after a full 100 ms pause, so a limit below 100 ms ends after
    // one pause without a second query.
    if (!pause(kPollMs) || deadline.passed()) return kWaitEnded;
    r = send({id_field(kIdDrawState)}, {out_u8(state)});
    // An abort during the query outweighs the query's result.
    if (engine_.aborted()) return kWaitEnded;
    if (r != kOk || state == 0 || state == 255) return r;
  }
}

int DisplayTerminal::d_command_c() {
  // Both clears go in one telegram, B before A, each for the same display line.
  return send({id_field(kIdDisplayClearB), u16_field(kDisplayLine), id_field(kIdDisplayClearA), u16_field(kDisplayLine)});
}

int DisplayTerminal::d_command_f(int a, int b) { return send({id_field(kIdDisplayField), u8_field(a), u8_field(b)}); }

int DisplayTerminal::d_command_g(std::uint8_t& value) { return send({id_field(kIdDrawState)}, {out_u8(value)}); }

int DisplayTerminal::d_command_r(int n, int b, std::string& text) {
  // n is clamped to 0..250, so n of 300 reads 250 bytes. A negative n acts like 0, which accepts a
  // text of any length the buffer holds and uses its received length.
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), kMaxDisplayRead);
  std::array<std::uint8_t, 255> buffer{};
  std::size_t received = 0;
  OutField out = count == 0 ? out_text_any(buffer, &received) : out_block({buffer.data(), count});
  int r = send({id_field(kIdDisplayRead), u16_field(b == 0 ? kDisplayLine : b), u16_field(1), u16_field(1),
                u16_field(0), u8_field(static_cast<int>(count))},
               {out});
  if (r != kOk) return r;
  // A fixed-size read fills count bytes, so received is taken from count. The text then ends at
  // its first NUL.
  if (count != 0) received = count;
  text.assign(reinterpret_cast<const char*>(buffer.data()), received);
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  return kOk;
}

// ---- keys ----

int DisplayTerminal::key_read(std::uint16_t& key) {
  key = 0;
  // Key mode is switched on when it is off, or when 999 reads since the last renewal or key have
  // found none. A failed switch leaves key_mode_ false, so the next call tries again.
  const bool renew = !key_mode_ || key_reads_ == kKeyModeRefresh;
  ++key_reads_;
  if (renew) {
    key_reads_ = 0;
    int r = send({id_field(kIdKeyModeOn)});
    key_mode_ = r == kOk;
    if (r != kOk) return r;
  }
  int r = send({id_field(kIdKeyRead)}, {out_u16(key)});
  if (r != kOk) {
    key = 0;
    return r;
  }
  // Only a read that returns a key resets the counter. kNoKey and other failures count toward the
  // renewal.
  key_reads_ = 0;
  return kOk;
}

int DisplayTerminal::key_wait(long limit_ms, std::uint16_t& key) {
  key = 0;
  const Deadline deadline(limit_ms);
  // The switch is tried once at the start. Its failure is not returned, because key_read retries
  // it while key_mode_ stays false.
  if (send({id_field(kIdKeyModeOn)}) == kOk) key_mode_ = true;
  for (;;) {
    // Each read comes after a 100 ms pause, and the deadline is checked after the read, so even a
    // limit that has already passed gets one read. Any result except kNoKey ends the wait, errors
    // included.
    if (!pause(kPollMs)) return kWaitEnded;
    int r = key_read(key);
    if (engine_.aborted()) return kWaitEnded;
    if (r != kNoKey) return r;
    if (deadline.passed()) return kWaitEnded;
  }
}

int DisplayTerminal::key_flush(int n) {
  // At least three reads are tried, and the result counts the successful reads before a failing
  // one. For example, n of 0 with two keys waiting reads three times and returns 2. If every
  // allowed read returns a key, the result is max(n, 2).
  const int reads_allowed = std::max(n, 2) + 1;
  int reads = 0;
  std::uint16_t key = 0;
  while (reads < reads_allowed) {
    ++reads;
    if (key_read(key) != kOk) break;
  }
  return reads - 1;
}

int DisplayTerminal::key_mode_off() {
  int r = kOk;
  // The off telegram is sent only while key mode is believed to be on. batch_flush(2) runs
  // whatever the result.
  if (key_mode_) r = send({id_field(kIdKeyModeOff)});
  if (r == kOk) key_mode_ = false;
  engine_.batch_flush(2);
  return r;
}

int DisplayTerminal::kb_get_key(std::uint16_t& key) {
  key = 0;
  int r = send({id_field(kIdKeyModeOn)});
  if (r != kOk) return r;
  key_mode_ = true;
  key_reads_ = 0;
  // The result of the pause is not checked, so an abort does not stop the read that follows.
  pause(kPollMs);
  r = key_read(key);
  // No key is reported as success with key 0. Only a success marks a key read as pending.
  if (r == kNoKey) r = kOk;
  if (r == kOk) key_read_pending_ = true;
  return r;
}

void DisplayTerminal::key_reply(commlib::Context& ctx, std::uint16_t key, const int* selection) const {
  // The reply gives the key's low byte in decimal, then the selection if one is given. With key
  // echo on, it adds the low byte quoted as a character, the whole key in decimal, and its low and
  // high bytes in hex: key 0x01A6 ends with 422 and ;A601.
  const int low = key & 0xFF;
  commlib::reply_add_decimal(ctx, low);
  if (selection) commlib::reply_add_decimal(ctx, *selection);
  if (key_echo_ == 0) return;
  const char quoted[] = {';', '"', static_cast<char>(low), '"'};
  ctx.reply.append({quoted, sizeof quoted});
  commlib::reply_add_decimal(ctx, key);
  char text[8];
  std::snprintf(text, sizeof text, ";%02X%02X", static_cast<unsigned>(low), static_cast<unsigned>(key >> 8));
  ctx.reply.append(text);
}

// ---- "DG" ----

int DisplayTerminal::dg_command_o() { return send({id_field(kIdDgO)}); }

int DisplayTerminal::dg_command_r(std::uint16_t& value) { return send({id_field(kIdDgR)}, {out_u16(value)}); }

// ---- fonts ----

int DisplayTerminal::font_metrics(int font, int& width, int& height) {
  // Fonts 0 to 9 use the entry of the same number, and font 24 uses entry 9. Any other font is
  // asked of the balance every time and is never cached.
  const int entry = (font >= 0 && font < kFontEntries) ? font : (font == 24 ? 9 : -1);
  if (entry >= 0 && fonts_[static_cast<std::size_t>(entry)].valid) {
    width = fonts_[static_cast<std::size_t>(entry)].width;
    height = fonts_[static_cast<std::size_t>(entry)].height;
    return kOk;
  }
  std::uint16_t w = 0, h = 0;
  int r = send({id_field(kIdFontMetrics), u8_field(font)}, {out_u16(w), out_u16(h)});
  if (r != kOk) return r;
  width = w;
  height = h;
  // Only a successful answer is cached, so a failed query is repeated on the next call.
  if (entry >= 0) fonts_[static_cast<std::size_t>(entry)] = {true, w, h};
  return kOk;
}

// ---- drawing telegrams ----

int DisplayTerminal::fill_area(int x, int y, int w, int h, int value) {
  // These wrappers only build telegrams. Each coordinate goes through u16_field, so a negative
  // value arrives as a large unsigned number.
  return send({id_field(kIdFillArea), u16_field(x), u16_field(y), u16_field(w), u16_field(h), u8_field(value)});
}

int DisplayTerminal::draw_frame(int x, int y, int w, int h, int value) {
  return send({id_field(kIdFrame), u16_field(x), u16_field(y), u16_field(w), u16_field(h), u8_field(value)});
}

int DisplayTerminal::hide_cursor() { return send({id_field(kIdCursorHide)}); }

int DisplayTerminal::place_cursor(int x, int y, int form, int font) {
  return send({id_field(kIdCursor), u16_field(x), u16_field(y), u8_field(form), u8_field(font)});
}

int DisplayTerminal::mark_text(int x, int y, int count, int font) {
  return send({id_field(kIdTextMark), u16_field(x), u16_field(y), u8_field(count), u8_field(font)});
}

// Text over 254 bytes returns kTooLong, and nothing is sent.
int DisplayTerminal::write_text(int x, int y, int font, std::string_view text) {
  InField field;
  if (!text_with_nul(text, field)) return kTooLong;
  return send({id_field(kIdTextWrite), u16_field(x), u16_field(y), u8_field(font), field});
}

int DisplayTerminal::mark_area(int x, int y, int w, int h) {
  return send({id_field(kIdMarkArea), u16_field(x), u16_field(y), u16_field(w), u16_field(h)});
}

int DisplayTerminal::copy_area(int x, int y, int w, int h, int to_x, int to_y) {
  return send({id_field(kIdCopyArea), u16_field(x), u16_field(y), u16_field(w), u16_field(h), u16_field(to_x),
               u16_field(to_y)});
}

int DisplayTerminal::horizontal_line(int x, int y, int length) {
  return send({id_field(kIdLineH), u16_field(x), u16_field(y), u16_field(length)});
}

}  // namespace qtav
