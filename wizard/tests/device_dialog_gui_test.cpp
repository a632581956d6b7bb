// The device dialog on a virtual display: its fields, the interface list
// from the machine's ports, the baud rates per type, the OK gate, and the
// device test with the server stopped and restarted around it.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/clipbrd.h>
#include <wx/uiaction.h>

#include <string>

#include "platform/files.h"
#include "platform/machine.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"
#include "wizard/app_paths.h"
#include "wizard/device_config.h"
#include "wizard/device_dialog.h"
#include "wizard/device_types.h"
#include "wizard/prompt.h"
#include "wizard/registry_key.h"
#include "wizard/serial_ports.h"
#include "wizard/tests/controller_fakes.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/wait_box.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

// Joins a choice's entries with commas, e.g. "qTAV,TLQ", so a whole list compares as one string.
wxString Items(wxChoice* choice) { return wxJoin(choice->GetStrings(), ','); }

class DeviceDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One of the three types has an empty name, so the tests can see that the dialog's type list
    // skips it.
    g_deviceTypes = {{"qTAV", "Qtavlink.dll"}, {"", "Nameless.dll"}, {"TLQ", "Tlqlink.dll"}};
    InitExePaths(wxString::FromUTF8(wiztest::StagedProgram("Dorvane.exe")));
  }
  void TearDown() override {
    // Destroy defers deletion of a top-level window; pumping events lets the deletion finish
    // before the type table is cleared.
    if (dialog) dialog->Destroy();
    PumpEvents();
    g_deviceTypes.clear();
  }

  void Open() {
    dialog = new DeviceDialog(nullptr);
    dialog->Show();
    // Pending events are handled before the test reads any control.
    PumpEvents();
  }
  template <typename T>
  T* Control(int id) const { return dynamic_cast<T*>(dialog->FindWindow(id)); }
  wxChoice* Choice(int id) const { return Control<wxChoice>(id); }
  wxTextCtrl* Field(int id) const { return Control<wxTextCtrl>(id); }
  // The label (a static text) shown at the field's left.
  wxStaticText* LabelOf(const wxString& text) const {
    // Only the panel's direct children are searched, by exact label text; anything else gives
    // nullptr.
    for (wxWindow* child : Control<wxWindow>(ID_DEVICEDIALOG_PANEL)->GetChildren()) {
      if (auto* label = dynamic_cast<wxStaticText*>(child); label && label->GetLabel() == text) return label;
    }
    return nullptr;
  }
  // Selects `item` as a user would: the choice changes and sends its event.
  void Select(int id, const wxString& item) {
    wxChoice* choice = Choice(id);
    // SetStringSelection sends no event by itself, so a wxEVT_CHOICE carrying the index and text
    // is built and processed by the choice's handler, as a user's pick would be.
    ASSERT_TRUE(choice->SetStringSelection(item)) << item;
    wxCommandEvent event(wxEVT_CHOICE, id);
    event.SetEventObject(choice);
    event.SetInt(choice->GetSelection());
    event.SetString(item);
    choice->GetEventHandler()->ProcessEvent(event);
  }
  void Click(int id) {
    auto* button = Control<wxButton>(id);
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    // Sends the button event straight to the button's handler, then pumps events so whatever the
    // handler queued has run when Click returns.
    button->GetEventHandler()->ProcessEvent(event);
    PumpEvents();
  }
  bool TcpFieldsShown() const {
    // Counts as shown only when both TCP fields and both of their labels are visible.
    return Field(ID_DEVICEDIALOG_IP)->IsShown() && Field(ID_DEVICEDIALOG_PORT)->IsShown() &&
           LabelOf("IP Address")->IsShown() && LabelOf("TCP Port")->IsShown();
  }
  bool BaudShown() const { return Choice(ID_DEVICEDIALOG_BAUD)->IsShown() && LabelOf("Baudrate")->IsShown(); }

  // Created by Open. Tests that destroy the dialog themselves reset this to nullptr, so TearDown
  // does not destroy it a second time.
  DeviceDialog* dialog = nullptr;
};

