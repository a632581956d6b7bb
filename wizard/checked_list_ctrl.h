#pragma once
// wxCheckedListCtrl: a report-style list that shows a check box as each row's
// image and keeps a checked and an enabled bit per row beside the toolkit's
// own item state. A click on a row's box toggles it and reports the toggle
// with one of two event types of its own; the click also selects the row.
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>

#include <cstdint>
#include <vector>

// The per-row bits kept by the control (in item states and state masks).
constexpr long wxLIST_STATE_CHECKED = 0x10000;
constexpr long wxLIST_STATE_ENABLED = 0x100000;
// Control style: a click anywhere on a row toggles its box.
constexpr long wxCLC_CHECK_WHEN_SELECTING = 0x10000;

wxDECLARE_EVENT(wxEVT_CHECKEDLIST_ITEM_CHECKED, wxListEvent);
wxDECLARE_EVENT(wxEVT_CHECKEDLIST_ITEM_UNCHECKED, wxListEvent);
#define EVT_CHECKEDLIST_ITEM_CHECKED(id, fn) wx__DECLARE_EVT1(wxEVT_CHECKEDLIST_ITEM_CHECKED, id, wxListEventHandler(fn))
#define EVT_CHECKEDLIST_ITEM_UNCHECKED(id, fn) \
  wx__DECLARE_EVT1(wxEVT_CHECKEDLIST_ITEM_UNCHECKED, id, wxListEventHandler(fn))

// The stored bits of the rows, one word per row in row order.
class CheckStateWords {
 public:
  std::size_t Count() const { return m_words.size(); }
  bool Has(long row) const { return row >= 0 && static_cast<std::size_t>(row) < m_words.size(); }
  // The word of `row`; 0 for a row out of range.
  long Get(long row) const { return Has(row) ? m_words[static_cast<std::size_t>(row)] : 0; }
  // False for a row out of range.
  bool Set(long row, long word);
  // Inserts at `row` (0 to Count()), later words moving up by one.
  bool Insert(long row, long word);
  bool Erase(long row);
  void Clear() { m_words.clear(); }

 private:
  std::vector<std::uint32_t> m_words;
};

// Clears the checked and enabled bits from the item's state and returns those
// of them that were set in both its state and its state mask.
long TakeExtraStateBits(wxListItem& item);
// The image of a state: 0 unchecked, 1 checked, 2 and 3 the same disabled.
int CheckStateImage(long state);
// White for an enabled row of an enabled control, else the disabled grey.
wxColour CheckStateBackground(long state, bool controlEnabled);
// The 16 x 16 picture of a box, black on a masked background.
wxImage CheckBoxImage(bool checked);

class wxCheckedListCtrl : public wxListView {
 public:
  wxCheckedListCtrl() = default;
  wxCheckedListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxDefaultSize, long style = wxLC_ICON,
                    const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

  bool Create(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = wxLC_ICON,
              const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

  bool GetItem(wxListItem& info) const;
  bool SetItem(wxListItem& info);
  // Sets one cell's text; the image is not used.
  bool SetItem(long row, int column, const wxString& text, int image = -1);
  long InsertItem(wxListItem& info);
  // Inserts a row with `text` in column 0; the image is not used.
  long InsertItem(long row, const wxString& text, int image = -1);
  bool DeleteItem(long row);
  bool DeleteAllItems();
  bool SetItemState(long row, long state, long stateMask);
  // The row's state ANDed with `stateMask`; -1 for a row that cannot be read.
  int GetItemState(long row, long stateMask) const;

  void Check(long row, bool checked);
  bool IsChecked(long row) const;
  using wxListView::IsEnabled;
  bool IsEnabled(long row) const;

 private:
  void OnMouseEvent(wxMouseEvent& event);
  // Whether a press with these hit flags toggles the box of its row.
  bool HitsBox(int flags) const;

  CheckStateWords m_states;
  wxImageList m_images{16, 16, true};

  wxDECLARE_DYNAMIC_CLASS(wxCheckedListCtrl);
};
