// FakeScale.dll: the three exports a communication unit binds, answering as
// the board's script says and logging every call. Each loaded copy numbers
// itself on its first call, so tests see which copy a call came from.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "commlib/scale_api.h"
#include "server/tests/fake_scale/board.h"

namespace {

using fake_scale::Board;

// The number is taken on this copy's first call and then kept by the static, so all calls from one
// copy carry the same instance.
int thisInstance() {
  static const int number = Board::instance().newInstance();
  return number;
}

// dladdr on a function of this file names the shared object that holds it, telling copies loaded
// from different paths apart; the result is "" when dladdr fails.
std::string thisModule() {
  Dl_info info{};
  return dladdr(reinterpret_cast<const void*>(&thisInstance), &info) && info.dli_fname ? info.dli_fname : "";
}

void log(const char* what, std::string text) {
  Board::instance().log({thisInstance(), thisModule(), what, std::move(text)});
}

}  // namespace

SCALE_EXPORT int _scale_open(const char* port, const char* modus) {
  log("open", std::string(port ? port : "") + "|" + (modus ? modus : ""));
  const fake_scale::OpenStep step = Board::instance().nextOpen();
  if (step.throws) throw std::runtime_error("open fault");
  return step.result;
}

SCALE_EXPORT int _scale_close(int handle) {
  log("close", std::to_string(handle));
  return Board::instance().closeResult();
}

SCALE_EXPORT int _scale_command(int /*handle*/, const char* command, int length, char* reply, int replySize,
                                int* replyLength) {
  // A length of zero or less gives an empty command text.
  const std::string text(command, static_cast<std::size_t>(length > 0 ? length : 0));
  log("command", text);
  Board& board = Board::instance();
  // Blocks before the reply is looked up, so a reply scripted while the command is held is the one
  // used.
  board.waitWhileHeld(text);
  const fake_scale::Reply answer = board.replyTo(text);
  if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
  if (answer.throws) throw std::runtime_error("command fault");
  if (answer.writes && replySize > 0) {
    // One byte is kept for the NUL, so with replySize 4 at most 3 characters are copied and
    // *replyLength reports the copied count.
    const std::size_t n = std::min(answer.text.size(), static_cast<std::size_t>(replySize - 1));
    std::memcpy(reply, answer.text.data(), n);
    reply[n] = '\0';
    *replyLength = static_cast<int>(n);
  }
  // kReplyLength returns the full text length even when the copy was cut short.
  return answer.result == fake_scale::Reply::kReplyLength ? static_cast<int>(answer.text.size()) : answer.result;
}
