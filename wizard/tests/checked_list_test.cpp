// The parts of the checked list and the devices page that need no window:
// the per-row state words, the box pictures, and the page's texts and
// addresses.
#include <gtest/gtest.h>

#include <set>

#include "wizard/checked_list_ctrl.h"
#include "wizard/devices_panel.h"

namespace {

// These are the only two state bits that CheckStateWords stores.
constexpr long kChecked = wxLIST_STATE_CHECKED;
constexpr long kEnabled = wxLIST_STATE_ENABLED;

TEST(CheckStateWords, InsertInTheMiddleAndAtTheEndAndEraseShift) {
  CheckStateWords words;
  // Valid insert positions are 0 to Count(). The words build up as [E], then [E, E|C], then [E, 0,
  // E|C]; with Count 3, position 4 is rejected.
  EXPECT_TRUE(words.Insert(0, kEnabled));
  EXPECT_TRUE(words.Insert(1, kEnabled | kChecked));  // at the end
  EXPECT_TRUE(words.Insert(1, 0));                    // in the middle
  EXPECT_FALSE(words.Insert(4, kEnabled));            // beyond the end
  EXPECT_FALSE(words.Insert(-1, kEnabled));
  ASSERT_EQ(words.Count(), 3u);
  EXPECT_EQ(words.Get(0), kEnabled);
  EXPECT_EQ(words.Get(1), 0);
  EXPECT_EQ(words.Get(2), kEnabled | kChecked);

  // Erasing index 0 shifts the rest down to [0, E|C], and Count becomes 2, so index 2 is then out
  // of range for Erase, Set and Get.
  EXPECT_TRUE(words.Erase(0));
  EXPECT_EQ(words.Get(0), 0);
  EXPECT_EQ(words.Get(1), kEnabled | kChecked);
  EXPECT_FALSE(words.Erase(2));
  EXPECT_FALSE(words.Set(2, kChecked));
  EXPECT_EQ(words.Get(2), 0);  // out of range reads as nothing
  ASSERT_EQ(words.Count(), 2u);
}

TEST(CheckStateWords, KeepOnlyTheCheckedAndEnabledBits) {
  CheckStateWords words;
  // Selected and focused are dropped on Insert, and Set masks the same way, so Set(0, selected)
  // stores 0.
  words.Insert(0, kChecked | kEnabled | wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  EXPECT_EQ(words.Get(0), kChecked | kEnabled);
  words.Set(0, wxLIST_STATE_SELECTED);
  EXPECT_EQ(words.Get(0), 0);
}

TEST(CheckStateBits, AreTakenOutWhereStateAndMaskHoldThem) {
  struct Case {
    long state, mask, extra;
  };
  // The returned bits are state & mask & (checked|enabled). In the third case, checked is in the
  // state but not the mask, so nothing is taken.
  const Case cases[] = {
      {kChecked | kEnabled, kChecked | kEnabled, kChecked | kEnabled},
      {kChecked | kEnabled, kChecked, kChecked},
      {kChecked, kEnabled, 0},
      {kChecked | wxLIST_STATE_SELECTED, kChecked | wxLIST_STATE_SELECTED, kChecked},
      {wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED, 0},
  };
  for (const Case& c : cases) {
    wxListItem item;
    item.m_state = c.state;
    item.m_stateMask = c.mask;
    EXPECT_EQ(TakeExtraStateBits(item), c.extra) << c.state << " " << c.mask;
    // m_state loses checked and enabled whatever the mask, while m_stateMask is left as it was.
    EXPECT_EQ(item.m_state, c.state & ~(kChecked | kEnabled));
    EXPECT_EQ(item.m_stateMask, c.mask);
  }
}

TEST(CheckStateBits, GiveTheImageAndBackground) {
  // Images 0 and 1 are the enabled box without and with the mark, and images 2 and 3 are the
  // disabled pair.
  EXPECT_EQ(CheckStateImage(kEnabled), 0);
  EXPECT_EQ(CheckStateImage(kEnabled | kChecked), 1);
  EXPECT_EQ(CheckStateImage(0), 2);
  EXPECT_EQ(CheckStateImage(kChecked), 3);
  const wxColour grey(212, 208, 200);
  // Only an enabled word with a true second argument gives white; every other case shown gives the
  // grey.
  EXPECT_EQ(CheckStateBackground(kEnabled, true), *wxWHITE);
  EXPECT_EQ(CheckStateBackground(kEnabled, false), grey);
  EXPECT_EQ(CheckStateBackground(kChecked, true), grey);
}

// The black columns of one row of a picture.
std::set<int> BlackColumns(const wxImage& image, int row) {
  std::set<int> columns;
  // Only columns 0 to 15 are scanned, the width of the box pictures.
  for (int x = 0; x < 16; ++x) {
    if (image.GetRed(x, row) == 0 && image.GetGreen(x, row) == 0 && image.GetBlue(x, row) == 0) columns.insert(x);
  }
  return columns;
}

std::set<int> Range(int from, int to) {
  std::set<int> columns;
  for (int x = from; x <= to; ++x) columns.insert(x);
  return columns;
}

// The border runs along rows 2 and 14 and down columns 2 and 14. Rows 0, 1 and 15 stay blank, and
// the mask makes the outside see-through.
TEST(CheckBoxImage, DrawsTheBoxAndTheMarkPixelByPixel) {
  const wxImage empty = CheckBoxImage(false);
  const wxImage checked = CheckBoxImage(true);
  for (const wxImage* image : {&empty, &checked}) {
    ASSERT_EQ(image->GetSize(), wxSize(16, 16));
    ASSERT_TRUE(image->HasMask());
    for (int row : {0, 1, 15}) EXPECT_TRUE(BlackColumns(*image, row).empty()) << row;
    for (int row : {2, 14}) EXPECT_EQ(BlackColumns(*image, row), Range(2, 14)) << row;
    for (int row : {3, 4, 12, 13}) EXPECT_EQ(BlackColumns(*image, row), (std::set<int>{2, 14})) << row;
    EXPECT_TRUE(image->IsTransparent(0, 0));
    EXPECT_FALSE(image->IsTransparent(2, 2));
  }
  for (int row = 5; row <= 11; ++row) EXPECT_EQ(BlackColumns(empty, row), (std::set<int>{2, 14})) << row;
  // These are the rows 5 to 11 of the checked box, indexed row-5. Row 5 has only column 11 inside
  // the border.
  const std::set<int> mark[] = {
      {2, 11, 14}, {2, 10, 11, 14}, {2, 5, 9, 10, 11, 14}, {2, 5, 6, 8, 9, 10, 14}, {2, 5, 6, 7, 8, 9, 14},
      {2, 6, 7, 8, 14}, {2, 7, 14},
  };
  for (int row = 5; row <= 11; ++row) EXPECT_EQ(BlackColumns(checked, row), mark[row - 5]) << row;
}

TEST(DevicesPageTexts, InterfaceTexts) {
  struct Case {
    const char *port, *baud, *ip, *tcpPort, *text;
  };
  // Only "TCP IP" in exactly that case takes ip:port; "tcp ip" falls back to the baud. An empty
  // value leaves two spaces between the brackets.
  const Case cases[] = {
      {"COM1", "9600", "", "", "COM1: [ 9600 ]"},
      {"TCP IP", "", "127.0.0.1", "21554", "TCP IP: [ 127.0.0.1:21554 ]"},
      {"tcp ip", "9600", "127.0.0.1", "21554", "tcp ip: [ 9600 ]"},
      {"COM2", "", "", "", "COM2: [  ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(DevicesPanel::GetInterfaceText(c.port, c.baud, c.ip, c.tcpPort), c.text);

  // The text is cut at a colon after the first character; a leading colon keeps the whole text.
  EXPECT_EQ(PortText("COM1:"), "COM1");
  EXPECT_EQ(PortText("COM3:9600,n,8,1"), "COM3");
  EXPECT_EQ(PortText(":COM1"), ":COM1");
  EXPECT_EQ(PortText("TCP IP"), "TCP IP");
}

TEST(DevicesPageTexts, TheBoxFollowsActivate) {
  // Only these spellings of false leave the box unchecked; anything else counts as checked, empty
  // and "falsey" included.
  for (const char* unchecked : {"FALSE", "false", "False"}) EXPECT_FALSE(IsActivateChecked(unchecked)) << unchecked;
  for (const char* checked : {"", "no", "true", "0", "falsey"}) EXPECT_TRUE(IsActivateChecked(checked)) << checked;
}

TEST(DevicesPageTexts, TheConnectionTestAddress) {
  struct Case {
    const char *port, *path;
    wxString name;
    const char* address;
  };
  // The path is given exactly one slash on each side, and "/" puts the page at the root. The name
  // is percent-encoded as UTF-8, with - _ ~ kept, while space, &, = and # are encoded.
  const Case cases[] = {
      {"8087", "/opc", "B1", "http://127.0.0.1:8087/opc/ConnTest.html?B1"},
      {"8087", "/opc/", "B1", "http://127.0.0.1:8087/opc/ConnTest.html?B1"},
      {"80", "/", "Scale_1-a~b", "http://127.0.0.1:80/ConnTest.html?Scale_1-a~b"},
      {"80", "opc", "B1", "http://127.0.0.1:80/opc/ConnTest.html?B1"},
      {"80", "/", "Lab scale&x=1#2", "http://127.0.0.1:80/ConnTest.html?Lab%20scale%26x%3D1%232"},
      {"80", "/", wxString::FromUTF8("Waage\xC3\xA4"), "http://127.0.0.1:80/ConnTest.html?Waage%C3%A4"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnTestAddress(c.port, c.path, c.name), c.address);
}

TEST(DevicesPageTexts, DeleteQuestions) {
  // A count of 1 quotes the name; every other count, 0 included, uses the plural with the number.
  EXPECT_EQ(DeleteQuestion(0, ""), "Are you sure you wand to delete these 0 devices?");
  EXPECT_EQ(DeleteQuestion(1, "B1"), "Are you sure you wand to delete \"B1\"?");
  EXPECT_EQ(DeleteQuestion(3, ""), "Are you sure you wand to delete these 3 devices?");
}

}  // namespace