TEST_F(DeviceDialogTest, WithoutSerialPortsTheDialogOffersTcpWithItsDefaults) {
  Open();
  EXPECT_EQ(dialog->GetTitle(), "Device Dialog");
  EXPECT_EQ(dialog->GetDeviceName(), "New Device");
  // The nameless type from SetUp is not offered.
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_TYPE)), "qTAV,TLQ");
  EXPECT_EQ(dialog->GetDeviceType(), "qTAV");
  // With no serial port present, TCP IP is the only interface and is selected, with its fields and
  // defaults shown.
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_INTERFACE)), "TCP IP");
  EXPECT_EQ(dialog->GetInterface(), "TCP IP");
  EXPECT_TRUE(TcpFieldsShown());
  EXPECT_FALSE(BaudShown());
  EXPECT_EQ(dialog->GetIpAddress(), "127.0.0.1");
  EXPECT_EQ(dialog->GetTcpPort(), "21554");
}

TEST_F(DeviceDialogTest, TheInterfacesAreTheMachinesPortsThenTcp) {
  sim::QtavSim com10, com2;
  // Each simulator's start_pty makes a port with that name, which the dialog then lists.
  ASSERT_TRUE(com10.start_pty("COM10"));
  ASSERT_TRUE(com2.start_pty("COM2"));
  Open();
  // Ports sort by their number, not as text: COM2 comes before COM10, and TCP IP stays last.
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_INTERFACE)), "COM2,COM10,TCP IP");
  EXPECT_EQ(dialog->GetInterface(), "COM2");
  EXPECT_TRUE(BaudShown());
  EXPECT_FALSE(TcpFieldsShown());
  EXPECT_FALSE(Field(ID_DEVICEDIALOG_IP)->IsEnabled()) << "a hidden field is disabled too";

  Select(ID_DEVICEDIALOG_INTERFACE, "TCP IP");
  EXPECT_TRUE(TcpFieldsShown());
  EXPECT_TRUE(Field(ID_DEVICEDIALOG_IP)->IsEnabled());
  dialog->SetIpAddress("10.1.2.3");
  dialog->SetTcpPort("8000");
  Select(ID_DEVICEDIALOG_INTERFACE, "COM10");
  EXPECT_FALSE(TcpFieldsShown());
  Select(ID_DEVICEDIALOG_INTERFACE, "TCP IP");
  EXPECT_EQ(dialog->GetIpAddress(), "10.1.2.3") << "entered values stay";
  EXPECT_EQ(dialog->GetTcpPort(), "8000");

  // A stored port this machine lacks takes its sorted place.
  dialog->SetInterface("COM7:9600");
  // Only the part before the colon is taken as the port name, COM7, and it is inserted in number
  // order.
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_INTERFACE)), "COM2,COM7,COM10,TCP IP");
  EXPECT_EQ(dialog->GetInterface(), "COM7");
  dialog->SetInterface("COM2");
  // Choosing a port that is already listed adds nothing, and the inserted COM7 stays.
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_INTERFACE)), "COM2,COM7,COM10,TCP IP");
  EXPECT_EQ(dialog->GetInterface(), "COM2");
}

TEST_F(DeviceDialogTest, Screenshot) {
  sim::QtavSim com3;
  ASSERT_TRUE(com3.start_pty("COM3"));
  Open();
  dialog->SetDeviceName("Scale 1");
  dialog->SetComment("Laboratory, bench 2");
  // The screenshot waits until StackPosition finds a window titled Device Dialog; SCREENSHOT_DIR
  // is a macro.
  ASSERT_TRUE(wiztest::PumpUntil([] { return wiztest::StackPosition("Device Dialog") >= 0; }));
  EXPECT_TRUE(wiztest::SaveScreenshot(dialog, SCREENSHOT_DIR, "wizard-device-dialog.png"));
}

TEST_F(DeviceDialogTest, TheBaudRatesFollowTheDeviceType) {
  sim::QtavSim com1;
  ASSERT_TRUE(com1.start_pty("COM1"));
  Open();
  // qTAV offers four rates starting at 9600, which is its default.
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_BAUD)), "9600,19200,38400,57600");
  EXPECT_EQ(dialog->GetBaudRate(), "9600");
  dialog->SetBaudRate("19200");
  Select(ID_DEVICEDIALOG_TYPE, "TLQ");
  EXPECT_EQ(Items(Choice(ID_DEVICEDIALOG_BAUD)), "1200,2400,4800,9600,19200,38400,57600");
  EXPECT_EQ(dialog->GetBaudRate(), "19200") << "kept";
  dialog->SetBaudRate("1200");
  dialog->SetDeviceType("qTAV");
  EXPECT_EQ(dialog->GetBaudRate(), "9600") << "1200 is not offered: the default";
  dialog->SetDeviceType("TLQ");
  // Back on TLQ, the rate stays the 9600 that qTAV fell back to; the 1200 is not remembered.
  EXPECT_EQ(dialog->GetBaudRate(), "9600");
}

