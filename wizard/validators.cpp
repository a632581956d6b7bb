/*
 * BaseTextValidator watches key-down and char events, and each subclass decides through IsCharOk
 * whether a character may reach the field. At key-down it records the field's text and selection,
 * so that the text can be put back when a character typed over a selection is refused. Validate
 * asks the subclass's CheckValue about the whole text, shows the returned message with that text
 * in it and gives the field the focus. The transfer methods copy between the field and the
 * optional bound string.
 */
#include "wizard/validators.h"

#include <wx/intl.h>
#include <wx/utils.h>

#include "wizard/prompt.h"

wxIMPLEMENT_ABSTRACT_CLASS(BaseTextValidator, wxValidator);
wxIMPLEMENT_DYNAMIC_CLASS(UnsignedIntValidator, BaseTextValidator);
wxIMPLEMENT_DYNAMIC_CLASS(PortValidator, UnsignedIntValidator);
wxIMPLEMENT_DYNAMIC_CLASS(IpValidator, BaseTextValidator);
wxIMPLEMENT_DYNAMIC_CLASS(ReceiverValidator, BaseTextValidator);

wxBEGIN_EVENT_TABLE(BaseTextValidator, wxValidator)
  EVT_KEY_DOWN(BaseTextValidator::OnKeyDown)
  EVT_CHAR(BaseTextValidator::OnChar)
wxEND_EVENT_TABLE()

BaseTextValidator::BaseTextValidator(wxString* variable) : m_variable(variable) {}

// The copy binds the same string, and Copy takes the base wxValidator state; the key-down record
// is not carried over.
BaseTextValidator::BaseTextValidator(const BaseTextValidator& other) : wxValidator(), m_variable(other.m_variable) {
  Copy(other);
}

wxTextCtrl* BaseTextValidator::GetTextCtrl() const { return wxDynamicCast(GetWindow(), wxTextCtrl); }

TextFieldState BaseTextValidator::GetFieldState() const {
  wxTextCtrl* field = GetTextCtrl();
  long from = 0;
  long to = 0;
  field->GetSelection(&from, &to);
  const bool selectedAtKeyDown = m_keyDown && m_keyDown->from != m_keyDown->to;
  return {field->GetValue(), field->GetInsertionPoint(), from != to || selectedAtKeyDown};
}

bool BaseTextValidator::Validate(wxWindow* parent) {
  wxTextCtrl* field = GetTextCtrl();
  if (!field) return false;
  // A disabled field passes, whatever it holds.
  if (!field->IsEnabled()) return true;
  wxString value = field->GetValue();
  wxString message;
  if (CheckValue(value, message)) return true;
  field->SetFocus();
  Prompt(parent, wxString::Format(message, value), _("Validation conflict"), wxOK | wxICON_EXCLAMATION);
  return false;
}

bool BaseTextValidator::TransferToWindow() {
  wxTextCtrl* field = GetTextCtrl();
  if (!field) return false;
  if (m_variable) field->SetValue(*m_variable);
  return true;
}

bool BaseTextValidator::TransferFromWindow() {
  wxTextCtrl* field = GetTextCtrl();
  if (!field) return false;
  if (m_variable) *m_variable = field->GetValue();
  return true;
}

// Printable keys go through the filter; control characters, Delete and the
// toolkit's special keys (arrows, Home, End, ...) always reach the field.
void BaseTextValidator::OnChar(wxKeyEvent& event) {
  // This is copied and then reset, so a key-down record serves only the character that follows it;
  // a char without a key-down finds none.
  const std::optional<KeyDownState> keyDown = m_keyDown;
  const int key = event.GetKeyCode();
  // Without a text control, nothing is refused.
  const bool refused = GetTextCtrl() && key >= 32 && key <= 300 && key != WXK_DELETE && !IsCharOk(key);
  m_keyDown.reset();
  if (!refused) {
    event.Skip();
    return;
  }
  // The event is not skipped, so the character never reaches the field; the beep follows
  // wxValidator's silent setting.
  if (!wxValidator::IsSilent()) wxBell();
  // Without a selection at key-down, nothing was removed, so nothing is put back.
  if (keyDown && keyDown->from != keyDown->to) RestoreSelection(*keyDown);
}

void BaseTextValidator::OnKeyDown(wxKeyEvent& event) {
  if (wxTextCtrl* field = GetTextCtrl()) {
    KeyDownState state{field->GetValue()};
    field->GetSelection(&state.from, &state.to);
    m_keyDown = state;
  }
  event.Skip();
}

void BaseTextValidator::RestoreSelection(const KeyDownState& state) {
  // Later, once the toolkit has finished the key it is handling.
  GetTextCtrl()->CallAfter([field = GetTextCtrl(), state] {
    // Unlike SetValue, ChangeValue sends no text event, so putting back the old text does not
    // count as an edit.
    field->ChangeValue(state.text);
    field->SetSelection(state.from, state.to);
  });
}

UnsignedIntValidator::UnsignedIntValidator(wxString* variable, unsigned max)
    : BaseTextValidator(variable), m_max(max) {}

bool UnsignedIntValidator::CheckValue(const wxString& value, wxString& message) const {
  return CheckUnsignedValue(value, m_max, message);
}

bool UnsignedIntValidator::IsCharOk(int keyCode) { return IsUnsignedKeyOk(GetFieldState(), keyCode, m_max); }

// Typing is capped at kMaxPort here, while CheckPortValue decides the final value.
PortValidator::PortValidator(wxString* variable) : UnsignedIntValidator(variable, kMaxPort) {}

bool PortValidator::CheckValue(const wxString& value, wxString& message) const {
  return CheckPortValue(value, message);
}

IpValidator::IpValidator(wxString* variable) : BaseTextValidator(variable) {}

bool IpValidator::CheckValue(const wxString& value, wxString& message) const { return CheckIpValue(value, message); }

bool IpValidator::IsCharOk(int keyCode) {
  IpKeyResult result = FilterIpKey(GetFieldState(), keyCode);
  // The rewrite is applied whether or not the key itself is accepted; the return value is only
  // result.accept.
  if (result.setText) {
    wxTextCtrl* field = GetTextCtrl();
    field->SetValue(result.text);  // a change like a typed key, with its text event
    field->SetInsertionPoint(result.insertionPoint);
  }
  return result.accept;
}

ReceiverValidator::ReceiverValidator(wxString* variable) : BaseTextValidator(variable) {}

bool ReceiverValidator::CheckValue(const wxString& value, wxString& message) const {
  return CheckReceiverPath(value, message);
}

// Each character is checked as a one-character string.
bool ReceiverValidator::IsCharOk(int keyCode) { return IsReceiverPathPlain(wxString(wxUniChar(keyCode))); }
