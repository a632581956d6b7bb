#pragma once
// The fake scale library's board: one per test process, shared by every
// loaded copy of FakeScale.dll. Tests write the script here (replies per
// command, open and close results, delays, a hold until released) and read
// the log of every call with the copy it came from.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake_scale {

// The answer of one command.
struct Reply {
  std::string text;          // written into the caller's buffer as it stands
  int result = 0;            // the library result; kReplyLength: the text's length
  bool writes = true;        // false: the buffer and the length stay as they were
  bool throws = false;       // the call throws instead of answering
  int delayMs = 0;           // the call takes this long
  static constexpr int kReplyLength = 0x7FFFFFFF;
};

// The result of one open.
struct OpenStep {
  int result = 1;
  bool throws = false;
};

// One call into a copy of the library.
struct Call {
  int instance = 0;     // the loaded copy, numbered in the order of their first calls
  std::string module;   // the path of the copy
  std::string what;     // "open", "close" or "command"
  std::string text;     // open: "port|modus"; command: the command; close: the handle
};

class Board {
 public:
  static Board& instance();

  // Forgets the script and the log, and numbers instances from 1 again.
  void reset();

  // The reply to `command`; a command without a scripted reply is answered
  // with its own text and CR.
  void setReply(const std::string& command, Reply reply);
  // Results of the next opens, in order; afterwards opens return 1.
  void queueOpens(std::vector<OpenStep> steps);
  void setCloseResult(int result);
  // Commands with this text wait inside the library until release().
  void hold(const std::string& command);
  void release();
  // True once a held command waits, within `timeoutMs`.
  bool waitHeld(int timeoutMs);

  std::vector<Call> calls() const;
  // Calls of one kind (and text, unless empty).
  int count(const std::string& what, const std::string& text = "") const;
  // Waits until count(what, text) reaches `atLeast`; false after `timeoutMs`.
  bool waitCount(const std::string& what, const std::string& text, int atLeast, int timeoutMs) const;

  // ---- for the library copies ----
  // A number for a copy that makes its first call.
  int newInstance();
  void log(Call call);
  OpenStep nextOpen();
  int closeResult() const;
  Reply replyTo(const std::string& command) const;
  // Blocks while `command` is held.
  void waitWhileHeld(const std::string& command);

 private:
  int countLocked(const std::string& what, const std::string& text) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::vector<OpenStep> opens_;
  int closeResult_ = 0;
  std::string held_;
  int waiting_ = 0;
  int instances_ = 0;
  std::vector<Call> calls_;
};

}  // namespace fake_scale
