#pragma once
// MainFrame: the wizard's only top-level window: a banner picture beside a
// notebook with the OPC server page and the devices page, the menus (Quit,
// Version Info, Server Log, Info) and a status bar. When it closes it stores
// the OPC server page's settings and offers to restart a running server
// whose configuration changed.
#include <wx/frame.h>
#include <wx/notebook.h>

class DevicesPanel;
class OPCServerPanel;

// Control ids of the main window (Quit is wxID_EXIT).
enum {
  ID_MAINFRAME = 10000,
  ID_MAINFRAME_VERSION_INFO = 10001,
  ID_STATUSBAR = 10002,
  ID_NOTEBOOK = 10003,
  ID_MAINFRAME_OPCSERVER_PAGE = 10004,
  ID_MAINFRAME_SERVER_LOG = 10005,
  ID_MAINFRAME_DEVICES_PAGE = 10008,
  ID_MAINFRAME_INFO = 10013,
  ID_MAINFRAME_VERSION_DIALOG = 10040,
  ID_MAINFRAME_LOG_DIALOG = 10046,
};

// The banner beside the notebook.
inline constexpr const char* kBannerResource = "resource/kelvaring_banner.xpm";

class MainFrame : public wxFrame {
 public:
  MainFrame() { Init(); }
  MainFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
            long style);

  bool Create(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& pos, const wxSize& size,
              long style);

  // Starts (stops) the OPC server page's polling, then shows (hides) the frame.
  bool Show(bool show = true) override;

  // The banner for kBannerResource; a null bitmap for any other name.
  static wxBitmap GetBitmapResource(const wxString& name);

  // Shows the files of `dir` matching `pattern` ("*.<extension>") joined in
  // the log viewer titled `title`; nothing when `dir` is no folder.
  void ShowLogFiles(const wxString& title, const wxString& dir, const wxString& pattern);

  wxNotebook* GetNotebook() const { return m_notebook; }
  OPCServerPanel* GetOPCServerPage() const { return m_opcServerPage; }
  DevicesPanel* GetDevicesPage() const { return m_devicesPage; }

 private:
  void Init();
  void CreateControls();
  // The OPC server page polls the server while it is the notebook's selected
  // page in the shown frame.
  void UpdatePagePolling(bool frameShown);

  // Closes the frame like a click on the close box.
  void OnQuit(wxCommandEvent& event);
  void OnCloseWindow(wxCloseEvent& event);
  void OnInfo(wxCommandEvent& event);
  void OnVersionInfo(wxCommandEvent& event);
  void OnServerLog(wxCommandEvent& event);
  // The notebook does not show and hide its pages through their Show.
  void OnPageChanged(wxBookCtrlEvent& event);

  wxNotebook* m_notebook;
  OPCServerPanel* m_opcServerPage;
  DevicesPanel* m_devicesPage;

  wxDECLARE_CLASS(MainFrame);
  wxDECLARE_EVENT_TABLE();
};
