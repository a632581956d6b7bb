#pragma once
// Ends every modal run of the OPC DA status dialog at once with OK, keeping
// what the dialog showed, while it lives; no test waits on the modal box.
#include <wx/stattext.h>

#include <functional>
#include <vector>

#include "wizard/modal.h"
#include "wizard/opc_da_status.h"

namespace wiztest {

struct ShownStatus {
  wxWindowID id;
  wxString name;
  wxString caption;
  long style;
  int minWidth;
  bool okButton;
  wxString serverState;
  wxString vendorInfo;
  wxString startTime;
  wxString version;
};

class StatusDialogRecorder {
 public:
  StatusDialogRecorder() {
    m_previous = SetModalFunction([this](wxDialog& dialog) {
      auto* status = wxDynamicCast(&dialog, OPCDAStatusDlg);
      if (!status) return wxID_CANCEL;
      shown.push_back({status->GetId(), status->GetName(), status->GetTitle(), status->GetWindowStyleFlag(),
                       status->GetMinSize().GetWidth(), status->FindWindow(wxID_OK) != nullptr,
                       status->GetServerState()->GetLabelText(), status->GetVendorInfo()->GetLabelText(),
                       status->GetStartTime()->GetLabelText(), status->GetVersion()->GetLabelText()});
      if (whileShown) whileShown(*status);
      return wxID_OK;
    });
  }
  ~StatusDialogRecorder() { SetModalFunction(std::move(m_previous)); }
  StatusDialogRecorder(const StatusDialogRecorder&) = delete;
  StatusDialogRecorder& operator=(const StatusDialogRecorder&) = delete;

  std::vector<ShownStatus> shown;
  // Called with each dialog before its run ends (a screenshot, say).
  std::function<void(OPCDAStatusDlg&)> whileShown;

 private:
  ModalFunction m_previous;
};

}  // namespace wiztest
