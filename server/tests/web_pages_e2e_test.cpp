// The staged pages in headless Chromium, served by the staged Ombrix.exe
// itself (a separate process) with a simulated qTAV balance whose load moves
// (balance-sim on loopback TCP): the live weight of the balance on its
// connection test (with its model text, whose degree sign the balance sends
// in its 8-bit code page) and in the device list, and the message for a
// device the server does not have.
#include <regex>

#include "platform/machine.h"
#include "server/tests/headless_browser.h"
#include "server/tests/server_fixture.h"

namespace servertest {
namespace {

using webtest::HeadlessBrowser;

const std::string kModel = "QX 220 (5-40 \u00B0C)";

class PagesOfTheServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string chromium = HeadlessBrowser::findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    // The load moves between 100 and 125 kg for a second, then rests for one.
    // The model text has a degree sign, which the balance sends as 0xB0.
    ASSERT_TRUE(balance_.start("qtav", "tcp", "100", {"--vary", "25", "--period", "1", "--model", kModel}));
    port_ = install_.serve(server_, {balance_.device("Scale1")});
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(browser_.start(chromium)) << "chromium does not answer; see chromium-profile/chromium.log in "
                                      << plat::machine_dir();
  }

  void open(const std::string& page) {
    ASSERT_TRUE(browser_.open("http://127.0.0.1:" + std::to_string(port_) + "/Kelvaring/PELDA/" + page));
  }

  Installation install_;
  Simulator balance_;
  std::uint16_t port_ = 0;
  testfix::ChildProcess server_;
  HeadlessBrowser browser_;
};

// A weight with the balance's three decimals.
bool isWeight(const std::string& text) { return std::regex_match(text, std::regex("1[0-9]{2}\\.[0-9]{3}")); }

TEST_F(PagesOfTheServer, ConnTestShowsTheLiveWeightOfABalance) {
  open("ConnTest.html?Scale1");
  EXPECT_EQ(browser_.waitForText("connection", [](const std::string& t) { return t == "connected"; }), "connected");
  const std::string first = browser_.waitForText("weight", isWeight);
  ASSERT_TRUE(isWeight(first)) << first;
  EXPECT_EQ(browser_.text("unit"), "kg");
  EXPECT_EQ(browser_.text("error-code"), "none");
  EXPECT_EQ(browser_.waitForText("model", [](const std::string& t) { return t != "-"; }), kModel);
  EXPECT_EQ(browser_.text("serial"), "1234567890");
  // The load moves: the page follows it without a reload.
  const std::string later =
      browser_.waitForText("weight", [&](const std::string& t) { return isWeight(t) && t != first; });
  EXPECT_TRUE(isWeight(later) && later != first) << first << " then " << later;
}

TEST_F(PagesOfTheServer, ConnTestSaysWhenTheServerHasNoSuchDevice) {
  open("ConnTest.html?Nobody");
  const std::string unknown = browser_.waitForText("message", [](const std::string& t) { return !t.empty(); });
  EXPECT_NE(unknown.find("The OPC server has no device named \"Nobody\""), std::string::npos) << unknown;
  EXPECT_EQ(browser_.evaluate("document.getElementById('details').className"), "card hidden");
}

TEST_F(PagesOfTheServer, IndexListsTheBalanceWithItsLiveWeight) {
  open("");
  const std::string row =
      "[...document.querySelectorAll('#devices tbody tr')].map(r => [...r.cells]"
      ".map(c => c.textContent).join('|')).join('\\n')";
  const std::regex connected("Scale1\\|connected\\|(1[0-9]{2}\\.[0-9]{3}) kg\\|(stable|in motion)\\|none");
  std::smatch first;
  const std::string shown = browser_.waitFor(row, [&](const std::string& t) { return std::regex_match(t, connected); });
  ASSERT_TRUE(std::regex_match(shown, first, connected)) << shown;
  const std::string weight = first[1];
  const std::string moved = browser_.waitFor(row, [&](const std::string& t) {
    return std::regex_match(t, connected) && t.find("|" + weight + " kg|") == std::string::npos;
  });
  EXPECT_TRUE(std::regex_match(moved, connected) && moved.find("|" + weight + " kg|") == std::string::npos) << moved;
}

}  // namespace
}  // namespace servertest
