/*
 * Shows a check box as each row's image and keeps each row's checked and enabled bits in a
 * CheckStateWords vector that runs parallel to the toolkit's rows. Before an item reaches
 * wxListView, those bits are stripped from it and turned into a row image index and a background
 * colour. GetItem merges the stored bits back into what the base control returns. Insert, delete
 * and clear keep the vector aligned with the rows. A press on the list's inner window toggles the
 * box and then queues a checked or unchecked event.
 */
#include "wizard/checked_list_ctrl.h"

#include <wx/bitmap.h>

#include <algorithm>
#include <utility>

// Both events carry the toggled row in m_itemIndex and are sent only after the new state is
// stored, so a handler's IsChecked already sees it.
wxDEFINE_EVENT(wxEVT_CHECKEDLIST_ITEM_CHECKED, wxListEvent);
wxDEFINE_EVENT(wxEVT_CHECKEDLIST_ITEM_UNCHECKED, wxListEvent);

wxIMPLEMENT_DYNAMIC_CLASS(wxCheckedListCtrl, wxListView);

namespace {

// The only bits kept per row; Set and Insert mask every word with them, so other state bits are
// never stored.
constexpr long kExtraBits = wxLIST_STATE_CHECKED | wxLIST_STATE_ENABLED;
// Hit flags on the row's icon, label or state icon.
constexpr int kHitIcon = wxLIST_HITTEST_ONITEMICON;
constexpr int kHitIconLabelOrState = 0x2a0;

using Span = std::pair<int, int>;
// The check mark of the checked box: rows 5 to 11, their black columns.
const std::vector<Span> kCheckMark[] = {
    {{11, 11}}, {{10, 11}}, {{5, 5}, {9, 11}}, {{5, 6}, {8, 10}}, {{5, 9}}, {{6, 8}}, {{7, 7}},
};
// kCheckMark[0] is drawn on image row 5 and kCheckMark[6] on row 11.
constexpr int kFirstMarkRow = 5;
// The width of the box's place at the start of a row.
constexpr int kBoxWidth = 20;

// Both ends are inclusive: {2, 14} blackens 13 pixels.
void Blacken(wxImage& image, int row, Span columns) {
  for (int x = columns.first; x <= columns.second; ++x) image.SetRGB(x, row, 0, 0, 0);
}

}  // namespace

bool CheckStateWords::Set(long row, long word) {
  if (!Has(row)) return false;
  m_words[static_cast<std::size_t>(row)] = static_cast<std::uint32_t>(word & kExtraBits);
  return true;
}

// A row equal to Count() appends; anything past it is refused and nothing moves.
bool CheckStateWords::Insert(long row, long word) {
  if (row < 0 || static_cast<std::size_t>(row) > m_words.size()) return false;
  m_words.insert(m_words.begin() + row, static_cast<std::uint32_t>(word & kExtraBits));
  return true;
}

bool CheckStateWords::Erase(long row) {
  if (!Has(row)) return false;
  m_words.erase(m_words.begin() + row);
  return true;
}

// Example: state CHECKED|ENABLED with mask CHECKED returns CHECKED, and the item keeps neither
// bit, so the toolkit's own state never receives them.
long TakeExtraStateBits(wxListItem& item) {
  const long extra = item.m_state & item.m_stateMask & kExtraBits;
  item.m_state &= ~kExtraBits;
  return extra;
}

// Example: checked and disabled gives 1 + 2 = 3, the fourth entry added in Create.
int CheckStateImage(long state) {
  return ((state & wxLIST_STATE_CHECKED) ? 1 : 0) + ((state & wxLIST_STATE_ENABLED) ? 0 : 2);
}

wxColour CheckStateBackground(long state, bool controlEnabled) {
  if ((state & wxLIST_STATE_ENABLED) && controlEnabled) return *wxWHITE;
  return wxColour(212, 208, 200);
}

// The white fill is made the mask colour, so only the black frame (rows and columns 2 and 14) and
// the mark show.
wxImage CheckBoxImage(bool checked) {
  wxImage image(16, 16);
  image.SetRGB(wxRect(0, 0, 16, 16), 255, 255, 255);
  image.SetMaskColour(255, 255, 255);
  Blacken(image, 2, {2, 14});
  Blacken(image, 14, {2, 14});
  for (int row = 3; row <= 13; ++row) {
    Blacken(image, row, {2, 2});
    Blacken(image, row, {14, 14});
  }
  if (checked) {
    for (int i = 0; i < static_cast<int>(std::size(kCheckMark)); ++i) {
      for (const Span& span : kCheckMark[i]) Blacken(image, kFirstMarkRow + i, span);
    }
  }
  return image;
}

