// The devices page on a virtual display: the list filled from the device
// file, real clicks on a row's box and label, the buttons following the
// selection, Delete, New and Edit through a stand-in dialog, and Connect's
// address handed to the browser.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/uiaction.h>

#include <string>

#include "platform/files.h"
#include "wizard/app.h"
#include "wizard/device_types.h"
#include "wizard/devices_panel.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

const std::string kDevices =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<configuration xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\"><common><cmn:trace>"
    "<cmn:tracefile traceFile1=\"a.trc\"/></cmn:trace></common><opcXmlConfig httpReceiver=\"/opc/\" ipPort=\"8087\"/><addressSpace>"
    "<device name=\"B1\" deviceType=\"qTAV\" port=\"COM1:\" modus=\"/b 9600\"/>"
    "<device name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" activate=\"FALSE\"/>"
    "<device name=\"B3\" deviceType=\"qTAV\" port=\"COM2\" modus=\"/b 19200 /a 3\" activate=\"no\"/>"
    "</addressSpace></configuration>\n";

std::string Read(const std::string& path) { return plat::read_file(path).value_or(""); }

class DevicesPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::make_dirs(wiztest::ConfigFolder()));
    ASSERT_TRUE(plat::write_file_atomic(path, kDevices));
    ASSERT_TRUE(wxGetApp().GetDeviceConfig().Load(path));
    original = Read(path);
    savedTypes = g_deviceTypes;
    g_deviceTypes = {{"qTAV", "Qtavlink.dll"}, {"TLQ", "Tlqlink.dll"}};
    frame = new wxFrame(nullptr, wxID_ANY, "Devices", wxDefaultPosition, wxSize(640, 300));
    panel = new DevicesPanel(frame);
    list = panel->GetList();
    frame->Show();
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Devices") >= 0; }));
    panel->SetColumnWidths();
    for (int i = 0; i < 10; ++i) PumpEvents();
  }
  void TearDown() override {
    SetDevicePageServices(previousServices);
    g_deviceTypes = savedTypes;
    for (wxLogLevel level : {wxLOG_Error, wxLOG_Warning}) EXPECT_EQ(log.Texts(level), std::vector<wxString>{});
    frame->Destroy();
    PumpEvents();
  }

  wxButton* Button(int id) const { return static_cast<wxButton*>(panel->FindWindow(id)); }
  wxString Cell(long row, int column) const { return list->GetItemText(row, column); }

  // Clicks with the X server's mouse on the box of `row` (column 0) or on
  // its name (column 1), and lets the click's events be handled.
  void ClickRow(long row, int column) {
    wxRect rect;
    ASSERT_TRUE(list->GetSubItemRect(row, column, rect));
    const int x = column == 0 ? 10 : rect.width / 2;
    const wxPoint target = list->ClientToScreen(rect.GetPosition() + wxPoint(x, rect.height / 2));
    wxUIActionSimulator mouse;
    mouse.MouseMove(target);
    ASSERT_TRUE(PumpUntil([target] { return wxGetMousePosition() == target; }));
    mouse.MouseClick();
    for (int i = 0; i < 20; ++i) PumpEvents();
  }

  // Puts stand-ins for the device dialog and the controller in place.
  void UseServices(DevicePageServices services) { previousServices = SetDevicePageServices(std::move(services)); }

  wiztest::LogCapture log;
  std::string path = wiztest::ConfigFolder() + "/devcfg.xml";
  std::string original;  // the file as the model left it after loading
  DeviceTypeArray savedTypes;
  DevicePageServices previousServices;
  wxFrame* frame = nullptr;
  DevicesPanel* panel = nullptr;
  wxCheckedListCtrl* list = nullptr;
};

