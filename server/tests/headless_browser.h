#pragma once
// Headless Chromium for the page tests, driven through the DevTools protocol
// over a pipe (--remote-debugging-pipe: the browser reads commands on its
// descriptor 3 and writes replies and events on its descriptor 4, each
// message a JSON text ended by a NUL byte). Every wait is bounded.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace webtest {

class HeadlessBrowser {
 public:
  HeadlessBrowser() = default;
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;
  ~HeadlessBrowser();  // closes the browser and every process it started

  // The path of the "chromium" program on PATH; "" when it is not installed.
  static std::string findChromium();

  // Starts `program` headless with a fresh profile in `profileDir` (which
  // must exist) and talks to it; false when it does not answer.
  bool start(const std::string& program, const std::string& profileDir);
  // The same with a fresh profile "chromium-profile" in the stand-in
  // machine's folder (its log "chromium.log" there).
  bool start(const std::string& program);
  // Opens `url` in a new tab (closing the one opened before) and attaches to it.
  bool open(const std::string& url);
  // Evaluates a JavaScript expression whose value is a string in the page
  // opened last; none when it fails or yields no string.
  std::optional<std::string> evaluate(const std::string& expression);
  // Evaluates `expression` every 100 ms until `done` holds for its value or
  // `timeoutMs` has passed: the last value ("" when the page never gave one).
  // The default gives a page that refreshes twice a second ample time on a
  // loaded machine.
  std::string waitFor(const std::string& expression, const std::function<bool(const std::string&)>& done,
                      std::uint64_t timeoutMs = 60000);
  // The same for the text of the element with the id `id`.
  std::string waitForText(const std::string& id, const std::function<bool(const std::string&)>& done,
                          std::uint64_t timeoutMs = 60000);
  // The text of the element with the id `id` now ("<none>" when there is none).
  std::string text(const std::string& id);

 private:
  // Sends one command (to the page when `toPage`) and returns its reply.
  std::optional<std::string> command(const std::string& method, const std::string& params, bool toPage);
  std::optional<std::string> readMessage(std::uint64_t deadlineMs);
  void stop();

  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  int nextId_ = 1;
  std::string received_;
  std::string target_;   // the tab opened last
  std::string session_;  // and the session attached to it
};

// The string value of the first `"key":"..."` in a JSON text, unescaped;
// none when there is none.
std::optional<std::string> jsonString(const std::string& json, const std::string& key);

}  // namespace webtest
