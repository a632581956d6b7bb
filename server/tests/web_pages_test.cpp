// The shipped pages in headless Chromium, served with the OPC XML-DA service
// by web-test-server (a separate process with three fake balances): what a
// user sees of each device, that the weight is live, and the messages for an
// unknown device and a server that stops answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "server/tests/headless_browser.h"

namespace {

using webtest::HeadlessBrowser;

// Limit on how long start() waits for the server's first line; readLine gives up at this deadline
// even with a partial line.
constexpr std::uint64_t kStartTimeoutMs = 20000;

// web-test-server running as a child process.
class TestServer {
 public:
  // Stopping here keeps a failed test from leaving web-test-server running.
  ~TestServer() { stop(); }

  // Starts it on the staged pages; the base URL of the pages, "" on failure.
  std::string start() {
    // The pipe carries only the child's stdout, from which the parent reads the "listening on"
    // line.
    int out[2];
    if (pipe(out) != 0) return "";
    pid_ = fork();
    // In the child: stdout becomes the pipe's write end, both original ends are closed, and
    // _exit(127) ends the child if execl fails, so it never returns into the test code.
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(WEB_TEST_SERVER_EXE, WEB_TEST_SERVER_EXE, "--web", PELDA_STAGE_DIR "/Web", nullptr);
      _exit(127);
    }
    // The parent must close its write end, or readLine would never see end of file when the child
    // exits without printing.
    close(out[1]);
    std::string line = readLine(out[0]);
    close(out[0]);
    const std::string prefix = "listening on ";
    // rfind(prefix, 0) == 0 is a prefix test; "listening on X" yields X as the base URL, and any
    // other line, including an empty one, yields "".
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : "";
  }

