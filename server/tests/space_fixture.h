#pragma once
// Shared set-up of the address-space and tag tests: a stub command gateway
// that stands for the application's request path (it records the commands
// tags send, answers as the test says and serves the request queue on its
// own thread as the I/O thread does), item configurations, a kit entry with
// its in-process client, and helpers for replies with a status tail.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "opckit/da/client.h"
#include "opckit/da/cmn_thread.h"
#include "opckit/da/entry.h"
#include "server/command_gateway.h"
#include "server/node.h"
#include "server/tag.h"
#include "server/tests/config_fixture.h"

// Shows kit texts as text in test failures.
inline void PrintTo(const SOCmnString& text, std::ostream* out) { *out << '"' << text.str() << '"'; }

namespace spacetest {

// One command a tag asked the gateway to send.
struct Sent {
  SOCmnString device;
  SOCmnString command;
  SOCmnPointer<Tag> tag;
};

class StubGateway final : public CommandGateway {
 public:
  StubGateway() : event_(thread_.createEvent()) {
    CommandGateway::set(this);
    thread_.start([this] { serveQueue(); });
  }
  ~StubGateway() {
    thread_.stop();
    CommandGateway::set(nullptr);
  }

  std::atomic<bool> connected{true};
  std::atomic<bool> cmdActive{false};
  SOCmnList<SODaSRequest> queue;
  // When set, a taken command's result is handled before the unit answers.
  std::function<void(Tag&)> resultBeforeAnswer;

  // The answers of the next sendCommand calls, then S_OK.
  void answerNext(std::initializer_list<HRESULT> answers) {
    std::lock_guard lock(mutex_);
    answers_.insert(answers_.end(), answers);
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits (bounded) until `count` commands were sent.
  bool waitSent(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
  }
  // Offers the waiting requests again, as a result of the unit does.
  void offerAgain() { getRequestEvent()->set(); }

  HRESULT sendCommand(const SOCmnString& deviceName, const SOCmnString& command, Tag* tag) override {
    HRESULT answer = S_OK;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back({deviceName, command, SOCmnPointer<Tag>::share(tag)});
      changed_.notify_all();
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
    }
    if (answer == S_OK && resultBeforeAnswer) resultBeforeAnswer(*tag);
    return answer;
  }
  bool isConnected(const SOCmnString&) override { return connected; }
  bool isCmdActive(const SOCmnString&) override { return cmdActive; }
  void setCmdActive(const SOCmnString&, int value) override { cmdActive = value != 0; }
  SOCmnList<SODaSRequest>* getRequestQueue() override { return &queue; }
  plat::Event* getRequestEvent() override { return thread_.getEvent(event_); }

 private:
  // Hands each request that is neither completed nor pending to its tag and
  // drops the completed ones, at every wake-up.
  void serveQueue() {
    while (thread_.waitForEvents() != SOCmnThread::kStopEventIndex) {
      for (const SOCmnPointer<SODaSRequest>& request : queue.snapshot()) {
        if (!request->isCompleted() && !request->isPending()) request->getItemTag()->handleRequest(request.get());
      }
      for (const SOCmnPointer<SODaSRequest>& request : queue.snapshot()) {
        if (request->isCompleted()) queue.removeObject(request);
      }
    }
  }

  SOCmnThread thread_;
  int event_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<HRESULT> answers_;
  std::vector<Sent> sent_;
};

inline SOCmnPointer<ItemConfig> itemConfig(const char* id, const char* datatype = "string",
                                           const char* command = "") {
  const char* attributes[] = {"id", id, "datatype", datatype, "scalecommand", command, nullptr};
  return SOCmnNew<ItemConfig>(attributes);
}

// A status tail: the given bytes (1 ... 11), every other byte 00.
inline std::string tail(std::initializer_list<std::pair<int, unsigned>> bytes = {}) {
  std::string text(22, '0');
  for (const auto& [n, value] : bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    text[2 * (n - 1)] = kDigits[(value >> 4) & 0xF];
    text[2 * (n - 1) + 1] = kDigits[value & 0xF];
  }
  return text;
}

// A weight reply of the status form.
inline std::string ws(const std::string& state, const std::string& value, const std::string& unit,
                      const std::string& statusTail) {
  return "WS;" + state + ";" + value + ";" + unit + ";" + statusTail;
}

// The address space of one device "B1" in a kit entry, with the stub
// gateway, the trace capture of the configuration tests and a client.
class SpaceTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    device = SOCmnNew<CNode>(SOCmnString("B1"));
    entry.getNameSpaceRoot()->addBranch(device);
  }
  void TearDown() override {
    client.release();
    entry.terminate();
    ConfigTest::TearDown();
  }

  // Places one item of B1 (class by its id).
  SOCmnPointer<Tag> place(const char* id, const char* datatype = "string", const char* command = "") {
    return CNode::addKelvaringTag(device, "B1", *itemConfig(id, datatype, command), tags);
  }

  // What the result handler does with a reply of the tag's command that
  // carries no error.
  static void deliver(Tag& tag, const std::string& reply) {
    SOCmnString value;
    WORD quality = tag.valueFromResponse(SOCmnString(reply), static_cast<int>(reply.size()) + 1, value);
    tag.notifyEvent(value);
    tag.setQuality(quality);
    tag.completeTagRequest(S_OK);
  }

  StubGateway gateway;
  SODaSEntry entry;
  SODaSClient client{entry};
  SOCmnPointer<CNode> device;
  SOCmnList<Tag> tags;
};

}  // namespace spacetest
