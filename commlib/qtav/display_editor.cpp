// The input-field editor and the selection box: both draw on the balance's
// display and act on the keys the user presses there.
#include <algorithm>
#include <cctype>

#include "commlib/fields.h"
#include "commlib/qtav/display_command.h"
#include "commlib/reply.h"

namespace qtav {

namespace {

// Most characters the edited text may hold. The initial text is cut to this length and typing
// stops there.
inline constexpr std::size_t kEditMax = 80;
inline constexpr std::size_t kInitialTextMax = 255;
inline constexpr int kEditWidthMax = 255;
inline constexpr int kFrameMargin = 2;
inline constexpr int kCharsPerLineMax = 255;
inline constexpr int kBoxFirstTextField = 10;

// Character classes of the editor: bit 1 digits and "+-.", bit 2 letters,
// bit 4 the other printable characters; a blank is always allowed; bit 8
// hides the text behind '*'.
inline constexpr int kClassDigits = 1;
inline constexpr int kClassLetters = 2;
inline constexpr int kClassOther = 4;
inline constexpr int kClassHidden = 8;

// A blank always passes, and characters outside printable ASCII never do. With classes 1, "+12.5"
// is accepted but "a" is not. Classes 6 allows letters and other printable signs but no digits.
bool allowed(int c, int classes) {
  if (c == ' ') return true;
  if (c < ' ' || c > '~') return false;
  if (std::isdigit(c) || c == '+' || c == '-' || c == '.') return classes & kClassDigits;
  if (std::isalpha(c)) return classes & kClassLetters;
  return classes & kClassOther;
}

// The text being edited, its cursor index and the cursor's column on the
// display (0 .. width - 1; the visible part starts at cursor - column).
struct EditState {
  std::string text;
  std::size_t cursor = 0;
  int column = 0;
  int width = 1;
  bool overwrite = false;