TEST_F(DeviceDialogTest, OkClosesOnlyACompleteEntry) {
  const std::string path = plat::join_path(plat::machine_dir(), "devcfg.xml");
  DeviceConfig config;
  ASSERT_TRUE(config.Load(wxString::FromUTF8(path)));
  // Two existing names for the uniqueness check to compare against.
  for (const char* name : {"Device1", "Scale"}) ASSERT_TRUE(config.AddDevice({name, "qTAV", "TCP IP", "", "", "1"}));
  sim::QtavSim com3;
  ASSERT_TRUE(com3.start_pty("COM3"));

  // Each case fills the fields, names the device being edited and clicks OK. The table shows which
  // checks run: an empty name, a duplicate compared with case (so device1 passes, and so does the
  // edited device's own name), a dot, and then the IP and port only for TCP IP.
  struct Case {
    const char* name;
    const char* interface;
    const char* ip;
    const char* port;
    const char* current;  // the device being edited
    const char* message;  // nothing: OK closes the dialog
  } cases[] = {
      {"", "TCP IP", "1.2.3.4", "80", "", "Please enter a name!\n"},
      {"Device1", "TCP IP", "1.2.3.4", "80", "",
       "A device with name 'Device1' already exists.\nPlease enter an unique name.\n"},
      {"Device1", "TCP IP", "1.2.3.4", "80", "Device1", nullptr},
      {"device1", "TCP IP", "1.2.3.4", "80", "", nullptr},
      {"Hall.1", "TCP IP", "1.2.3.4", "80", "", "The device name \"Hall.1\" must not contain a dot.\n"},
      {"New", "TCP IP", "", "80", "", "Please enter the server IP address!\n"},
      {"New", "TCP IP", "1.2.3.4", "", "", "Please enter the server TCP port!\n"},
      {"New", "COM3", "", "", "", nullptr},
      {"New", "COM3", "999.1.1.1", "", "", nullptr},  // hidden, so not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.interface);
    Open();
    // The names come from config; c.current is the device being edited, which is why the third
    // case may keep the name Device1.
    dialog->SetExistingNames(config, c.current);
    // ChangeValue sets the text without a text event, so only OK's checks react to it.
    Field(ID_DEVICEDIALOG_NAME)->ChangeValue(c.name);
    Select(ID_DEVICEDIALOG_INTERFACE, c.interface);
    Field(ID_DEVICEDIALOG_IP)->ChangeValue(c.ip);
    Field(ID_DEVICEDIALOG_PORT)->ChangeValue(c.port);
    wiztest::PromptRecorder prompts;
    Click(wxID_OK);
    if (c.message) {
      ASSERT_EQ(prompts.calls.size(), 1u);
      EXPECT_EQ(prompts.calls[0].message, c.message);
      EXPECT_EQ(prompts.calls[0].caption, "Error");
      EXPECT_EQ(prompts.calls[0].style, wxOK | wxICON_ERROR);
      EXPECT_TRUE(dialog->IsShown());
    } else {
      // calls[0] is read only when the expectation fails, that is when a call exists.
      EXPECT_TRUE(prompts.calls.empty()) << prompts.calls[0].message;
      EXPECT_FALSE(dialog->IsShown()) << "OK ended the dialog";
    }
    // Each case needs a new dialog, since a refused OK leaves the old one open with its entries.
    dialog->Destroy();
    dialog = nullptr;
    PumpEvents();
  }
}

// Pastes `text` over the whole of `field` through the clipboard and the X
// server's keyboard (Ctrl+V), as a user does.
void PasteInto(wxTextCtrl* field, const wxString& text) {
  ASSERT_TRUE(wxTheClipboard->Open());
  // The clipboard takes ownership of the data object.
  wxTheClipboard->SetData(new wxTextDataObject(text));
  wxTheClipboard->Close();
  field->SetFocus();
  // Focus arrives from the X server asynchronously, so it must be confirmed before SelectAll,
  // within the bound of 3000.
  ASSERT_TRUE(wiztest::PumpUntil([field] { return wxWindow::FindFocus() == field; }, 3000));
  field->SelectAll();
  wxUIActionSimulator keys;
  // With the old text selected, Ctrl+V replaces all of it; the wait then confirms the field holds
  // exactly the pasted text.
  keys.Char('v', wxMOD_CONTROL);
  ASSERT_TRUE(wiztest::PumpUntil([field, text] { return field->GetValue() == text; }, 3000)) << field->GetValue();
}

