#pragma once
// The modal runs of the wizard's own dialogs go through one replaceable
// function, so tests look at a dialog and end it instead of a user, and no
// test waits on a modal box.
#include <functional>

class wxDialog;

// Runs `dialog` modally and returns how it ended (wxID_OK ...).
using ModalFunction = std::function<int(wxDialog& dialog)>;

// Sets the function every modal run goes through; an empty one restores the
// toolkit's ShowModal. Returns the function set before.
ModalFunction SetModalFunction(ModalFunction run);
int RunModal(wxDialog& dialog);
