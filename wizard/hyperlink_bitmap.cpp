/*
 * Links a picture to an address: HyperLinkBitmap is a plain window sized to a MyStaticBitmap
 * child, and the child passes every mouse event up, so the parent's click, enter and leave
 * handlers act on the whole picture. On enter, the cursor in use is kept in one program-wide
 * cursor object and the hand is shown; on leave, the kept cursor is put back; releasing the left
 * button opens the address.
 */
#include "wizard/hyperlink_bitmap.h"

#include <wx/cursor.h>
#include <wx/intl.h>
#include <wx/module.h>

#include "wizard/open_url.h"

namespace {

// The cursor to restore when the mouse leaves a link picture: one for the
// program, made and freed with the toolkit, so it is never freed after the
// toolkit has closed the display.
class SavedCursorModule : public wxModule {
 public:
  bool OnInit() override {
    // The cursor is created when the toolkit starts its modules; before that, and after OnExit,
    // the pointer is null and the cursor handlers do nothing.
    s_cursor = new wxCursor;
    return true;
  }
  void OnExit() override {
    delete s_cursor;
    s_cursor = nullptr;
  }

  static wxCursor* s_cursor;

 private:
  wxDECLARE_DYNAMIC_CLASS(SavedCursorModule);
};

wxCursor* SavedCursorModule::s_cursor = nullptr;

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(SavedCursorModule, wxModule);

wxIMPLEMENT_CLASS(MyStaticBitmap, wxStaticBitmap);

wxBEGIN_EVENT_TABLE(MyStaticBitmap, wxStaticBitmap)
  EVT_MOUSE_EVENTS(MyStaticBitmap::OnMouse)
wxEND_EVENT_TABLE()

void MyStaticBitmap::OnMouse(wxMouseEvent& event) {
  // A copy is re-addressed to the parent, so the parent's event table matches it by the parent's
  // own id.
  wxMouseEvent forwarded(event);
  forwarded.SetEventObject(GetParent());
  forwarded.SetId(GetParent()->GetId());
  GetParent()->GetEventHandler()->ProcessEvent(forwarded);
}

wxIMPLEMENT_DYNAMIC_CLASS(HyperLinkBitmap, wxWindow);

wxBEGIN_EVENT_TABLE(HyperLinkBitmap, wxWindow)
  EVT_LEFT_UP(HyperLinkBitmap::OnLeftUp)
  EVT_ENTER_WINDOW(HyperLinkBitmap::OnEnter)
  EVT_LEAVE_WINDOW(HyperLinkBitmap::OnLeave)
wxEND_EVENT_TABLE()

HyperLinkBitmap::HyperLinkBitmap(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos,
                                 const wxSize& size, long style, const wxString& name) {
  Init();
  Create(parent, id, bitmap, pos, size, style, name);
}

void HyperLinkBitmap::Init() { m_picture = nullptr; }

bool HyperLinkBitmap::Create(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos,
                             const wxSize& size, long style, const wxString& name) {
  if (!wxWindow::Create(parent, id, pos, size, style, name)) return false;
  m_picture = new MyStaticBitmap(this, wxID_ANY, bitmap);
  FitToPicture();
  return true;
}

void HyperLinkBitmap::SetBitmapAndUrl(const wxBitmap& bitmap, const wxString& url) {
  m_picture->SetBitmap(bitmap);
  // The picture is resized to the new bitmap before the window fits itself to it.
  m_picture->SetSize(m_picture->GetBestSize());
  m_url = url;
  if (!m_url.empty()) SetToolTip(_("Click to visit ") + m_url);
  FitToPicture();
  Refresh();
}

void HyperLinkBitmap::FitToPicture() {
  SetSize(m_picture->GetSize());
  SetMinSize(m_picture->GetSize());
}

void HyperLinkBitmap::OnLeftUp(wxMouseEvent&) { OpenUrl(m_url); }

void HyperLinkBitmap::OnEnter(wxMouseEvent&) {
  // Without an address or a saved cursor, nothing changes; otherwise the cursor in use is saved
  // before the hand is set, so leaving restores that cursor rather than a default.
  if (m_url.empty() || !SavedCursorModule::s_cursor) return;
  *SavedCursorModule::s_cursor = GetCursor();
  SetCursor(wxCursor(wxCURSOR_HAND));
}

void HyperLinkBitmap::OnLeave(wxMouseEvent&) {
  if (m_url.empty() || !SavedCursorModule::s_cursor) return;
  SetCursor(*SavedCursorModule::s_cursor);
}
