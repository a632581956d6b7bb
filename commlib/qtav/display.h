#pragma once
// The balance's display terminal, driven by one Qtavlink instance: the "DT"
// command with its sub-commands, key reading and key waits, the font-metrics
// cache, the input-field editor, the selection box, bitmap transfers and
// Unicode texts, and the operations behind the commands "D", "KB" and "DG".
//
// Results: 0 success, a transaction result (1082: no key yet), or one of the
// codes below. Every wait ends at its time limit or at the abort (XB) from
// another thread with kWaitEnded.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "commlib/context.h"
#include "commlib/qtav/balance.h"
#include "commlib/qtav/engine.h"

namespace qtav {

inline constexpr int kNoKey = 1082;
inline constexpr int kWaitEnded = 8002;
inline constexpr int kBitmapNotMonochrome = 8003;
inline constexpr int kStoreRefused = 8005;
// A text or picture row too long for its field or for one frame; nothing sent.
inline constexpr int kTooLong = 8006;
inline constexpr int kUnknownSubCommand = 77;
inline constexpr int kUnknownTerminalCommand = 78;

// Key codes (low byte of the balance's 16-bit key).
inline constexpr int kKeyEnter = 10;
inline constexpr int kKeyEscape = 27;
inline constexpr int kKeyUp = 166;
inline constexpr int kKeyLeft = 167;
inline constexpr int kKeyDown = 168;
inline constexpr int kKeyRight = 169;
inline constexpr int kKeyHome = 170;
inline constexpr int kKeyEnd = 171;
inline constexpr int kKeyBackspace = 174;
inline constexpr int kKeyDelete = 175;
inline constexpr int kKeyInsert = 176;
inline constexpr int kKeyQuit = 177;
inline constexpr int kKeyClear = 180;

// Fonts 0 to 9 and 24 (entry 9) keep their metrics until the next establishment.
inline constexpr int kFontEntries = 10;

struct FontMetrics {
  bool valid = false;
  int width = 0;
  int height = 0;
};

// The selection box's geometry and layout, kept between "SB" sub-commands.
struct SelectionBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool frame = false;
  int font = 0;
  int line_height = 0, char_width = 0, chars_per_line = 0;
  int lines_per_entry = 1, header_lines = 1, mode = 0;
  int origin_x = 0, first_entry_y = 0, bottom_y = 0;
  int entry_count = 0;
};

class DisplayTerminal {
 public:
  // Hooks the clearing of the font cache into the establishment.
  DisplayTerminal(TelegramEngine& engine, Balance& balance);
  DisplayTerminal(const DisplayTerminal&) = delete;
  DisplayTerminal& operator=(const DisplayTerminal&) = delete;

  // The command "DT": echo, sub-command, CR, in ctx.reply.
  int dt_command(commlib::Context& ctx);

  // ---- operations of "D" ----
  // Writes the text (at most 61 characters and its NUL, else kTooLong unsent); with b
  // not 0 it waits until the balance reports the drawing done.
  int d_command_w(int a, std::string_view text, int b, long limit_ms);
  int d_command_c();
  int d_command_f(int a, int b);
  int d_command_g(std::uint8_t& value);
  int d_command_r(int n, int b, std::string& text);

  // ---- keys ("KB" and the key sub-commands) ----
  int key_read(std::uint16_t& key);
  // Waits for a key; limit 0 = none. kWaitEnded at the limit or on abort.
  int key_wait(long limit_ms, std::uint16_t& key);
  // Reads keys until none is left or n + 1 reads; returns the reads minus one.
  int key_flush(int n);
  int key_mode_off();
  // "KB" letter G: key mode on, then one key read after 100 ms (0: no key).
  int kb_get_key(std::uint16_t& key);
  bool key_mode() const { return key_mode_; }
  bool key_read_pending() const { return key_read_pending_; }
  void set_key_read_pending(bool on) { key_read_pending_ = on; }

  // ---- "DG" ----
  int dg_command_o();
  int dg_command_r(std::uint16_t& value);

  // ---- fonts ----
  int font_metrics(int font, int& width, int& height);
  void clear_font_cache() { fonts_ = {}; }

  // ---- bitmaps: paths the library chose or confined to its working folder ----
  // A 1-bit BMP file to the display at (x, y), inverted unless `no_invert`.
  int bitmap_upload(const std::string& path, int x, int y, bool no_invert);
  // A 1-bit BMP file into the balance's file store (created or resized).
  int bitmap_upload(const std::string& path, const std::string& store_name);
  // A picture of the file store into a new BMP file, written only when complete.
  int bitmap_download(const std::string& store_name, const std::string& path);
  // A UTF-16 text of `length` bytes drawn by Fendrel at (x, y); 1 without Fendrel.
  int unicode_text(commlib::Context& ctx, int x, int y, int size, const char* text, int length);

  const SelectionBox& selection_box() const { return box_; }

 private:
  friend class DisplayCommand;

  // A telegram of command byte 1; refused with kTooLong when it cannot be one frame.
  int send(std::initializer_list<InField> inputs, std::initializer_list<OutField> outputs = {});
  // Sleeps up to ms; false when the abort ended it.
  bool pause(std::uint32_t ms);
  int wait_drawing_done(long limit_ms);
  void key_reply(commlib::Context& ctx, std::uint16_t key, const int* selection) const;

  // Drawing telegrams the editor and the selection box share.
  int fill_area(int x, int y, int w, int h, int value);
  int draw_frame(int x, int y, int w, int h, int value);
  int hide_cursor();
  int place_cursor(int x, int y, int form, int font);
  int mark_text(int x, int y, int count, int font);
  int write_text(int x, int y, int font, std::string_view text);
  int mark_area(int x, int y, int w, int h);
  int copy_area(int x, int y, int w, int h, int to_x, int to_y);
  int horizontal_line(int x, int y, int length);

  TelegramEngine& engine_;
  bool key_mode_ = false;
  int key_reads_ = 0;
  int key_echo_ = 0;
  bool key_read_pending_ = false;
  std::array<FontMetrics, kFontEntries> fonts_{};
  SelectionBox box_;
};

// ---- helpers shared by the display's files ----
InField u16_field(int value);
// Bytes as one text field: the one-byte text type up to 62 bytes, the
// explicit length above. The caller keeps them within 255 bytes.
InField long_text(std::string_view bytes);
// The text and its NUL as one text field; false when longer than 255 bytes.
bool text_with_nul(std::string_view text, InField& field);

}  // namespace qtav