  // The column moves by as much as the cursor and is clamped to 0..min(width - 1, cursor), so the
  // visible window stays put until the cursor would leave it. With width 5, cursor 7 and column 4,
  // moving to 8 keeps column 4 (the window starts at 4), and moving to 3 gives column 0 (the
  // window starts at 3).
  void move_to(std::size_t index) {
    const long delta = static_cast<long>(index) - static_cast<long>(cursor);
    cursor = index;
    column = static_cast<int>(std::clamp<long>(column + delta, 0, std::min<long>(width - 1, static_cast<long>(cursor))));
  }
  std::string visible(bool hidden) const {
    // The start is cursor - column, which is at most cursor because move_to keeps column no larger
    // than cursor.
    std::string part = text.substr(cursor - static_cast<std::size_t>(column), static_cast<std::size_t>(width));
    if (hidden) std::fill(part.begin(), part.end(), '*');
    return part;
  }
  void type(char c) {
    // Overwrite mode replaces the character under the cursor. At the end of the text, or in insert
    // mode, the character is inserted. At 80 characters the key is dropped and the cursor does not
    // move.
    if (overwrite && cursor < text.size()) text[cursor] = c;
    else if (text.size() < kEditMax) text.insert(cursor, 1, c);
    else return;
    move_to(cursor + 1);
  }
};

bool ends_editor(int key) { return key == kKeyEnter || key == kKeyEscape || key == kKeyQuit; }

}  // namespace

// ---- editor ----

// Where and how the editor draws: the text origin, font and its metrics,
// the character classes, and the text being edited.
struct EditView {
  int x = 0, y = 0, font = 0, cw = 0, ch = 0, classes = 0;
  EditState state;
};

int DisplayCommand::draw_edit(const EditView& v, bool first, int& marked) {
  std::string shown = v.state.visible(v.classes & kClassHidden);
  // marked is the length of the visible text before padding. The blanks added afterwards erase
  // whatever a longer text drew before.
  marked = static_cast<int>(shown.size());
  shown.resize(static_cast<std::size_t>(v.state.width), ' ');
  int r = t_.hide_cursor();
  if (r == kOk) r = t_.write_text(v.x, v.y, v.font, shown);
  // Only the first draw marks the text.
  if (r == kOk && first) r = t_.mark_text(v.x, v.y, marked, v.font);
  // The cursor's x is the column times the character width. Form 1 is sent in overwrite mode and 0
  // in insert mode.
  if (r == kOk) r = t_.place_cursor(v.x + v.state.column * v.cw, v.y, v.state.overwrite ? 1 : 0, v.font);
  return r;
}

int DisplayCommand::edit_key(EditView& v, int k, bool first) {
  EditState& e = v.state;
  switch (k) {
    case kKeyHome: e.move_to(0); break;
    case kKeyEnd: e.move_to(e.text.size()); break;
    case kKeyLeft: if (e.cursor > 0) e.move_to(e.cursor - 1); break;
    case kKeyRight: if (e.cursor < e.text.size()) e.move_to(e.cursor + 1); break;
    case kKeyBackspace:
      if (e.cursor > 0) {
        e.text.erase(e.cursor - 1, 1);
        e.move_to(e.cursor - 1);
      }
      break;
    case kKeyDelete: if (e.cursor < e.text.size()) e.text.erase(e.cursor, 1); break;
    case kKeyInsert: e.overwrite = !e.overwrite; break;
    // Clear empties the text, blanks the whole field and returns the result of that telegram.
    case kKeyClear:
      e.text.clear();
      e.move_to(0);
      return t_.fill_area(v.x, v.y, e.width * v.cw, v.ch, 0);
    default:
      // Keys outside the allowed classes, and any control key not listed, are ignored.
      if (!allowed(k, v.classes)) break;
      // The first typed character replaces the initial text instead of adding to it.
      if (first) {
        e.text.clear();
        e.move_to(0);
      }
      e.type(static_cast<char>(k));
  }
  return kOk;
}

int DisplayCommand::edit_field(int limit_field) {
  EditView v;
  EditState& e = v.state;
  // Fields are x 2, y 3, width 4 clamped to 1..255, text 5 cut to 80, overwrite 6, classes 7,
  // frame 8 and font 9. The limit is field 10 for ED and field 12 for EP. The cursor starts at the
  // end of the text.
  v.x = num(2);
  v.y = num(3);
  e.width = std::clamp(num(4), 1, kEditWidthMax);
  e.text = text(5, kInitialTextMax).substr(0, kEditMax);
  e.overwrite = num(6) != 0;
  v.classes = num(7);
  const bool frame = num(8) != 0;
  v.font = num(9);
  const long limit = num(limit_field);
  e.move_to(e.text.size());

  int r = t_.font_metrics(v.font, v.cw, v.ch);
  if (r == kOk) r = t_.fill_area(v.x, v.y, e.width * v.cw, v.ch, 0);
  if (r == kOk && frame) {
    // A frame is 2 pixels larger on each side, and the text origin moves 2 pixels in. Width 10 in
    // an 8 by 16 font gives an 80 by 16 field inside an 84 by 20 frame.
    r = t_.draw_frame(v.x, v.y, e.width * v.cw + 2 * kFrameMargin, v.ch + 2 * kFrameMargin, 1);
    v.x += kFrameMargin;
    v.y += kFrameMargin;
  }
  std::uint16_t key = 0;
  for (bool first = true; r == kOk; first = false) {
    int marked = 0;
    if ((r = draw_edit(v, first, marked)) != kOk) break;
    r = t_.key_wait(limit, key);
    // After the first key wait, the mark of the first draw is sent again, unless the engine is
    // aborted, whatever the result of the wait.
    if (first && !t_.engine_.aborted()) t_.mark_text(v.x, v.y, marked, v.font);
    // Enter, Escape and Quit end editing without changing the text. The key is compared by its low
    // byte.
    if (r != kOk || ends_editor(key & 0xFF)) break;
    r = edit_key(v, key & 0xFF, first);
  }
  const bool aborted = t_.engine_.aborted();
  // The cursor is hidden after a normal end or a time limit, but not after an abort or an error.
  if ((r == kOk || r == kWaitEnded) && !aborted) {
    const int hidden = t_.hide_cursor();
    if (hidden != kOk) r = hidden;
  }
  // An abort is treated as an ended wait: the text is still replied, but without the key.
  if (aborted) r = kWaitEnded;
  if (r != kOk && r != kWaitEnded) return r;
  // The key is replied only when a key ended editing, so a time limit replies just the text, with
  // trailing blanks removed.
  if (r == kOk) t_.key_reply(ctx_, key, nullptr);
  while (!e.text.empty() && e.text.back() == ' ') e.text.pop_back();
  ctx_.reply.append_char(';');
  ctx_.reply.append(e.text);
  return kOk;
}

// ---- selection box ----

int DisplayCommand::entry_y(int entry) const {
  const SelectionBox& b = t_.box_;
  // Entries count from 1. With first_entry_y 20 and two 16-pixel lines per entry, entry 3 starts
  // at 20 + 2 * 32 = 84.
  return b.first_entry_y + (entry - 1) * b.lines_per_entry * b.line_height;
}

int DisplayCommand::write_entry(int first_field, int y) {
  const SelectionBox& b = t_.box_;
  for (int line = 0; line < b.lines_per_entry; ++line) {
    // Each line of an entry comes from the next field and is cut to the box's characters per line.
    const std::string line_text = text(first_field + line, static_cast<std::size_t>(b.chars_per_line));
    int r = t_.write_text(b.origin_x, y + line * b.line_height, b.font, line_text);
    if (r != kOk) return r;
  }
  return kOk;
}

int DisplayCommand::selection_box() {
  const std::string which = text(2, 1);
  // A digit in field 2 creates a box, and field 2 is then its x. The letters choose the other
  // operations on the box kept in the terminal.
  if (!which.empty() && std::isdigit(static_cast<unsigned char>(which[0]))) return create_box();
  if (which == "M") return box_layout();
  const SelectionBox& b = t_.box_;
  if (which == "C") return t_.fill_area(b.x, b.y, b.width, b.height, 0);
  if (which == "T" || which == "B") return scroll_box(which == "T");
  if (which == "R") return selection_loop(num(3), num(4));
  return kUnknownSubCommand;
}

int DisplayCommand::box_layout() {
  const int lines = num(3), headers = num(4), mode = num(5);
  // Each check writes its own wrong-argument reply. The values apply to the next box that is
  // created.
  if (lines < 1 || lines > 3) return commlib::reply_wrong_argument(ctx_, 3), kReplyWritten;
  if (headers < 1 || headers > 3) return commlib::reply_wrong_argument(ctx_, 4), kReplyWritten;
  if (mode < 0 || mode > 1) return commlib::reply_wrong_argument(ctx_, 5), kReplyWritten;
  t_.box_.lines_per_entry = lines;
  t_.box_.header_lines = headers;
  t_.box_.mode = mode;
  return kOk;
}

int DisplayCommand::create_box() {
  SelectionBox& b = t_.box_;
  b.x = num(2);
  b.y = num(3);
  b.width = std::max(num(4), 0);
  b.height = std::max(num(5), 0);
  b.frame = num(6) != 0;
  b.font = num(7);
  b.entry_count = 0;
  int r = t_.font_metrics(b.font, b.char_width, b.line_height);
  // A font with no width or height gives 1, which also keeps chars_per_line from dividing by zero.
  if (r == kOk && (b.char_width <= 0 || b.line_height <= 0)) r = 1;  // a font without size
  if (r == kOk) r = t_.fill_area(b.x, b.y, b.width, b.height, 0);
  if (r == kOk && b.frame) r = t_.draw_frame(b.x, b.y, b.width, b.height, 1);
  if (r != kOk) return r;
  const int margin = b.frame ? kFrameMargin : 0;
  b.origin_x = b.x + margin;
  b.bottom_y = b.y + b.height - margin;
  // Width 100 with a frame and 8-pixel characters gives (100 - 4) / 8 = 12 characters per line.
  b.chars_per_line = std::clamp((b.width - 2 * margin) / b.char_width, 0, kCharsPerLineMax);

  int y = b.y + margin;
  bool header_written = false;
  // Header fields start at 10. An empty header is skipped but still takes its line.
  for (int h = 0; h < b.header_lines; ++h, y += b.line_height) {
    const std::string header = text(kBoxFirstTextField + h, static_cast<std::size_t>(b.chars_per_line));
    if (header.empty()) continue;
    if ((r = t_.write_text(b.origin_x, y, b.font, header)) != kOk) return r;
    header_written = true;
  }
  if (header_written) {
    // Any header gets a line one pixel below it, and the entries start 3 pixels lower.
    if ((r = t_.horizontal_line(b.origin_x, y + 1, b.width - 2 * margin)) != kOk) return r;
    y += 3;
  }
  b.first_entry_y = y;
  const int entry_height = b.lines_per_entry * b.line_height;
  int field = kBoxFirstTextField + b.header_lines;
  // Entries are written while a whole entry fits above bottom_y and its last field exists. For
  // example, with box y 0, height 100, a frame, 16-pixel lines, one header and one line per entry,
  // the header is at 2, entries start at 21, and four fit (at 21, 37, 53 and 69).
  while (y + entry_height <= b.bottom_y && has_field(field + b.lines_per_entry - 1)) {
    if ((r = write_entry(field, y)) != kOk) return r;
    ++b.entry_count;
    field += b.lines_per_entry;
    y += entry_height;
  }
  const int wanted = num(8);
  // Field 8 of 0 selects and marks nothing, and a value outside 1..entry_count selects 1. Field 9
  // is the time limit.
  const int selection = wanted == 0 ? 0 : (wanted >= 1 && wanted <= b.entry_count ? wanted : 1);
  return selection_loop(selection, num(9));
}

int DisplayCommand::scroll_box(bool at_top) {
  const SelectionBox& b = t_.box_;
  // A box without entries has nothing to scroll.
  if (b.entry_count < 1) return kUnknownSubCommand;
  const int entry_height = b.lines_per_entry * b.line_height;
  const int block = (b.entry_count - 1) * entry_height;
  const int inner_width = b.width - (b.frame ? 2 * kFrameMargin : 0);
  const int first = b.first_entry_y, last = entry_y(b.entry_count);
  int r = kOk;
  // T moves entries 1..n-1 down by one entry and writes the new one from field 3 at the top. B
  // moves entries 2..n up and writes it at the bottom. With one entry, only that entry is
  // rewritten.
  if (block > 0)
    r = at_top ? t_.copy_area(b.origin_x, first, inner_width, block, b.origin_x, first + entry_height)
               : t_.copy_area(b.origin_x, first + entry_height, inner_width, block, b.origin_x, first);
  if (r == kOk) r = write_entry(3, at_top ? first : last);
  if (r != kOk) return r;
  // The time limit is the field right after the entry's lines.
  return selection_loop(at_top ? 1 : b.entry_count, num(3 + b.lines_per_entry));
}

int DisplayCommand::selection_loop(int selection, long limit_ms) {
  const SelectionBox& b = t_.box_;
  const bool marking = selection != 0;
  const int inner_width = b.width - (b.frame ? 2 * kFrameMargin : 0);
  const int entry_height = b.lines_per_entry * b.line_height;
  std::uint16_t key = 0;
  for (;;) {
    // The selected entry is marked before the key wait, and the same mark is sent again after it.
    int r = marking ? t_.mark_area(b.origin_x, entry_y(selection), inner_width, entry_height) : kOk;
    if (r == kOk) r = t_.key_wait(limit_ms, key);
    if (marking && !t_.engine_.aborted())
      t_.mark_area(b.origin_x, entry_y(selection), inner_width, entry_height);
    // A time limit or an abort ends the box with success and no key in the reply.
    if (r == kWaitEnded || t_.engine_.aborted()) return kOk;
    if (r != kOk) return r;
    const int k = key & 0xFF;
    // In mode 0, Up and Down move the selection within 1..entry_count. Any other key, Up or Down
    // at the ends, or any key in mode 1 is replied with the selection and ends the loop.
    if (b.mode == 0 && k == kKeyUp && selection > 1) {
      --selection;
    } else if (b.mode == 0 && k == kKeyDown && selection < b.entry_count) {
      ++selection;
    } else {
      t_.key_reply(ctx_, key, &selection);
      return kOk;
    }
  }
}

}  // namespace qtav
