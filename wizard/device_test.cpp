/*
 * Runs the device test's session on a loaded scale library and turns the outcome into a message
 * for the dialog. DeviceLibraryPath finds the library file, RunDeviceSession opens a session,
 * sends "W", closes it and judges the reply. ScaleResultText gives the text for negative codes
 * from the library.
 */
#include "wizard/device_test.h"

#include <wx/intl.h>

#include <algorithm>
#include <string>

#include "commlib/scale_api.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/utf8.h"
#include "wizard/app_paths.h"
#include "wizard/serial_ports.h"

namespace {

constexpr int kReplySize = 100;

// The 8-bit text a library takes: every character above 127 becomes '_'.
std::string EightBit(const wxString& text) {
  std::string result;
  // Example: "Wäge" becomes "W_ge". Characters up to 127 pass through unchanged.
  for (wxUniChar c : text) result += c.GetValue() > 127 ? '_' : static_cast<char>(c.GetValue());
  return result;
}

wxString WithCode(const wxString& text, int code) {
  return text + " (" + _("Errorcode: ") + wxString::Format("%d", code) + ")";
}

DeviceTestResult Failure(const wxString& message) { return {false, message}; }

// The reply of "W" on an open session, judged.
DeviceTestResult WeighingResult(int result, const wxString& reply) {
  // The checks come in order: a negative result, then an empty reply, then a reply beginning with
  // "E". Anything else counts as success, and the reply is quoted.
  if (result < 0) return Failure(WithCode(ScaleResultText(result), result) + "\n" + _("Test failed."));
  if (reply.empty()) return Failure(_("The balance sent no reply.") + "\n" + _("Test failed."));
  if (reply.StartsWith("E")) return Failure(_("Errorcode returned:") + " '" + reply + "'" + "\n" + _("Test failed."));
  return {true, _("Test successfull! Returned result:") + " '" + reply + "' "};
}

}  // namespace

wxString DeviceLibraryPath(const wxString& name) {
  std::string file(name.utf8_str());
  if (!plat::is_plain_file_name(file)) return wxString();
  // As the server finds it: ".dll" added to a name without it, the file
  // found without regard to case.
  const std::size_t extension = plat::lower_name(file).find(".dll");
  // Example: "Scale" becomes "Scale.dll", while "scale.DLL" is left as it is. A name that is
  // exactly ".dll" (found at index 0) also gets ".dll" appended.
  if (extension == 0 || extension == std::string::npos) file += ".dll";
  const std::string folder(GetExeDir().utf8_str());
  return wxString::FromUTF8(plat::join_path(folder, plat::find_name(folder, file)));
}

wxString ScaleResultText(int code) {
  switch (code) {
    case SCALE_ERR_TCP_TIMEOUT: return _("Timeout during connection establishment.");
    case SCALE_ERR_TCP_READ: return _("Read error occurred during connection establishment.");
    case -26: return _("Problems on serial communication.");
    case -25: return _("Connection successful, but unknown scale.");
    case SCALE_ERR_PORT: return _("COM-Port cannot be opened (is used or not available?).");
    case SCALE_ERR_BUSY: return _("The balance is in use by another session, or its connection cannot be opened.");
    case -31:
    case -14:
    case -13:
    case -12:
    case -11: return _("Internal server error.");
    case SCALE_ERR_READ_TIMEOUT_2:
    case SCALE_ERR_READ_TIMEOUT_1: return _("Read timeout.");
    case SCALE_ERR_NO_ANSWER: return _("Unable to connect to scale.");
    case SCALE_ERR_FAULT: return _("The communication library failed.");
    // Any code not listed here, including positive ones, gives the generic text.
    default: return _("An unexpected error occured.");
  }
}

DeviceTestResult RunDeviceSession(const plat::DynLib& library, const wxString& libraryName, const wxString& port,
                                  const wxString& modus) {
  auto scaleOpen = library.function<scale_open_fn>("_scale_open");
  auto scaleCommand = library.function<scale_command_fn>("_scale_command");
  auto scaleClose = library.function<scale_close_fn>("_scale_close");
  if (!scaleOpen || !scaleCommand || !scaleClose)
    return Failure(wxString::Format(_("The library '%s' lacks the functions of a communication library."), libraryName));

  // Only a serial port is checked before opening. A busy or missing port fails here without
  // calling the library.
  if (port != kTcpInterface) {
    switch (CheckPort(port)) {
      case kPortNotAvailable: return Failure(wxString::Format(_("Port '%s' is not available."), port));
      case kPortInUse: return Failure(wxString::Format(_("Port '%s' is in use."), port));
      case kPortAvailable: break;
    }
  }

  const int handle = scaleOpen(EightBit(port).c_str(), EightBit(modus).c_str());
  if (handle < 0) return Failure(WithCode(ScaleResultText(handle), handle));
  // The buffer has one byte beyond the size given to the library and starts zeroed.
  char reply[kReplySize + 1] = {};
  int replyLength = 0;
  const int result = scaleCommand(handle, "W", 1, reply, kReplySize, &replyLength);
  // The length is 0 when the command failed or the reply length was not positive, and is capped at
  // 100. A reported length of 150 therefore keeps 100 bytes.
  std::string text(reply, static_cast<size_t>(result >= 0 && replyLength > 0 ? std::min(replyLength, kReplySize) : 0));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // The session is closed before the reply is judged, so a failed reply still releases the handle.
  scaleClose(handle);
  // The reply is 8-bit text in the balance's code page (Windows-1252).
  return WeighingResult(result, wxString::FromUTF8(plat::utf8_from_cp1252(text)));
}
