#pragma once
// Lets the toolkit handle pending events while user input to the windows is
// blocked (as the toolkit's safe yield does), without taking the modal grab
// from a modal dialog.

// Every shown top-level window is disabled while the events run, except a
// modal dialog: on GTK a dialog that is disabled loses its modal grab for
// good, and the windows behind it would take clicks again. A modal dialog's
// own controls are disabled instead.
void YieldWithInputBlocked();

// Lets pending events run, as the toolkit's yield does; user input is not
// blocked.
void YieldWithInputOpen();

// True while one of the two yields above runs: a handler of the wizard waits
// under it and must find its windows as it left them.
bool IsInsideYield();