wxCheckedListCtrl::wxCheckedListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                     long style, const wxValidator& validator, const wxString& name) {
  Create(parent, id, pos, size, style, validator, name);
}

bool wxCheckedListCtrl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                               const wxValidator& validator, const wxString& name) {
  if (!wxListView::Create(parent, id, pos, size, style, validator, name)) return false;
  const wxBitmap unchecked(CheckBoxImage(false));
  const wxBitmap checked(CheckBoxImage(true));
  // Indexes 2 and 3 reuse the plain pictures; a disabled row differs only by the grey background
  // from CheckStateBackground.
  for (const wxBitmap* picture : {&unchecked, &checked, &unchecked, &checked}) m_images.Add(*picture);
  SetImageList(&m_images, wxIMAGE_LIST_SMALL);
  // The rows receive their clicks in the list's inner window, not here.
  for (wxWindow* child : GetChildren()) {
    if (static_cast<const void*>(child) == static_cast<const void*>(m_mainWin)) {
      child->Bind(wxEVT_LEFT_DOWN, &wxCheckedListCtrl::OnMouseEvent, this);
    }
  }
  return true;
}

// The request is copied first because the base call rewrites info. Only the bits named in the
// requested state mask are added, and a row outside m_states adds nothing because Get returns 0.
bool wxCheckedListCtrl::GetItem(wxListItem& info) const {
  const wxListItem request = info;
  if (!wxListView::GetItem(info)) return false;
  if (!(request.GetMask() & wxLIST_MASK_STATE)) return true;
  const long stored = m_states.Get(info.GetId());
  for (long bit : {wxLIST_STATE_CHECKED, wxLIST_STATE_ENABLED}) {
    if (!(request.m_stateMask & bit)) continue;
    info.m_state |= stored & bit;
    info.m_stateMask |= bit;
    info.SetMask(info.GetMask() | wxLIST_MASK_STATE);
  }
  return true;
}

// Rows unknown to m_states are refused. For a bit not in the caller's state mask the stored value
// is kept. Example: stored CHECKED|ENABLED, state 0 with mask CHECKED gives ENABLED, image 0 and a
// white background.
bool wxCheckedListCtrl::SetItem(wxListItem& info) {
  const long row = info.GetId();
  if (!m_states.Has(row)) return false;
  long state = TakeExtraStateBits(info);
  const bool setsState = info.GetMask() & wxLIST_MASK_STATE;
  if (setsState) {
    for (long bit : {wxLIST_STATE_CHECKED, wxLIST_STATE_ENABLED}) {
      if (!(info.m_stateMask & bit)) state |= m_states.Get(row) & bit;
    }
    info.SetImage(CheckStateImage(state));
    info.SetMask(info.GetMask() | wxLIST_MASK_IMAGE);
    info.SetTextColour(GetItemTextColour(row));
    info.SetFont(GetItemFont(row));
    info.SetBackgroundColour(CheckStateBackground(state, IsEnabled()));
  } else {
    // Without a state change, the caller's image is dropped so it never replaces the box.
    info.SetMask(info.GetMask() & ~wxLIST_MASK_IMAGE);
  }
  if (!wxListView::SetItem(info)) return false;
  // The bits are stored only after the base call succeeds, so a failed set leaves the old ones.
  if (setsState) m_states.Set(row, state);
  return true;
}

bool wxCheckedListCtrl::SetItem(long row, int column, const wxString& text, int /*image*/) {
  wxListItem info;
  info.SetId(row);
  info.SetColumn(column);
  info.SetText(text);
  info.SetMask(wxLIST_MASK_TEXT);
  return SetItem(info);
}

