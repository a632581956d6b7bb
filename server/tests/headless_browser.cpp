/*
 * Drives a headless Chromium child over two pipes with the DevTools protocol. start forks the
 * browser with the pipes on its descriptors 3 and 4, open creates a tab and attaches a flattened
 * session, and evaluate sends page commands tagged with that session. Every command is a NUL-ended
 * JSON message with a fresh id, and its reply is found by reading messages until one starts with
 * that id, skipping events. jsonString does the small JSON string extraction these replies need.
 */
#include "server/tests/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock.h"
#include "platform/utf8.h"

namespace webtest {
namespace {

// Shared by every command's whole wait for its reply; kCloseTimeoutMs bounds how long stop waits
// for a clean exit before killing.
constexpr std::uint64_t kCommandTimeoutMs = 30000;
constexpr std::uint64_t kCloseTimeoutMs = 5000;

// Chromium's flags for a quiet, self-contained headless run.
const char* const kFlags[] = {
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--remote-debugging-pipe", "--window-size=1000,700",
};

std::string jsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Needs exactly four hex digits at `at`; none when fewer than four remain or strtoul stops early,
// for example at "12G4".
std::optional<std::uint32_t> hex4(const std::string& json, std::size_t at) {
  if (at + 4 > json.size()) return std::nullopt;
  char* end = nullptr;
  std::string digits = json.substr(at, 4);
  unsigned long value = std::strtoul(digits.c_str(), &end, 16);
  if (end != digits.c_str() + 4) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Matches the key only in the compact form "key":"value" with nothing between the colon and the
// quote; the first match anywhere in the text wins. Returns none when the closing quote is missing
// or an escape is cut off.
std::optional<std::string> jsonString(const std::string& json, const std::string& key) {
  std::size_t at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return std::nullopt;
  std::string out;
  // Starts just past the value's opening quote: the key's length plus its two quotes, the colon
  // and that quote, which is 4.
  for (std::size_t i = at + key.size() + 4; i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= json.size()) return std::nullopt;
    switch (json[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        std::optional<std::uint32_t> code = hex4(json, i + 1);
        if (!code) return std::nullopt;
        i += 4;
        if (*code >= 0xD800 && *code < 0xDC00 && json.compare(i + 1, 2, "\\u") == 0) {
          std::optional<std::uint32_t> low = hex4(json, i + 3);
          if (!low) return std::nullopt;
          *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
        plat::append_utf8(out, *code);
        break;
      }
      default: out += json[i];  // '"', '\\' and '/'
    }
  }
  return std::nullopt;
}

HeadlessBrowser::~HeadlessBrowser() { stop(); }

// Falls back to /usr/bin:/bin when PATH is unset; an empty entry, as in "a::b", is skipped rather
// than searched.
std::string HeadlessBrowser::findChromium() {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/chromium";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool HeadlessBrowser::start(const std::string& program, const std::string& profileDir) {
  signal(SIGPIPE, SIG_IGN);  // a browser that died fails the write instead
  int commands[2], replies[2];
  // O_CLOEXEC keeps these ends from surviving execv; the two the browser needs are duplicated onto
  // 3 and 4, and dup2 leaves those without the flag.
  if (pipe2(commands, O_CLOEXEC) != 0) return false;
  if (pipe2(replies, O_CLOEXEC) != 0) {
    close(commands[0]);
    close(commands[1]);
    return false;
  }
  std::string profile = "--user-data-dir=" + profileDir;
  std::vector<const char*> argv{program.c_str()};
  for (const char* flag : kFlags) argv.push_back(flag);
  argv.push_back(profile.c_str());
  argv.push_back("about:blank");
  argv.push_back(nullptr);
  std::string log = profileDir + "/chromium.log";

  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);  // its own group: the browser's helper processes end with it
    // The log file takes the browser's stdout and stderr.
    int quiet = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(quiet, STDOUT_FILENO);
    dup2(quiet, STDERR_FILENO);
    // Lifted above 4 first, so that neither lands on the other's place.
    int in = fcntl(commands[0], F_DUPFD, 10);
    int out = fcntl(replies[1], F_DUPFD, 10);
    dup2(in, 3);
    dup2(out, 4);
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    // Reached only when execv fails; _exit ends the forked copy without running the parent's exit
    // handlers.
    _exit(127);
  }
  // With the browser's ends closed here, reading fromBrowser_ sees end of file once the browser
  // exits.
  close(commands[0]);
  close(replies[1]);
  toBrowser_ = commands[1];
  fromBrowser_ = replies[0];
  // The ends are stored before this check, so a failed fork still leaves them for stop() to close.
  if (pid_ < 0) return false;
  // Set on both sides of the fork, so the group exists before the parent may signal it with
  // kill(-pid_).
  setpgid(pid_, pid_);
  // An answer to Browser.getVersion within the command timeout counts as the browser being up.
  return command("Browser.getVersion", "{}", false).has_value();
}

bool HeadlessBrowser::open(const std::string& url) {
  // The previous tab is closed first, and the result of that close is ignored.
  if (!target_.empty()) command("Target.closeTarget", "{\"targetId\":" + jsonQuoted(target_) + "}", false);
  // Cleared before the new tab is created, so any failure below leaves no session and page
  // commands return none.
  target_.clear();
  session_.clear();
  std::optional<std::string> created = command("Target.createTarget", "{\"url\":" + jsonQuoted(url) + "}", false);
  std::optional<std::string> target = created ? jsonString(*created, "targetId") : std::nullopt;
  if (!target) return false;
  std::optional<std::string> attached =
      command("Target.attachToTarget", "{\"targetId\":" + jsonQuoted(*target) + ",\"flatten\":true}", false);
  std::optional<std::string> session = attached ? jsonString(*attached, "sessionId") : std::nullopt;
  if (!session) return false;
  target_ = *target;
  session_ = *session;
  return true;
}

std::optional<std::string> HeadlessBrowser::evaluate(const std::string& expression) {
  std::optional<std::string> reply =
      command("Runtime.evaluate", "{\"expression\":" + jsonQuoted(expression) + ",\"returnByValue\":true}", true);
  // A reply containing exceptionDetails, or with no "type":"string" in it, gives none; otherwise
  // the first "value" string is returned.
  if (!reply || reply->find("\"exceptionDetails\"") != std::string::npos ||
      reply->find("\"type\":\"string\"") == std::string::npos)
    return std::nullopt;
  return jsonString(*reply, "value");
}

std::optional<std::string> HeadlessBrowser::command(const std::string& method, const std::string& params,
                                                    bool toPage) {
  // Page commands need an attached session.
  if (toBrowser_ < 0 || (toPage && session_.empty())) return std::nullopt;
  int id = nextId_++;
  std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuoted(method) +
                        ",\"params\":" + params + (toPage ? ",\"sessionId\":" + jsonQuoted(session_) : "") + "}";
  message += '\0';
  // Loops because a pipe write may take only part of the message; with SIGPIPE ignored, a write to
  // a dead browser returns an error and the command gives none.
  for (std::size_t sent = 0; sent < message.size();) {
    ssize_t n = write(toBrowser_, message.data() + sent, message.size() - sent);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  // Replies begin with their id; events, which have none, are skipped.
  const std::string replyStart = "{\"id\":" + std::to_string(id) + ",";
  // One deadline covers the whole wait, so a stream of events cannot extend it.
  const std::uint64_t deadline = plat::monotonic_ms() + kCommandTimeoutMs;
  while (std::optional<std::string> received = readMessage(deadline)) {
    // rfind at 0 is a prefix test; for id 7 the comma in the prefix keeps {"id":70, from matching.
    if (received->rfind(replyStart, 0) == 0) return received;
  }
  return std::nullopt;
}

// Messages already buffered in received_ are returned first; bytes after a NUL stay buffered for
// the next call. Returns none on timeout, on a poll error or at end of file.
std::optional<std::string> HeadlessBrowser::readMessage(std::uint64_t deadlineMs) {
  while (true) {
    std::size_t end = received_.find('\0');
    if (end != std::string::npos) {
      std::string message = received_.substr(0, end);
      received_.erase(0, end + 1);
      return message;
    }
    std::uint64_t now = plat::monotonic_ms();
    if (now >= deadlineMs) return std::nullopt;
    pollfd ready{fromBrowser_, POLLIN, 0};
    // poll waits only for the time left, so repeated reads stay within the one deadline.
    if (poll(&ready, 1, static_cast<int>(deadlineMs - now)) <= 0) return std::nullopt;
    char buffer[65536];
    ssize_t n = read(fromBrowser_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    received_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Called by the destructor; afterwards pid_ and both descriptors are -1, so a second call does
// nothing.
void HeadlessBrowser::stop() {
  if (pid_ > 0) {
    command("Browser.close", "{}", false);
    int status = 0;
    const std::uint64_t deadline = plat::monotonic_ms() + kCloseTimeoutMs;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && plat::monotonic_ms() < deadline) plat::sleep_ms(20);
    if (ended == 0) {
      kill(-pid_, SIGKILL);  // the browser's whole group
      // Reaps the killed browser so no zombie is left.
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (toBrowser_ >= 0) close(toBrowser_);
  if (fromBrowser_ >= 0) close(fromBrowser_);
  toBrowser_ = fromBrowser_ = -1;
}

}  // namespace webtest