// Clicks the control `id` of `dialog` with the X server's mouse.
void ClickWithMouse(wxWindow* dialog, int id) {
  wxWindow* control = dialog->FindWindow(id);
  // Aims 10 pixels in from the left edge at half the height, which is inside the control whatever
  // its width.
  const wxPoint target = control->GetScreenRect().GetPosition() + wxPoint(10, control->GetSize().y / 2);
  wxUIActionSimulator mouse;
  mouse.MouseMove(target);
  // The click is sent only once the pointer is really at the target.
  ASSERT_TRUE(wiztest::PumpUntil([target] { return wxGetMousePosition() == target; }));
  mouse.MouseClick();
  // Twenty pumps let the events queued by the click be handled, including the check and its box.
  for (int i = 0; i < 20; ++i) PumpEvents();
}

// A character XML cannot carry, pasted into the name or the comment, is
// refused by OK with a box that names it; the field gets the focus.
TEST_F(DeviceDialogTest, ACharacterTheFileCannotKeepIsRefusedByOk) {
  // The message quotes the whole text with the character inside it, gives the code point as U+ and
  // four hex digits, and names the field.
  struct Case {
    int field;
    wxUniChar character;
    const char* message;
  } cases[] = {
      {ID_DEVICEDIALOG_NAME, 0x01,
       "'Scale\x01""1' holds the character U+0001, which a configuration file cannot keep.\n"
       "Please remove it from the name.\n"},
      {ID_DEVICEDIALOG_COMMENT, 0x1B,
       "'Scale\x1b""1' holds the character U+001B, which a configuration file cannot keep.\n"
       "Please remove it from the comment.\n"},
      {ID_DEVICEDIALOG_COMMENT, 0xFFFF,
       "'Scale\xef\xbf\xbf""1' holds the character U+FFFF, which a configuration file cannot keep.\n"
       "Please remove it from the comment.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.character.GetValue());
    Open();
    // The paste and the click go through the X server, so the dialog must be on screen first.
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Device Dialog") >= 0; }));
    PasteInto(Field(c.field), "Scale" + wxString(c.character) + "1");
    wiztest::PromptRecorder prompts;
    // A real mouse click, so OK is pressed the way a user presses it, not by a synthetic button
    // event.
    ClickWithMouse(dialog, wxID_OK);
    ASSERT_EQ(prompts.calls.size(), 1u);
    EXPECT_EQ(prompts.calls[0].message, wxString::FromUTF8(c.message));
    EXPECT_EQ(prompts.calls[0].caption, "Error");
    EXPECT_TRUE(dialog->IsShown());
    // After the box, focus moves to the field that holds the bad character.
    EXPECT_TRUE(PumpUntil([this, &c] { return wxWindow::FindFocus() == Field(c.field); }, 3000));
    dialog->Destroy();
    dialog = nullptr;
    PumpEvents();
  }
}

// TCP port 0 is no port a balance listens on: OK refuses it as the server
// page's port check does.
TEST_F(DeviceDialogTest, OkRefusesTcpPortZero) {
  Open();
  Select(ID_DEVICEDIALOG_INTERFACE, kTcpInterface);
  Field(ID_DEVICEDIALOG_PORT)->ChangeValue("0");
  wiztest::PromptRecorder prompts;
  Click(wxID_OK);
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "'0' is no TCP port: a number from 1 to 65535 is needed.");
  EXPECT_TRUE(dialog->IsShown());
  // Port 0 was refused with the range message; 1, the lowest valid port, passes and OK closes the
  // dialog.
  Field(ID_DEVICEDIALOG_PORT)->ChangeValue("1");
  Click(wxID_OK);
  EXPECT_EQ(prompts.calls.size(), 1u);
  EXPECT_FALSE(dialog->IsShown());
}

// ---- the device test ----

