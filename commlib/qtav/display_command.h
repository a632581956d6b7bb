#pragma once
// One run of the "DT" command: reads the sub-command's fields from the
// command and drives the display terminal. Internal to the display's files.
#include <cstdint>
#include <string>

#include "commlib/context.h"
#include "commlib/qtav/display.h"

namespace qtav {

struct EditView;

// A result meaning that the sub-command has written its own error reply.
inline constexpr int kReplyWritten = -1;

class DisplayCommand {
 public:
  DisplayCommand(commlib::Context& ctx, DisplayTerminal& terminal) : ctx_(ctx), t_(terminal) {}

  int run();

 private:
  // Field n as a number or text.
  int num(int n);
  std::string text(int n, std::size_t max);
  bool has_field(int n) const;
  std::string sub_command(int field) const;

  int drawing(const std::string& sub, bool& handled);
  int keys(const std::string& sub, bool& handled);
  int batching(const std::string& sub, bool& handled);
  int bitmaps(const std::string& sub, bool& handled);
  int serial_terminal();
  int unicode();
  int font_info();
  int display_info();
  int window();
  int key_wait_reply(long limit_ms);
  // A file name from outside input, confined to the working folder; "" when refused.
  std::string confined_path(int n);

  // The editor ("ED", "EP") and the selection box ("SB"), in display_editor.cpp.
  int edit_field(int limit_field);
  int draw_edit(const EditView& view, bool first, int& marked);
  int edit_key(EditView& view, int key, bool first);
  int selection_box();
  int create_box();
  int box_layout();
  int scroll_box(bool at_top);
  int selection_loop(int selection, long limit_ms);
  int write_entry(int first_field, int y);
  int entry_y(int entry) const;

  commlib::Context& ctx_;
  DisplayTerminal& t_;
};

}  // namespace qtav
