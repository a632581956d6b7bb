// A scale library for the device test's own tests: `_scale_open` keeps its
// parameter string, and `_scale_command` answers by it:
//   "result <n>"  returns n with an empty reply
//   "reply <text>" returns the text's length with the text as the reply
//                  ("%XX" in the text is the byte of hexadecimal value XX)
// Every call is appended to the file named by SCRIPTED_LIBRARY_LOG, if set.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commlib/scale_api.h"

namespace {

std::string g_modus;

void Log(const std::string& line) {
  const char* path = std::getenv("SCRIPTED_LIBRARY_LOG");
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

// The reply text with each "%XX" turned into its byte.
std::string ReplyBytes(const std::string& text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

}  // namespace

SCALE_EXPORT int _scale_open(const char* port, const char* modus) {
  g_modus = modus;
  Log(std::string("open ") + port + " " + modus);
  return 1;
}

SCALE_EXPORT int _scale_close(int handle) {
  Log("close " + std::to_string(handle));
  return 1;
}

SCALE_EXPORT int _scale_command(int, const char* command, int length, char* reply, int reply_size,
                                int* reply_length) {
  Log("command " + std::string(command, static_cast<std::size_t>(length)));
  *reply_length = 0;
  reply[0] = '\0';
  if (g_modus.rfind("result ", 0) == 0) return std::atoi(g_modus.c_str() + 7);
  const std::string text = g_modus.rfind("reply ", 0) == 0 ? ReplyBytes(g_modus.substr(6)) : std::string();
  if (static_cast<int>(text.size()) >= reply_size) return -reply_size;
  std::memcpy(reply, text.c_str(), text.size() + 1);
  *reply_length = static_cast<int>(text.size());
  return *reply_length;
}
