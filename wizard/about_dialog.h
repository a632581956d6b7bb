#pragma once
// AboutDialog: the about box: the maker's logo linked to its web site, the
// program's name and version, a notice, the authors (plain or as mail links)
// and a link to the web site. The caller fills it, then fits it to its sizer
// and shows it modally. The links are the toolkit's generic link controls:
// GTK's own link ignores the link colours and draws blue.
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

class HyperLinkBitmap;

class AboutDialog : public wxDialog {
 public:
  AboutDialog() { Init(); }
  AboutDialog(wxWindow* parent, wxWindowID id, const wxString& caption);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption);

  // Shows `logo`, which opens `url` when clicked.
  void SetLogo(const wxBitmap& logo, const wxString& url);
  // Adds an author, as a mail link when `email` is not empty.
  void AddAuthor(const wxString& name, const wxString& email);
  // Shows the link "Visit <url>" to the web site.
  void SetWebsite(const wxString& url);

  void SetProgramName(const wxString& name) { m_programName->SetLabel(name); }
  void SetVersion(const wxString& version) { m_version->SetLabel(version); }
  void SetNotice(const wxString& notice) { m_notice->SetLabel(notice); }

  HyperLinkBitmap* GetLogo() const { return m_logo; }
  wxGenericHyperlinkCtrl* GetWebLink() const { return m_webLink; }
  wxSizer* GetAuthors() const { return m_authors; }

 private:
  void Init();
  // Fills the content window (the framed panel).
  void CreateControls(wxWindow* content);
  // Gives a link the dialog's link colours.
  static void SetLinkColours(wxGenericHyperlinkCtrl* link);
  // The links open through OpenUrl, like the logo.
  void OnLinkClicked(wxHyperlinkEvent& event);

  wxPanel* m_content;
  wxStaticText* m_programName;
  wxStaticText* m_version;
  wxStaticText* m_notice;
  wxBoxSizer* m_authors;
  wxGenericHyperlinkCtrl* m_webLink;
  HyperLinkBitmap* m_logo;

  wxDECLARE_DYNAMIC_CLASS(AboutDialog);
  wxDECLARE_EVENT_TABLE();
};
