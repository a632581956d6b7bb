// A balance lost while clients keep asking, and back: the staged Ombrix.exe
// with one simulated balance (balance-sim), for each protocol over loopback
// TCP and over a pseudo-terminal, read by a client without pause or sampled
// by a subscription alone. The balance falls silent (its process stopped)
// and then is killed outright and started again on the same port; each
// time the device must read lost (Status.PowerFail "1", the weight bad) and
// then good again with its weight.
#include <map>

#include "opckit/xmlda/xsd.h"
#include "platform/clock.h"
#include "server/tests/server_fixture.h"

namespace servertest {
namespace {

constexpr char kWeight[] = "B.Weight.Net.Value";
constexpr char kPowerFail[] = "B.Status.PowerFail";
// Wide for a loaded machine running sanitizer builds; the server needs a few seconds.
constexpr std::uint64_t kChangeMs = 20000;

struct LossCase {
  const char* protocol;  // balance-sim's "qtav" or "tlq"
  const char* port;      // "tcp" or a pseudo-terminal's COM name
  bool subscription;     // sampled by a subscription alone, else read without pause
};

std::string caseName(const ::testing::TestParamInfo<LossCase>& info) {
  return std::string(info.param.protocol) + "_" + info.param.port + (info.param.subscription ? "_Subscribed" : "_Read");
}

class BalanceLoss : public ::testing::TestWithParam<LossCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(balance_.start(GetParam().protocol, GetParam().port, "4.5"));
    const std::uint16_t port = install_.serve(server_, {balance_.device("B")});
    ASSERT_NE(port, 0);
    client_ = XmlDaClient(port);
    if (GetParam().subscription) {
      handle_ = subscribe();
      ASSERT_FALSE(handle_.empty());
    }
  }

  // Subscribes the weight and PowerFail, sampled every 500 ms: the handle.
  std::string subscribe() const {
    const std::string request = "<Subscribe xmlns=\"" + xmldatest::kNs +
                                "\" ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"60000\">"
                                "<Options ReturnItemName=\"true\"/><ItemList RequestedSamplingRate=\"500\">"
                                "<Items ItemName=\"" +
                                std::string(kWeight) + "\"/><Items ItemName=\"" + kPowerFail +
                                "\"/></ItemList></Subscribe>";
    return xmldatest::attr(client_.call(request).response(), "ServerSubHandle");
  }

  // The latest weight and PowerFail the client has seen: a Read of both, or
  // the changes a polled refresh of the subscription brings.
  void observe() {
    if (!GetParam().subscription) {
      const std::vector<XmlDaClient::Value> values = client_.read({kWeight, kPowerFail});
      if (values.size() == 2) {
        seen_[kWeight] = values[0];
        seen_[kPowerFail] = values[1];
      }
      return;
    }
    const std::string refresh = "<SubscriptionPolledRefresh xmlns=\"" + xmldatest::kNs + "\" HoldTime=\"" +
                                xmlda::formatDateTime(std::chrono::system_clock::now()) +
                                "\" WaitTime=\"300\"><Options ReturnItemName=\"true\"/><ServerSubHandles>" +
                                handle_ + "</ServerSubHandles></SubscriptionPolledRefresh>";
    const xmldatest::Reply reply = client_.call(refresh);
    for (const auto* list : xmldatest::children(reply.response(), "RItemList"))
      for (const auto* item : xmldatest::children(list, "Items")) {
        const auto* value = xmldatest::child(item, "Value");
        seen_[xmldatest::attr(item, "ItemName")] = {value ? std::string(value->text) : "",
                                                     xmldatest::attr(xmldatest::child(item, "Quality"), "QualityField"),
                                                     xmldatest::attr(item, "ResultID"), ""};
      }
  }

  bool weightGood() const {
    auto found = seen_.find(kWeight);
    return found != seen_.end() && found->second.quality.empty() && found->second.resultId.empty() &&
           found->second.text == "4.5";
  }
  std::string powerFail() const {
    auto found = seen_.find(kPowerFail);
    return found == seen_.end() ? "" : found->second.text;
  }
  bool lost() const { return powerFail() == "1" && !weightGood(); }
  bool good() const { return powerFail() == "0" && weightGood(); }

  // Observes without pause until `state` holds; false after kChangeMs.
  template <class State>
  bool observeUntil(State state) {
    const std::uint64_t end = plat::monotonic_ms() + kChangeMs;
    do {
      observe();
      if (state()) return true;
    } while (plat::monotonic_ms() < end);
    return false;
  }

  Installation install_;
  Simulator balance_;
  testfix::ChildProcess server_;
  XmlDaClient client_{0};
  std::string handle_;
  std::map<std::string, XmlDaClient::Value> seen_;
};

TEST_P(BalanceLoss, ReadsLostWhileItIsGoneAndGoodWhenItIsBack) {
  ASSERT_TRUE(observeUntil([&] { return good(); })) << "weight " << seen_[kWeight].text;

  balance_.silence();
  EXPECT_TRUE(observeUntil([&] { return lost(); })) << "silent: PowerFail " << powerFail();
  balance_.resume();
  EXPECT_TRUE(observeUntil([&] { return good(); })) << "resumed: PowerFail " << powerFail();

  balance_.stop();
  EXPECT_TRUE(observeUntil([&] { return lost(); })) << "killed: PowerFail " << powerFail();
  ASSERT_TRUE(balance_.restart());
  EXPECT_TRUE(observeUntil([&] { return good(); })) << "restarted: PowerFail " << powerFail();
}

INSTANTIATE_TEST_SUITE_P(Staged, BalanceLoss,
                         ::testing::Values(LossCase{"qtav", "tcp", false}, LossCase{"qtav", "tcp", true},
                                           LossCase{"qtav", "COM3", false}, LossCase{"qtav", "COM3", true},
                                           LossCase{"tlq", "tcp", false}, LossCase{"tlq", "tcp", true},
                                           LossCase{"tlq", "COM4", false}, LossCase{"tlq", "COM4", true}),
                         caseName);

}  // namespace
}  // namespace servertest
