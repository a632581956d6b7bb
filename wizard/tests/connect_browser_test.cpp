// Connect on the devices page for real: the staged server started by the
// page, a simulated qTAV balance on loopback TCP, and the address handed to
// the browser opened in headless Chromium, which shows the device's live
// weight. Skipped only when chromium is not installed.
#include <gtest/gtest.h>
#include <wx/frame.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "server/tests/headless_browser.h"
#include "sim/qtav_sim.h"
#include "wizard/app.h"
#include "wizard/app_paths.h"
#include "wizard/device_types.h"
#include "wizard/devices_panel.h"
#include "wizard/opc_handler.h"
#include "wizard/tests/gui_support.h"
#include "wizard/tests/staged_installation.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::kServerWaitMs;
using wiztest::PumpUntil;

class ConnectBrowserTest : public ::testing::Test {
 protected:
  // Skips before anything else is prepared. The device types are replaced by two known entries so
  // the page accepts qTAV; TearDown restores the saved list.
  void SetUp() override {
    chromium = webtest::HeadlessBrowser::findChromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    ASSERT_TRUE(staged.IsReady());
    savedTypes = g_deviceTypes;
    g_deviceTypes = {{"qTAV", "Qtavlink.dll"}, {"TLQ", "Tlqlink.dll"}};
  }
  // The frame goes first and events are pumped so its deferred deletion completes. The test then
  // waits for any child command to end before stopping a server left running.
  void TearDown() override {
    if (frame) frame->Destroy();
    wiztest::PumpEvents();
    g_deviceTypes = savedTypes;
    PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs);
    if (g_opcHandler->GetRunState() == kServerRunning) {
      EXPECT_TRUE(g_opcHandler->StopServer(kServerWaitMs)) << "left running";
    }
  }

  // The text of the element `id` once `done` holds for it (checked every
  // 100 ms); the last text when it never does.
  std::string WaitForText(const std::string& id, const std::function<bool(const std::string&)>& done) {
    std::string text;
    const std::uint64_t deadline = plat::monotonic_ms() + kServerWaitMs;
    while (plat::monotonic_ms() < deadline) {
      // A failed evaluation counts as empty text, so polling simply goes on until the deadline.
      text = browser.evaluate("document.getElementById('" + id + "').textContent").value_or("");
      if (done(text)) break;
      plat::sleep_ms(100);
    }
    return text;
  }
  // Passes when the text starts with a number exactly equal to `weight`: "12.5 kg" passes for
  // 12.5, while "" or "kg" fail because nothing is parsed.
  static std::function<bool(const std::string&)> WeightOf(double weight) {
    return [weight](const std::string& text) {
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      return !text.empty() && end != text.c_str() && value == weight;
    };
  }

  std::string chromium;
  wiztest::StagedInstallation staged;
  DeviceTypeArray savedTypes;
  wxFrame* frame = nullptr;
  webtest::HeadlessBrowser browser;
};

TEST_F(ConnectBrowserTest, TheTestPageShowsTheLiveWeightOfTheDevice) {
  sim::QtavSim balance;
  ASSERT_TRUE(balance.start_tcp());
  balance.set_load(12.5);
  DeviceConfig& model = wxGetApp().GetDeviceConfig();
  ASSERT_TRUE(model.Load(GetDevCfgPath()));
  DeviceInfo device{"Lab balance 1", "qTAV", "TCP IP", wxString::Format("/ip 127.0.0.1 /pt %u", balance.tcp_port()),
                    "", "true"};
  ASSERT_NE(model.AddDevice(device), nullptr);
  ASSERT_TRUE(model.Save(false));
  // The registration runs as a child command. Waiting for it to end and checking that the server
  // is stopped means any later start can only come from Connect.
  g_opcHandler->RegisterAsOutproc();
  ASSERT_TRUE(PumpUntil([] { return !g_opcHandler->IsChildRunning(); }, kServerWaitMs));
  ASSERT_EQ(g_opcHandler->GetRunState(), kServerStopped);

  frame = new wxFrame(nullptr, wxID_ANY, "Devices", wxDefaultPosition, wxSize(640, 300));
  auto* panel = new DevicesPanel(frame);
  frame->Show();
  // Connect acts on the selected device, here the one just added.
  panel->GetList()->Select(0);
  wiztest::LaunchRecorder launches;
  wiztest::PromptRecorder prompts;
  wxCommandEvent press(wxEVT_BUTTON, ID_DEVICES_CONNECT);
  panel->GetEventHandler()->ProcessEvent(press);
  EXPECT_TRUE(prompts.calls.empty());
  EXPECT_EQ(g_opcHandler->GetRunState(), kServerRunning) << "started by Connect";
  // Exactly one browser launch is expected, and its last argument is taken as the address.
  ASSERT_EQ(launches.starts.size(), 1u);
  const std::string url(launches.starts[0].back().utf8_str());
  const std::string origin = "http://127.0.0.1:" + std::to_string(staged.HttpPort()) + "/";
  // An rfind starting at 0 is a prefix test: the address must begin at the staged HTTP port's
  // origin.
  EXPECT_EQ(url.rfind(origin, 0), 0u) << url;
  // The device name appears with its blanks percent-encoded as %20.
  EXPECT_NE(url.find("/ConnTest.html?Lab%20balance%201"), std::string::npos) << url;

  const std::string profile = plat::join_path(plat::machine_dir(), "chromium-profile");
  ASSERT_TRUE(plat::make_dirs(profile, 0700));
  ASSERT_TRUE(browser.start(chromium, profile)) << "chromium does not answer; see " << profile << "/chromium.log";
  ASSERT_TRUE(browser.open(url));
  EXPECT_EQ(WaitForText("connection", [](const std::string& t) { return t == "connected"; }), "connected");
  // WaitForText returns the last text even on timeout, so the predicate is applied once more to
  // turn that text into pass or fail.
  EXPECT_TRUE(WeightOf(12.5)(WaitForText("weight", WeightOf(12.5))));
  balance.set_load(37.25);
  EXPECT_TRUE(WeightOf(37.25)(WaitForText("weight", WeightOf(37.25)))) << "the page follows the balance";
}

}  // namespace
