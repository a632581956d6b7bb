#pragma once
// Validators of the wizard's text fields: a key filter that refuses keys that
// cannot belong to a valid value (with a beep), and a final check that
// reports a wrong text in a message box and gives the field the focus.
#include <wx/textctrl.h>
#include <wx/validate.h>

#include <optional>

#include "wizard/text_checks.h"

class BaseTextValidator : public wxValidator {
 public:
  // `variable` (not owned, may be null) is written into the field and read back.
  explicit BaseTextValidator(wxString* variable = nullptr);
  BaseTextValidator(const BaseTextValidator& other);

  // True when the text is acceptable or the field is disabled.
  bool Validate(wxWindow* parent) override;
  bool TransferToWindow() override;
  bool TransferFromWindow() override;

  // True when `value` is acceptable; else `message` holds one "%s" for it.
  virtual bool CheckValue(const wxString& value, wxString& message) const = 0;
  // True when the key may reach the field; a validator may instead change
  // the field itself and return false.
  virtual bool IsCharOk(int keyCode) = 0;

 protected:
  wxTextCtrl* GetTextCtrl() const;
  // The field as the key found it: a selection the toolkit removed before
  // the key's character arrived still counts.
  TextFieldState GetFieldState() const;

 private:
  // The text and selection of the field when a key went down.
  struct KeyDownState {
    wxString text;
    long from = 0;
    long to = 0;
  };

  void OnKeyDown(wxKeyEvent& event);
  void OnChar(wxKeyEvent& event);
  // Puts back the text and selection a refused key typed over a selection
  // found (GTK removes the selection before the character reaches us).
  void RestoreSelection(const KeyDownState& state);

  wxString* m_variable;
  std::optional<KeyDownState> m_keyDown;

  wxDECLARE_ABSTRACT_CLASS(BaseTextValidator);
  wxDECLARE_EVENT_TABLE();
};

// An unsigned decimal number, at most `max` (0: no maximum); port fields pass kMaxPort.
class UnsignedIntValidator : public BaseTextValidator {
 public:
  explicit UnsignedIntValidator(wxString* variable = nullptr, unsigned max = 0);

  wxObject* Clone() const override { return new UnsignedIntValidator(*this); }
  bool CheckValue(const wxString& value, wxString& message) const override;
  bool IsCharOk(int keyCode) override;

 private:
  unsigned m_max;

  wxDECLARE_DYNAMIC_CLASS(UnsignedIntValidator);
};

// A TCP port (1 to kMaxPort); its key filter is UnsignedIntValidator's.
class PortValidator : public UnsignedIntValidator {
 public:
  explicit PortValidator(wxString* variable = nullptr);

  wxObject* Clone() const override { return new PortValidator(*this); }
  bool CheckValue(const wxString& value, wxString& message) const override;

 private:
  wxDECLARE_DYNAMIC_CLASS(PortValidator);
};

// A dotted IPv4 address; completes groups and dots while it is typed.
class IpValidator : public BaseTextValidator {
 public:
  explicit IpValidator(wxString* variable = nullptr);

  wxObject* Clone() const override { return new IpValidator(*this); }
  bool CheckValue(const wxString& value, wxString& message) const override;
  bool IsCharOk(int keyCode) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(IpValidator);
};

// The receiver path of the server's address: its key filter refuses a blank
// and every other character an address cannot carry as it is.
class ReceiverValidator : public BaseTextValidator {
 public:
  explicit ReceiverValidator(wxString* variable = nullptr);

  wxObject* Clone() const override { return new ReceiverValidator(*this); }
  bool CheckValue(const wxString& value, wxString& message) const override;
  bool IsCharOk(int keyCode) override;

 private:
  wxDECLARE_DYNAMIC_CLASS(ReceiverValidator);
};
