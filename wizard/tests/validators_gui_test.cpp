// The validators on real text fields: keys typed through the X server, the
// final check with its box, transfers and copies.
#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "wizard/tests/gui_support.h"
#include "wizard/tests/wizard_test_support.h"
#include "wizard/validators.h"

namespace {

using wiztest::PumpEvents;
using wiztest::PumpUntil;

class ValidatorsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog = new wxDialog(nullptr, wxID_ANY, "Fields");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    ip = new wxTextCtrl(dialog, wxID_ANY, "", wxDefaultPosition, wxSize(200, -1), 0, IpValidator());
    port = new wxTextCtrl(dialog, wxID_ANY, "", wxDefaultPosition, wxSize(200, -1), 0,
                          UnsignedIntValidator(nullptr, kMaxPort));
    sizer->Add(ip, 0, wxALL, 10);
    sizer->Add(port, 0, wxALL, 10);
    dialog->SetSizerAndFit(sizer);
    dialog->Show();
    ASSERT_TRUE(PumpUntil([] { return wiztest::StackPosition("Fields") >= 0; }));
  }
  void TearDown() override { dialog->Destroy(); }

  // Types `keys` into `field` through the X server's keyboard.
  void Type(wxTextCtrl* field, const wxString& keys) {
    wxUIActionSimulator sim;
    sim.MouseMove(field->GetScreenRect().GetPosition() + wxPoint(5, 5));
    field->SetFocus();
    PumpUntil([field] { return wxWindow::FindFocus() == field; }, 3000);
    field->SetInsertionPointEnd();  // the focus selects the whole text; type behind it instead
    for (wxUniChar c : keys) {
      sim.Char(static_cast<int>(c));
      for (int i = 0; i < 5; ++i) PumpEvents();
    }
  }

  wxDialog* dialog = nullptr;
  wxTextCtrl* ip = nullptr;
  wxTextCtrl* port = nullptr;
};

TEST_F(ValidatorsGuiTest, TypedKeysAreFilteredAndCompleted) {
  Type(ip, "192x");
  EXPECT_EQ(ip->GetValue(), "192.");
  EXPECT_EQ(ip->GetInsertionPoint(), 4);
  Type(ip, "1685");
  EXPECT_EQ(ip->GetValue(), "192.168.5");

  wxUIActionSimulator sim;
  sim.Char(WXK_BACK);  // control keys always reach the field
  sim.Char(WXK_LEFT);
  for (int i = 0; i < 10; ++i) PumpEvents();
  EXPECT_EQ(ip->GetValue(), "192.168.");
  EXPECT_EQ(ip->GetInsertionPoint(), 7);

  Type(port, "8a0-87");
  EXPECT_EQ(port->GetValue(), "8087");
  port->Clear();
  Type(port, "0123");  // no digit after a leading zero
  EXPECT_EQ(port->GetValue(), "0");
}

// A key typed over the whole text: the address field lets every key through
// while it has a selection (the final check judges the result); the port
// field refuses a non-digit, which then leaves the text as it was.
TEST_F(ValidatorsGuiTest, AKeyTypedOverASelection) {
  struct Case {
    const char* field;
    const char* text;
    char key;
    const char* result;
  };
  const Case cases[] = {
      {"ip", "192.168.0.1", 'x', "x"},
      {"ip", "192.168.0.1", '7', "7"},
      {"port", "8087", 'x', "8087"},
      {"port", "8087", '9', "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.key);
    wxTextCtrl* field = std::string(c.field) == "ip" ? ip : port;
    field->ChangeValue(c.text);
    field->SetFocus();
    ASSERT_TRUE(PumpUntil([field] { return wxWindow::FindFocus() == field; }, 3000));
    field->SelectAll();
    wxUIActionSimulator sim;
    sim.Char(c.key);
    for (int i = 0; i < 10; ++i) PumpEvents();
    EXPECT_EQ(field->GetValue(), c.result);
    long from = 0;
    long to = 0;
    field->GetSelection(&from, &to);
    if (field->GetValue() == c.text) {
      EXPECT_EQ(to - from, field->GetLastPosition()) << "still selected";
    }
  }
}

TEST_F(ValidatorsGuiTest, AWrongTextIsReportedAndGetsTheFocus) {
  wiztest::PromptRecorder prompts;
  ip->ChangeValue("192.168.0.1");
  port->ChangeValue("70000");
  port->SetFocus();
  EXPECT_FALSE(dialog->Validate());
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "'70000' value grather than 65535 is not allowed.");
  EXPECT_EQ(prompts.calls[0].caption, "Validation conflict");
  EXPECT_EQ(prompts.calls[0].style, wxOK | wxICON_EXCLAMATION);

  ip->ChangeValue("1.2.3");
  port->ChangeValue("");
  EXPECT_FALSE(dialog->Validate());
  ASSERT_EQ(prompts.calls.size(), 2u);
  EXPECT_EQ(prompts.calls[1].message, "'1.2.3' must have 3 dots.");
  EXPECT_TRUE(PumpUntil([this] { return wxWindow::FindFocus() == ip; }, 3000));

  ip->Disable();  // a disabled field always passes
  EXPECT_TRUE(dialog->Validate());
  EXPECT_EQ(prompts.calls.size(), 2u);
}

TEST_F(ValidatorsGuiTest, TransfersCopiesAndDynamicCreation) {
  wxString address = "10.0.0.1";
  ip->SetValidator(IpValidator(&address));
  EXPECT_TRUE(dialog->TransferDataToWindow());
  EXPECT_EQ(ip->GetValue(), "10.0.0.1");
  ip->ChangeValue("10.0.0.2");
  EXPECT_TRUE(dialog->TransferDataFromWindow());
  EXPECT_EQ(address, "10.0.0.2");

  port->SetValidator(UnsignedIntValidator(nullptr, 100));  // the field keeps a copy with the maximum
  auto* copy = dynamic_cast<BaseTextValidator*>(port->GetValidator());
  ASSERT_NE(copy, nullptr);
  wxString message;
  EXPECT_FALSE(copy->CheckValue("101", message));
  EXPECT_EQ(message, "'%s' value grather than 100 is not allowed.");

  wxObject* created = wxCreateDynamicObject("IpValidator");
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(static_cast<IpValidator*>(created)->Validate(dialog));  // no text field
  delete created;
  created = wxCreateDynamicObject("UnsignedIntValidator");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(static_cast<UnsignedIntValidator*>(created)->CheckValue("4294967295", message));  // no maximum
  delete created;
}

}  // namespace
