/*
 * Holds the fake library's script and call log behind one mutex, with one condition variable that
 * reset, release, log and waitWhileHeld signal so that waiters re-check their predicates. Tests
 * write the script and wait on the log; the library copies call newInstance, log, nextOpen,
 * closeResult, replyTo and waitWhileHeld from their exports.
 */
#include "server/tests/fake_scale/board.h"

#include <algorithm>
#include <chrono>

namespace fake_scale {

Board& Board::instance() {
  // A function-local static: one board, created on first use.
  static Board board;
  return board;
}

void Board::reset() {
  std::lock_guard lock(mutex_);
  replies_.clear();
  opens_.clear();
  closeResult_ = 0;
  held_.clear();
  instances_ = 0;
  calls_.clear();
  // Clearing held_ and notifying lets any command blocked in waitWhileHeld return.
  changed_.notify_all();
}

void Board::setReply(const std::string& command, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[command] = std::move(reply);
}

void Board::queueOpens(std::vector<OpenStep> steps) {
  std::lock_guard lock(mutex_);
  opens_ = std::move(steps);
}

void Board::setCloseResult(int result) {
  std::lock_guard lock(mutex_);
  closeResult_ = result;
}

void Board::hold(const std::string& command) {
  std::lock_guard lock(mutex_);
  held_ = command;
}

void Board::release() {
  std::lock_guard lock(mutex_);
  held_.clear();
  changed_.notify_all();
}

bool Board::waitHeld(int timeoutMs) {
  std::unique_lock lock(mutex_);
  // Becomes true once some command blocks in waitWhileHeld, which raises waiting_ and notifies;
  // false when none does within timeoutMs.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting_ > 0; });
}

std::vector<Call> Board::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int Board::count(const std::string& what, const std::string& text) const {
  std::lock_guard lock(mutex_);
  return countLocked(what, text);
}

bool Board::waitCount(const std::string& what, const std::string& text, int atLeast, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return countLocked(what, text) >= atLeast; });
}

int Board::countLocked(const std::string& what, const std::string& text) const {
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    // An empty text counts every call of that kind, for example count("command") counts all
    // commands.
    return c.what == what && (text.empty() || c.text == text);
  }));
}

int Board::newInstance() {
  std::lock_guard lock(mutex_);
  return ++instances_;
}

void Board::log(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

OpenStep Board::nextOpen() {
  std::lock_guard lock(mutex_);
  // Once the queued steps run out, a default OpenStep answers: result 1, no throw.
  if (opens_.empty()) return OpenStep{};
  OpenStep step = opens_.front();
  opens_.erase(opens_.begin());
  return step;
}

int Board::closeResult() const {
  std::lock_guard lock(mutex_);
  return closeResult_;
}

Reply Board::replyTo(const std::string& command) const {
  std::lock_guard lock(mutex_);
  auto it = replies_.find(command);
  if (it != replies_.end()) return it->second;
  // An unscripted command is echoed with a CR, and its result kReplyLength makes the caller return
  // the text's length.
  return Reply{command + "\r", Reply::kReplyLength};
}

void Board::waitWhileHeld(const std::string& command) {
  std::unique_lock lock(mutex_);
  // Only the held text blocks; other commands pass straight through, and so does everything when
  // no command is held.
  if (held_.empty() || held_ != command) return;
  ++waiting_;
  changed_.notify_all();
  // Waits until held_ no longer equals this command; waiting_ counts the blocked callers for
  // waitHeld.
  changed_.wait(lock, [&] { return held_ != command; });
  --waiting_;
}

}  // namespace fake_scale