  // pid_ <= 0 covers a server never started and a failed fork; resetting pid_ to -1 lets the
  // destructor run harmlessly after a test has already called stop().
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  // Reads one byte at a time so nothing past the newline is consumed; the 100 ms poll keeps the
  // deadline checked while the child is silent, and end of file or a read error returns what was
  // read so far, without the newline.
  static std::string readLine(int fd) {
    std::string line;
    const std::uint64_t deadline = plat::monotonic_ms() + kStartTimeoutMs;
    char c = 0;
    while (plat::monotonic_ms() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      if (read(fd, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
};

class WebPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string chromium = HeadlessBrowser::findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    base = server.start();
    ASSERT_FALSE(base.empty()) << "web-test-server did not start";
    ASSERT_TRUE(browser.start(chromium)) << "chromium does not answer; see chromium-profile/chromium.log in "
                                      << plat::machine_dir();
  }

  // Opens a page below the receiver path.
  void open(const std::string& page) { ASSERT_TRUE(browser.open(base + "/" + page)); }

  TestServer server;
  HeadlessBrowser browser;
  std::string base;
};

// Exactly three decimals: "0.125" matches, but "12.50", the weight Balance2 shows, does not.
bool isMilligramWeight(const std::string& text) { return std::regex_match(text, std::regex("[0-9]+\\.[0-9]{3}")); }

TEST_F(WebPagesTest, ConnTestShowsTheLiveWeightOfADevice) {
  open("ConnTest.html?Balance1");
  EXPECT_EQ(browser.waitForText("connection", [](const std::string& t) { return t == "connected"; }), "connected");
  std::string first = browser.waitForText("weight", isMilligramWeight);
  ASSERT_TRUE(isMilligramWeight(first)) << first;
  EXPECT_EQ(browser.text("unit"), "g");
  EXPECT_EQ(browser.text("error-code"), "none");
  EXPECT_EQ(browser.waitForText("model", [](const std::string& t) { return t != "-"; }), "Lab balance 220");
  EXPECT_EQ(browser.text("serial"), "0123456789");
  // The balance's load moves: the page follows it without a reload.
  std::string later =
      browser.waitForText("weight", [&](const std::string& t) { return isMilligramWeight(t) && t != first; });
  EXPECT_NE(later, first);
  EXPECT_TRUE(isMilligramWeight(later)) << later;
  // Waiting first for "stable" and then for "in motion" requires the page to follow the fake
  // balance's stability as it changes, without a reload.
  std::string stability = browser.waitForText("stability", [](const std::string& t) { return t == "stable"; });
  EXPECT_EQ(stability, "stable");
  EXPECT_EQ(browser.waitForText("stability", [](const std::string& t) { return t == "in motion"; }), "in motion");
}

TEST_F(WebPagesTest, ConnTestShowsErrorsUnknownDevicesAndAServerThatStopsAnswering) {
  open("ConnTest.html?Balance2");
  // Balance2 stays connected and shows a weight while reporting error 5; its weight has two
  // decimals and a kg unit, unlike Balance1.
  EXPECT_EQ(browser.waitForText("error-text", [](const std::string& t) { return t != "-"; }), "Balance error 5");
  EXPECT_EQ(browser.text("error-code"), "5");
  EXPECT_EQ(browser.text("weight"), "12.50");
  EXPECT_EQ(browser.text("unit"), "kg");
  EXPECT_EQ(browser.text("stability"), "stable");

  open("ConnTest.html?Balance3");
  EXPECT_EQ(browser.waitForText("connection", [](const std::string& t) { return t == "not connected"; }),
            "not connected");
  // A balance that is not connected shows "-" instead of a weight.
  EXPECT_EQ(browser.text("weight"), "-");

  open("ConnTest.html?Nobody");
  std::string unknown = browser.waitForText("message", [](const std::string& t) { return !t.empty(); });
  EXPECT_NE(unknown.find("The OPC server has no device named \"Nobody\""), std::string::npos) << unknown;
  EXPECT_EQ(browser.evaluate("document.getElementById('details').className"), "card hidden");

  open("ConnTest.html?Balance1");
  ASSERT_EQ(browser.waitForText("connection", [](const std::string& t) { return t == "connected"; }), "connected");
  // The page was already connected, so the message below must appear from the page noticing that
  // requests stop being answered, without a reload.
  server.stop();
  std::string gone = browser.waitForText("message", [](const std::string& t) { return !t.empty(); });
  EXPECT_NE(gone.find("does not answer"), std::string::npos) << gone;
}

TEST_F(WebPagesTest, IndexListsTheDevicesWithTheirLiveWeights) {
  open("");
  const std::string rows =
      "[...document.querySelectorAll('#devices tbody tr')].map(r => [...r.cells].map(c => c.textContent)"
      ".join('|')).join('\\n')";
  // Balance3's row is the last in the table, so waiting for it makes sure all three rows are
  // present before the anchored regex is applied.
  std::string table =
      browser.waitFor(rows, [](const std::string& t) { return t.find("Balance3|not connected") != t.npos; });
  std::smatch first;
  // The rows are joined with '\n', and ^ and $ pin the whole table; the first group captures
  // Balance1's weight with its unit, such as "0.125 g".
  ASSERT_TRUE(std::regex_search(
      table, first,
      std::regex("^Balance1\\|connected\\|([0-9]+\\.[0-9]{3} g)\\|(stable|in motion)\\|none\n"
                 "Balance2\\|connected\\|12\\.50 kg\\|stable\\|5: Balance error 5\n"
                 "Balance3\\|not connected\\|-\\|-\\|-$")))
      << table;
  std::string weight = first[1];
  // Because the captured weight includes " g", searching for it between bars can match only
  // Balance1's weight cell.
  std::string moved = browser.waitFor(rows, [&](const std::string& t) {
    return t.rfind("Balance1|connected|", 0) == 0 && t.find("|" + weight + "|") == t.npos;
  });
  EXPECT_EQ(moved.find("|" + weight + "|"), std::string::npos) << moved;
  // The link from the list to the connection test uses the absolute receiver path and the device
  // name as its query.
  EXPECT_EQ(browser.evaluate("document.querySelector('#devices a').getAttribute('href')"),
            "/Kelvaring/PELDA/ConnTest.html?Balance1");
}

}  // namespace
