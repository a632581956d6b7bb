#pragma once
// The two programs' start-ups, built from the same sources: OmbrixService
// runs under the service manager, Ombrix is a local server program that a
// client's activation ("-Embedding") or a user starts. Each returns the
// program's exit code; `commandLine` is the program's arguments joined by
// blanks, as Windows hands them to a program in one text.
#include <string>

#include "opckit/core/cmnstring.h"
#include "platform/message_loop.h"

int runService(const SOCmnString& commandLine);
int runProgram(const SOCmnString& commandLine);

// The arguments after the program's name, joined by single blanks.
SOCmnString joinCommandLine(int argc, char** argv);

// 0 when the program may start, 1 when another server process runs (every
// process named "Ombrix.exe", "OmbrixService.exe", "OMBRIX~1.EXE" or
// "OMBRIX~2.EXE" counts, this one included); the reason goes to the fatal log.
int checkSingleInstance();

// The hidden window's procedure: WM_DESTROY ends the message loop.
plat::LRESULT windowProc(plat::HWND window, plat::UINT message, plat::WPARAM wparam, plat::LPARAM lparam);
