#pragma once
// The "Test" of the OPC server page: the status of the OPC server as an OPC
// DA client sees it (opc_client.h), shown in OPCDAStatusDlg.
#include <wx/dialog.h>

class wxStaticText;

// Control ids of the status dialog.
enum {
  ID_OPCDASTATUSDLG = 10027,
};

// Connects to the OPC server by its ProgID (COM starts it when it does not
// run), reads its status and shows it modally; a failure is reported in an
// error box. The connection and the read run on a thread of their own under
// the wait box, so the windows paint while a server is slow to answer.
// Everything is set up and released anew in each call.
void ShowOPCDAStatus(wxWindow* parent);

class OPCDAStatusDlg : public wxDialog {
 public:
  OPCDAStatusDlg() { Init(); }
  OPCDAStatusDlg(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
                 long style);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& caption, const wxPoint& pos, const wxSize& size,
              long style);

  // The value texts.
  wxStaticText* GetServerState() const { return m_serverState; }
  wxStaticText* GetVendorInfo() const { return m_vendorInfo; }
  wxStaticText* GetStartTime() const { return m_startTime; }
  wxStaticText* GetVersion() const { return m_version; }

 private:
  void Init();
  void CreateControls();
  // A row of `label` and an empty value text, which it returns.
  wxStaticText* AddRow(wxSizer* rows, const wxString& label);

  wxStaticText* m_serverState;
  wxStaticText* m_vendorInfo;
  wxStaticText* m_startTime;
  wxStaticText* m_version;

  wxDECLARE_DYNAMIC_CLASS(OPCDAStatusDlg);
  wxDECLARE_EVENT_TABLE();
};
