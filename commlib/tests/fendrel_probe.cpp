// Loads the scale library at the path given, opens a session and prints the
// reply of the stand-in engine's "ZF" (whether and where Fendrel was
// loaded), so a test can run it from a folder of its choosing.
#include <cstdio>

#include "commlib/scale_api.h"
#include "platform/dynlib.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  plat::DynLib library;
  if (!library.open(argv[1])) return 1;
  auto open = library.function<scale_open_fn>("_scale_open");
  auto command = library.function<scale_command_fn>("_scale_command");
  auto close = library.function<scale_close_fn>("_scale_close");
  if (!open || !command || !close || open("COM1", "") < 0) return 1;
  char reply[512];
  int length = 0;
  command(0, "ZF", 2, reply, sizeof reply, &length);
  // Without the reply's final CR.
  std::printf("%.*s\n", length > 0 ? length - 1 : 0, reply);
  close(0);
  return 0;
}
