/*
 * Builds the about box in two steps. Init nulls each control pointer; Create lays out a two-row
 * grid, with a white framed content panel above an OK button, and CreateControls fills the panel
 * with a hidden logo, name, version, notice, an author column and a hidden web link. The Set and
 * Add methods then fill or reveal those controls and refresh, so Create must have run first. Link
 * clicks reach OnLinkClicked through the event table and open with OpenUrl.
 */
#include "wizard/about_dialog.h"

#include <wx/button.h>
#include <wx/gdicmn.h>
#include <wx/intl.h>

#include "wizard/hyperlink_bitmap.h"
#include "wizard/open_url.h"

wxIMPLEMENT_DYNAMIC_CLASS(AboutDialog, wxDialog);

wxBEGIN_EVENT_TABLE(AboutDialog, wxDialog)
  EVT_HYPERLINK(wxID_ANY, AboutDialog::OnLinkClicked)
wxEND_EVENT_TABLE()

AboutDialog::AboutDialog(wxWindow* parent, wxWindowID id, const wxString& caption) {
  Init();
  Create(parent, id, caption);
}

void AboutDialog::Init() {
  m_content = nullptr;
  m_programName = nullptr;
  m_version = nullptr;
  m_notice = nullptr;
  m_authors = nullptr;
  m_webLink = nullptr;
  m_logo = nullptr;
}

bool AboutDialog::Create(wxWindow* parent, wxWindowID id, const wxString& caption) {
  // With only wxCAPTION the box has no close box and cannot be resized.
  if (!wxDialog::Create(parent, id, caption, wxDefaultPosition, wxDefaultSize, wxCAPTION, "dialog")) return false;
  auto* grid = new wxFlexGridSizer(2, 1, 0, 0);
  // Only the content row grows; the button row keeps its height.
  grid->AddGrowableRow(0);
  grid->AddGrowableCol(0);
  SetSizer(grid);
  m_content = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxRAISED_BORDER);
  m_content->SetBackgroundColour(*wxWHITE);
  grid->Add(m_content, 1, wxEXPAND | wxALL, 5);
  CreateControls(m_content);
  auto* ok = new wxButton(this, wxID_OK, _("&OK"));
  grid->Add(ok, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  ok->SetDefault();
  ok->SetFocus();  // Return closes the box
  // Fits the dialog to the controls as they are now, before the Set and Add calls fill them.
  grid->SetSizeHints(this);
  Centre();
  return true;
}

void AboutDialog::CreateControls(wxWindow* content) {
  content->SetBackgroundColour(*wxWHITE);
  auto* column = new wxBoxSizer(wxVERTICAL);
  content->SetSizer(column);

  // Created hidden with no bitmap and shown only by SetLogo; a hidden window takes no room in the
  // sizer.
  m_logo = new HyperLinkBitmap(content, wxID_STATIC, wxNullBitmap, wxDefaultPosition, wxSize(361, 80), 0,
                               "stToolBarLogo");
  m_logo->Hide();
  column->Add(m_logo, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  m_programName = new wxStaticText(content, wxID_STATIC, wxEmptyString);
  m_programName->SetFont(wxFont(16, wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, "Tahoma"));
  column->Add(m_programName, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);

  auto* versionRow = new wxBoxSizer(wxHORIZONTAL);
  column->Add(versionRow, 0, wxALIGN_CENTER_HORIZONTAL, 0);
  versionRow->Add(new wxStaticText(content, wxID_STATIC, _("Version:")), 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
  m_version = new wxStaticText(content, wxID_STATIC, wxEmptyString);
  versionRow->Add(m_version, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);

  auto* noticeBox = new wxBoxSizer(wxVERTICAL);
  column->Add(noticeBox, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  m_notice = new wxStaticText(content, wxID_STATIC, wxEmptyString);
  noticeBox->Add(m_notice, 0, wxALL, 5);

  auto* authorRow = new wxBoxSizer(wxHORIZONTAL);
  column->Add(authorRow, 0, 0, 0);
  authorRow->Add(new wxStaticText(content, wxID_STATIC, _("Autor:")), 0, wxALL, 5);
  m_authors = new wxBoxSizer(wxVERTICAL);
  authorRow->Add(m_authors, 0, 0, 0);

  // Spacers of 10 pixels above and below the web link.
  column->Add(0, 10, 0, wxEXPAND, 0);
  // Placeholder label and URL, replaced by SetWebsite before the link is shown.
  m_webLink = new wxGenericHyperlinkCtrl(content, wxID_STATIC, " ", " ");
  SetLinkColours(m_webLink);
  m_webLink->Hide();
  column->Add(m_webLink, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
  column->Add(0, 10, 0, wxEXPAND, 0);
}

// The greys of the toolkit's colour database: wxGTK's wxColour("DARK GREY")
// is the lighter web colour (169, 169, 169).
void AboutDialog::SetLinkColours(wxGenericHyperlinkCtrl* link) {
  link->SetNormalColour(wxTheColourDatabase->Find("DARK GREY"));
  link->SetVisitedColour(wxTheColourDatabase->Find("DARK GREY"));
  link->SetHoverColour(wxTheColourDatabase->Find("LIGHT GREY"));
}

void AboutDialog::SetLogo(const wxBitmap& logo, const wxString& url) {
  // The dialog is refreshed, not refitted: the caller fits it after filling it.
  m_logo->SetBitmapAndUrl(logo, url);
  m_logo->Show();
  Refresh();
}

void AboutDialog::AddAuthor(const wxString& name, const wxString& email) {
  wxWindow* author = nullptr;
  if (email.empty()) {
    // Authors are children of the content panel, the window that owns the sizer m_authors belongs
    // to.
    author = new wxStaticText(m_content, wxID_STATIC, name);
  } else {
    // MailtoAddress builds the link target from the address.
    auto* link = new wxGenericHyperlinkCtrl(m_content, wxID_STATIC, name, MailtoAddress(email));
    SetLinkColours(link);
    author = link;
  }
  m_authors->Add(author, 0, wxLEFT | wxRIGHT | wxTOP, 5);
  Refresh();
}

void AboutDialog::SetWebsite(const wxString& url) {
  // The shown label keeps `url`, while the opened target comes from WebsiteTarget, so the two may
  // differ.
  m_webLink->SetLabel(_("Visit") + " " + url);
  m_webLink->SetURL(WebsiteTarget(url));
  m_webLink->Show();
  Refresh();
}

// Without Skip the event counts as handled, so the link control does not also open the URL itself.
void AboutDialog::OnLinkClicked(wxHyperlinkEvent& event) { OpenUrl(event.GetURL()); }