class DeviceTestTest : public DeviceDialogTest {
 protected:
  void SetUp() override {
    DeviceDialogTest::SetUp();
    // Each test runs with a private folder as its current directory, holding an empty file with
    // mode 0755.
    folder = plat::make_private_temp_dir("device-test-");
    previousDir = plat::current_dir();
    ASSERT_TRUE(plat::change_dir(folder));
    ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, "Ombrix.exe"), "", 0755));
    // The scripted library stands for the type's library and logs its calls.
    g_deviceTypes = {{"qTAV", "Scripted.dll"}};
    InitExePaths(wxString::FromUTF8(plat::join_path(SCRIPTED_LIBRARY_DIR, "Dorvane.exe")));
    libraryLog = plat::join_path(folder, "library.log");
    setenv("SCRIPTED_LIBRARY_LOG", libraryLog.c_str(), 1);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order; the base TearDown runs last, destroying the dialog and
    // clearing the type table.
    unsetenv("SCRIPTED_LIBRARY_LOG");
    plat::change_dir(previousDir);
    plat::remove_tree(folder);
    DeviceDialogTest::TearDown();
  }
  // Registers the server as the program, starting automatically or not.
  static void RegisterProgram(bool autoStart) {
    // Creates the class key under HKEY_CLASSES_ROOT first, then has g_opcHandler set the run key's
    // auto-start.
    ASSERT_TRUE(RegKey(plat::HKEY_CLASSES_ROOT, "CLSID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}").Create());
    ASSERT_TRUE(g_opcHandler->SetRunKeyAutoStart(autoStart));
  }
  // Empty when the library was never loaded, since no log file exists then.
  std::string LibraryCalls() const { return plat::read_file(libraryLog).value_or(""); }

  std::string folder;
  std::string previousDir;
  std::string libraryLog;
};

TEST_F(DeviceTestTest, ATestOfAStoppedServerLeavesItStopped) {
  wiztest::PretendController controller;
  RegisterProgram(true);
  Open();
  wiztest::LogCapture log;
  wiztest::PromptRecorder prompts;
  Click(ID_DEVICEDIALOG_TEST);
  EXPECT_TRUE(prompts.calls.empty());
  // The library gets the interface and the parameter string built from the default IP and port,
  // one W command, then close; no balance listens, so no reply comes.
  EXPECT_EQ(LibraryCalls(), "open TCP IP /ip 127.0.0.1 /pt 21554\ncommand W\nclose 1\n");
  EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"The balance sent no reply.\nTest failed."});
  // A server that was not running is neither asked about nor started.
  EXPECT_TRUE(controller.server.started.empty()) << "it was not running";
}

TEST_F(DeviceTestTest, NoToStoppingTheServerOpensNothing) {
  wiztest::PretendController controller;
  RegisterProgram(true);
  controller.server.running = true;
  Open();
  // Answering No to the stop question ends the test before the library is loaded or the server is
  // touched.
  wiztest::PromptRecorder prompts(wxNO);
  Click(ID_DEVICEDIALOG_TEST);
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].caption, "Stop OPC Server");
  EXPECT_EQ(prompts.calls[0].message, "This test will stop the OPC Server.\n\nWould you like to continue?");
  EXPECT_EQ(prompts.calls[0].style, wxYES_NO | wxICON_QUESTION);
  EXPECT_EQ(LibraryCalls(), "");
  EXPECT_TRUE(controller.server.running);
  EXPECT_TRUE(controller.server.terminated.empty());
}

TEST_F(DeviceTestTest, TheServerIsRestartedOnlyWhenItStartsAutomatically) {
  for (bool autoStart : {false, true}) {
    SCOPED_TRACE(autoStart);
    wiztest::PretendController controller;
    RegisterProgram(autoStart);
    controller.server.running = true;
    Open();
    wiztest::PromptRecorder prompts(wxYES);
    wiztest::LogCapture log;
    Click(ID_DEVICEDIALOG_TEST);
    EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"The balance sent no reply.\nTest failed."});
    EXPECT_EQ(controller.server.terminated.size(), 1u) << "stopped for the test";
    EXPECT_NE(LibraryCalls().find("command W"), std::string::npos);
    // After a test that stopped it, the server runs again only when auto-start is registered.
    EXPECT_EQ(controller.server.running, autoStart);
    EXPECT_EQ(controller.server.started.size(), autoStart ? 1u : 0u);
    // Each round starts with an empty library log and a new dialog.
    plat::remove_file(libraryLog);
    dialog->Destroy();
    dialog = nullptr;
  }
}

