#pragma once
// VersionInfoDlg: the list of installed files and their versions, in two
// columns of equal width.
#include <wx/dialog.h>
#include <wx/listctrl.h>

// Control ids of the version list.
enum {
  ID_VERSIONINFODLG_LIST = 10041,
};

class VersionInfoDlg : public wxDialog {
 public:
  VersionInfoDlg() { Init(); }
  VersionInfoDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                 long style);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);

  // When shown, each column gets half of the list's width.
  bool Show(bool show = true) override;
  void AddRow(const wxString& file, const wxString& version);

  wxListCtrl* GetList() const { return m_list; }

 private:
  void Init();
  void CreateControls();

  wxListCtrl* m_list;

  wxDECLARE_DYNAMIC_CLASS(VersionInfoDlg);
  wxDECLARE_EVENT_TABLE();
};