// A new row counts as enabled unless the caller's mask includes ENABLED. In that fallback the
// checked bit is dropped too: state CHECKED with mask CHECKED inserts an unchecked, enabled row.
long wxCheckedListCtrl::InsertItem(wxListItem& info) {
  long state = TakeExtraStateBits(info);
  if (!(info.GetMask() & wxLIST_MASK_STATE) || !(info.m_stateMask & wxLIST_STATE_ENABLED)) {
    state = wxLIST_STATE_ENABLED;
  }
  info.SetImage(CheckStateImage(state));
  info.SetMask(info.GetMask() | wxLIST_MASK_IMAGE);
  info.SetBackgroundColour(CheckStateBackground(state, IsEnabled()));
  const long row = info.GetId();
  // Rows past the end are refused before the base call, and the word goes in at the index the base
  // returns, keeping rows and words aligned.
  if (row < 0 || static_cast<std::size_t>(row) > m_states.Count()) return -1;
  const long inserted = wxListView::InsertItem(info);
  if (inserted >= 0) m_states.Insert(inserted, state);
  return inserted;
}

long wxCheckedListCtrl::InsertItem(long row, const wxString& text, int /*image*/) {
  wxListItem info;
  info.SetId(row);
  info.SetText(text);
  info.SetMask(wxLIST_MASK_TEXT);
  return InsertItem(info);
}

// The word is removed only when the base deletion succeeds.
bool wxCheckedListCtrl::DeleteItem(long row) {
  if (!m_states.Has(row) || !wxListView::DeleteItem(row)) return false;
  m_states.Erase(row);
  return true;
}

bool wxCheckedListCtrl::DeleteAllItems() {
  if (!wxListView::DeleteAllItems()) return false;
  m_states.Clear();
  return true;
}

bool wxCheckedListCtrl::SetItemState(long row, long state, long stateMask) {
  wxListItem info;
  info.SetId(row);
  info.SetState(state);
  info.SetStateMask(stateMask);
  info.SetMask(wxLIST_MASK_STATE);
  return SetItem(info);
}

// A failed read gives -1, which IsChecked and IsEnabled treat as false through their > 0 test.
int wxCheckedListCtrl::GetItemState(long row, long stateMask) const {
  wxListItem info;
  info.SetId(row);
  info.SetStateMask(stateMask);
  info.SetMask(wxLIST_MASK_STATE);
  if (!GetItem(info)) return -1;
  return static_cast<int>(info.m_state & stateMask);
}

void wxCheckedListCtrl::Check(long row, bool checked) {
  SetItemState(row, checked ? wxLIST_STATE_CHECKED : 0, wxLIST_STATE_CHECKED);
}

bool wxCheckedListCtrl::IsChecked(long row) const { return GetItemState(row, wxLIST_STATE_CHECKED) > 0; }

bool wxCheckedListCtrl::IsEnabled(long row) const { return GetItemState(row, wxLIST_STATE_ENABLED) > 0; }

// A hit on the icon always toggles. With wxCLC_CHECK_WHEN_SELECTING, the other flags in
// kHitIconLabelOrState do as well.
bool wxCheckedListCtrl::HitsBox(int flags) const {
  if (flags & kHitIcon) return true;
  return HasFlag(wxCLC_CHECK_WHEN_SELECTING) && (flags & kHitIconLabelOrState);
}

void wxCheckedListCtrl::OnMouseEvent(wxMouseEvent& event) {
  // Skipped first, so the base control still handles the press and selects the row even when the
  // box toggles.
  event.Skip();
  int flags = 0;
  const long row = HitTest(event.GetPosition(), flags);
  // The report view reports its icons as labels: the box is the start of
  // the first column.
  const wxPoint inList = event.GetPosition() + static_cast<wxWindow*>(event.GetEventObject())->GetPosition();
  wxRect line;
  // Example: with column 0 100 pixels wide, a press 12 pixels from the row's left edge counts as
  // the box, but one 25 pixels in does not; a 15-pixel column limits the box to 15 pixels.
  if (row >= 0 && GetItemRect(row, line) && inList.x - line.x < std::min(GetColumnWidth(0), kBoxWidth)) {
    flags |= kHitIcon;
  }
  // Disabled rows never toggle; the stored word is read directly rather than through GetItemState.
  if (row < 0 || !(m_states.Get(row) & wxLIST_STATE_ENABLED) || !HitsBox(flags)) return;
  const bool wasChecked = m_states.Get(row) & wxLIST_STATE_CHECKED;
  wxListEvent toggle(wasChecked ? wxEVT_CHECKEDLIST_ITEM_UNCHECKED : wxEVT_CHECKEDLIST_ITEM_CHECKED, GetId());
  toggle.SetEventObject(this);
  toggle.m_itemIndex = row;
  Check(row, !wasChecked);
  wxQueueEvent(GetEventHandler(), toggle.Clone());
}
