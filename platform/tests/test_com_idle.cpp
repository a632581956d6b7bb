// A program that a COM activation starts and that never registers a class
// object. It writes "pid <pid>" and then its arguments, one line each, to
// the file named by its first argument, and waits until it is killed (at
// most 60 s).
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) return 2;
  std::fprintf(out, "pid %d\n", static_cast<int>(::getpid()));
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  std::fclose(out);
  ::sleep(60);
  return 0;
}