TEST_F(DevicesPanelTest, ListsTheDevicesWithTheirBoxesAndInterfaces) {
  EXPECT_EQ(list->GetName(), "listCtrl");
  ASSERT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(list->GetColumnCount(), 4);
  EXPECT_EQ(list->GetColumnWidth(0), 21);
  EXPECT_EQ(list->GetColumnWidth(3), 150);
  EXPECT_EQ(list->GetColumnWidth(1), list->GetClientSize().GetWidth() / 4);
  const bool checked[] = {true, false, true};
  const char* interfaces[] = {"COM1: [ 9600 ]", "TCP IP: [ 127.0.0.1:4001 ]", "COM2: [ 19200 ]"};
  for (long row = 0; row < 3; ++row) {
    EXPECT_EQ(list->IsChecked(row), checked[row]) << row;
    EXPECT_TRUE(list->IsEnabled(row)) << row;
    EXPECT_EQ(Cell(row, 1), wxString::Format("B%ld", row + 1));
    EXPECT_EQ(Cell(row, 3), interfaces[row]);
  }
  EXPECT_EQ(Cell(1, 2), "TLQ");
  for (int id : {ID_DEVICES_EDIT, ID_DEVICES_DELETE, ID_DEVICES_CONNECT}) EXPECT_FALSE(Button(id)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_NEW)->IsEnabled());
  EXPECT_EQ(Button(ID_DEVICES_NEW)->GetToolTipText(), "Alt-N");
}

TEST_F(DevicesPanelTest, AClickOnTheBoxTogglesItWritesActivateAndSelects) {
  ClickRow(1, 0);
  EXPECT_TRUE(list->IsChecked(1));
  EXPECT_TRUE(list->IsSelected(1));
  EXPECT_NE(Read(path).find("name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" "
                            "activate=\"true\""),
            std::string::npos)
      << Read(path);
  EXPECT_TRUE(Button(ID_DEVICES_EDIT)->IsEnabled());

  ClickRow(0, 0);
  EXPECT_FALSE(list->IsChecked(0));
  EXPECT_TRUE(list->IsChecked(1));  // the other rows keep their boxes
  EXPECT_FALSE(list->IsChecked(0));
  EXPECT_NE(Read(path).find("name=\"B1\" deviceType=\"qTAV\" port=\"COM1:\" modus=\"/b 9600\" activate=\"false\""),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, AClickOnTheLabelOnlySelects) {
  ClickRow(1, 1);
  EXPECT_TRUE(list->IsSelected(1));
  EXPECT_FALSE(list->IsChecked(1));
  EXPECT_EQ(Read(path), original);
}

TEST_F(DevicesPanelTest, TheButtonsFollowTheSelectionCount) {
  list->Select(0);
  list->Select(2);
  PumpEvents();
  EXPECT_FALSE(Button(ID_DEVICES_EDIT)->IsEnabled());
  EXPECT_FALSE(Button(ID_DEVICES_CONNECT)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_DELETE)->IsEnabled());
  list->Select(2, false);  // back to one row
  PumpEvents();
  EXPECT_TRUE(Button(ID_DEVICES_EDIT)->IsEnabled());
  EXPECT_TRUE(Button(ID_DEVICES_CONNECT)->IsEnabled());
}

TEST_F(DevicesPanelTest, TheDeleteKeyWithNothingSelectedAsksAboutNoDevicesAndKeepsTheFile) {
  wiztest::PromptRecorder prompts(wxYES);
  const bool changedBefore = wxGetApp().GetDeviceConfig().IsChanged();
  list->SetFocus();
  ASSERT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() && list->IsDescendant(wxWindow::FindFocus()); }));
  wxUIActionSimulator keys;
  keys.Char(WXK_DELETE);
  ASSERT_TRUE(PumpUntil([&prompts] { return !prompts.calls.empty(); }));
  EXPECT_EQ(prompts.calls[0].message, "Are you sure you wand to delete these 0 devices?");
  EXPECT_EQ(prompts.calls[0].caption, "Confirm to delete devices");
  EXPECT_EQ(list->GetItemCount(), 3);
  EXPECT_EQ(Read(path), original);
  EXPECT_EQ(wxGetApp().GetDeviceConfig().IsChanged(), changedBefore);
}

