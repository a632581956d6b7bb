/*
 * Keeps one replaceable modal runner in a function-local static. RunModal calls that runner when
 * it is set and otherwise falls back to the dialog's own ShowModal.
 */
#include "wizard/modal.h"

#include <wx/dialog.h>

namespace {

ModalFunction& CurrentModalFunction() {
  static ModalFunction run;
  return run;
}

}  // namespace

// The old function is moved out before the new one is stored, so the caller gets it back intact.
ModalFunction SetModalFunction(ModalFunction run) {
  ModalFunction old = std::move(CurrentModalFunction());
  CurrentModalFunction() = std::move(run);
  return old;
}

int RunModal(wxDialog& dialog) {
  if (const ModalFunction& run = CurrentModalFunction()) return run(dialog);
  return dialog.ShowModal();
}
