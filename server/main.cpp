// The entry point of both server programs, built twice from this source:
// with OMBRIX_SERVICE 1 it is OmbrixService.exe, with 0 Ombrix.exe.
#include "server/startup.h"

int main(int argc, char** argv) {
  const SOCmnString commandLine = joinCommandLine(argc, argv);
  return OMBRIX_SERVICE ? runService(commandLine) : runProgram(commandLine);
}