TEST_F(DevicesPanelTest, DeletingRowsRemovesTheirDevicesAndCountsAsAChange) {
  list->Select(1);
  {
    wiztest::PromptRecorder prompts(wxNO);
    wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_DELETE);
    panel->GetEventHandler()->ProcessEvent(press);
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_EQ(prompts.calls[0].message, "Are you sure you wand to delete \"B2\"?");
    EXPECT_EQ(list->GetItemCount(), 3);
  }
  list->Select(0);
  wiztest::PromptRecorder prompts(wxYES);
  panel->DeleteSelectedDevices();
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(Cell(0, 1), "B3");
  EXPECT_TRUE(list->IsChecked(0));
  const std::string written = Read(path);
  EXPECT_EQ(written.find("B1"), std::string::npos);
  EXPECT_EQ(written.find("B2"), std::string::npos);
  EXPECT_NE(written.find("B3"), std::string::npos);
  EXPECT_TRUE(wxGetApp().GetDeviceConfig().IsChanged());
  PumpEvents();
  EXPECT_EQ(list->GetFirstSelected(), -1);
  for (int id : {ID_DEVICES_EDIT, ID_DEVICES_DELETE, ID_DEVICES_CONNECT}) EXPECT_FALSE(Button(id)->IsEnabled());
}

TEST_F(DevicesPanelTest, NewAppendsACheckedDeviceFromTheDialog) {
  wxString title, proposed;
  UseServices({[&](wxWindow*, const wxString& t, const wxString&, DeviceDialogFields& fields) {
    title = t;
    proposed = fields.name;
    fields = {fields.name, "TLQ", "TCP IP", "", "127.0.0.1", "21554", "lab"};
    return true;
  }});
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_NEW);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(title, "Add new device");
  EXPECT_EQ(proposed, "Device4");
  ASSERT_EQ(list->GetItemCount(), 4);
  EXPECT_TRUE(list->IsChecked(3));
  EXPECT_EQ(Cell(3, 1), "Device4");
  EXPECT_EQ(Cell(3, 3), "TCP IP: [ 127.0.0.1:21554 ]");
  EXPECT_NE(Read(path).find("<device name=\"Device4\" deviceType=\"TLQ\" port=\"TCP IP\" "
                            "modus=\"/ip 127.0.0.1 /pt 21554\" annotation=\"lab\" activate=\"true\"/>"),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, EditRewritesOneSelectedRowAndIgnoresTwo) {
  int runs = 0;
  UseServices({[&](wxWindow*, const wxString& title, const wxString& ownName, DeviceDialogFields& fields) {
    ++runs;
    EXPECT_EQ(title, "Edit Device");
    EXPECT_EQ(ownName, "B3");
    EXPECT_EQ(fields.baud, "19200");
    fields.name = "Scale";
    fields.baud = "4800";
    return true;
  }});
  list->Select(0);
  list->Select(2);
  panel->EditDevice(2);
  EXPECT_EQ(runs, 0);
  list->Select(0, false);
  panel->EditDevice(2);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Cell(2, 1), "Scale");
  EXPECT_EQ(Cell(2, 3), "COM2: [ 4800 ]");
  EXPECT_TRUE(list->IsChecked(2));
  // The other switches of the device stay.
  EXPECT_NE(Read(path).find("name=\"Scale\" deviceType=\"qTAV\" port=\"COM2\" modus=\"/b 4800 /a 3\" activate=\"no\""),
            std::string::npos)
      << Read(path);
}

TEST_F(DevicesPanelTest, ConnectStartsAStoppedServerAndOpensTheTestPage) {
  int starts = 0;
  bool running = false;
  UseServices({{}, [&] { return running; }, [&] { ++starts; return running = true; }, {}});
  wiztest::LaunchRecorder launches;
  wxGetApp().m_serverStartedForTest = false;
  list->Select(1);
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(wxGetApp().m_serverStartedForTest);
  ASSERT_EQ(launches.starts.size(), 1u);
  EXPECT_EQ(launches.starts[0].back(), "http://127.0.0.1:8087/opc/ConnTest.html?B2");
  wxGetApp().m_serverStartedForTest = false;
}

TEST_F(DevicesPanelTest, ConnectToARunningServerAnsweredNoOpensNothing) {
  int stops = 0;
  UseServices({{}, [] { return true; }, [] { return true; }, [&] { ++stops; return true; }});
  wiztest::LaunchRecorder launches;
  wiztest::PromptRecorder prompts(wxNO);
  list->Select(0);
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].caption, "Restart OPC Server");
  EXPECT_EQ(prompts.calls[0].message,
            "The OPC server is already running! This test restarts the OPC Server.\n"
            "Restarting the OPC server, all client connections will be lost.\n\nWould you like to continue?");
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(launches.starts.empty());
}

}  // namespace