// A second click on Test while the first test waits at its question does
// nothing: one test, and the running server is back after it.
TEST_F(DeviceTestTest, ASecondClickDuringATestStartsNoSecondTest) {
  wiztest::PretendController controller;
  RegisterProgram(true);
  controller.server.running = true;
  Open();
  wiztest::LogCapture log;
  int questions = 0;
  // The prompt function stands in for the question box: on its first call it clicks Test again, as
  // a double-click would, while the first test is still inside its question.
  const PromptFunction previous = SetPromptFunction([&](wxWindow*, const wxString&, const wxString&, long) {
    if (++questions == 1) Click(ID_DEVICEDIALOG_TEST);  // the second click of a double-click
    return wxYES;
  });
  Click(ID_DEVICEDIALOG_TEST);
  // The previous prompt function is restored at once, so the rest of the test and later tests see
  // the usual one.
  SetPromptFunction(previous);

  // One question, one library session, one stop and one restart: the nested click was ignored.
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"The balance sent no reply.\nTest failed."});
  EXPECT_EQ(LibraryCalls(), "open TCP IP /ip 127.0.0.1 /pt 21554\ncommand W\nclose 1\n");
  EXPECT_EQ(controller.server.terminated.size(), 1u);
  EXPECT_EQ(controller.server.started.size(), 1u);
  EXPECT_TRUE(controller.server.running);
}

TEST_F(DeviceTestTest, TheFieldsAreCheckedBeforeAnythingIsOpened) {
  wiztest::PretendController controller;
  Open();
  dialog->SetIpAddress("127.0.0.1 /pt 99");  // would add a switch to the parameter string
  wiztest::PromptRecorder prompts;
  Click(ID_DEVICEDIALOG_TEST);
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].caption, "Validation conflict");
  // The check refuses before any library call, so the library log stays empty.
  EXPECT_EQ(LibraryCalls(), "");

  // With the type's library named ../Scripted.dll, loading fails with an error and the library
  // logs nothing.
  g_deviceTypes = {{"qTAV", "../Scripted.dll"}};
  dialog->SetIpAddress("127.0.0.1");
  wiztest::LogCapture log;
  Click(ID_DEVICEDIALOG_TEST);
  EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"Unable to load the communication library '../Scripted.dll'."});
  EXPECT_EQ(LibraryCalls(), "");
}

TEST_F(DeviceTestTest, ASimulatedBalanceOfEachProtocolShowsItsWeight) {
  wiztest::PretendController controller;
  // The real type table and program path replace the scripted ones for this test.
  ASSERT_TRUE(LoadDeviceTypes(wxString::FromUTF8(wiztest::StagedProgram("typecfg.xml"))));
  InitExePaths(wxString::FromUTF8(wiztest::StagedProgram("Dorvane.exe")));
  sim::QtavSim qtav;
  sim::TlqSim tlq;
  ASSERT_TRUE(qtav.start_tcp());
  // qTAV listens on TCP and TLQ on a pseudo-terminal named COM4, each reporting its own weight.
  ASSERT_TRUE(tlq.start_pty("COM4"));
  qtav.set_load(12.5);
  tlq.set_load(3.75);

  Open();
  dialog->SetDeviceType("qTAV");
  dialog->SetInterface("TCP IP");
  // The TCP port is the one the simulator got when it started.
  dialog->SetTcpPort(wxString::Format("%u", qtav.tcp_port()));
  wiztest::LogCapture log;
  Click(ID_DEVICEDIALOG_TEST);
  // On failure, the assertion shows the first error instead.
  ASSERT_EQ(log.Texts(wxLOG_Message).size(), 1u) << (log.Texts(wxLOG_Error).empty() ? "" : log.Texts(wxLOG_Error)[0]);
  // The message quotes the balance's reply exactly, including the trailing space.
  EXPECT_EQ(log.Texts(wxLOG_Message)[0], "Test successfull! Returned result: 'W;S;+12.500;kg' ");

  Select(ID_DEVICEDIALOG_TYPE, "TLQ");
  Select(ID_DEVICEDIALOG_INTERFACE, "COM4");
  Click(ID_DEVICEDIALOG_TEST);
  ASSERT_EQ(log.Texts(wxLOG_Message).size(), 2u) << (log.Texts(wxLOG_Error).empty() ? "" : log.Texts(wxLOG_Error)[0]);
  // Only the weight must appear in TLQ's reply; its format is not pinned.
  EXPECT_TRUE(log.Texts(wxLOG_Message)[1].Contains("3.75")) << log.Texts(wxLOG_Message)[1];
  EXPECT_EQ(WaitBox::GetBox(), nullptr) << "the wait box is gone";
}

}  // namespace
