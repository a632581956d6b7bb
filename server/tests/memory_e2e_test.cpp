// The memory the staged Ombrix.exe holds (its resident size, read from
// /proc) under the largest requests a client may send: one request takes a
// few times its body at its peak, and after a burst of them the server
// gives the memory back to within 50 MB of its idle size.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

const std::string kNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";
constexpr std::size_t kBody = 4'000'000;  // within the 4 MiB a body may have
constexpr std::size_t kMB = 1u << 20;
// The most one request may take at its peak, in bodies (the body itself
// included). A 20000-item Read comes nearest: about 3.5 in the release build
// and 3.75 in the sanitizer build, which adds its shadow.
constexpr std::size_t kPeakPerBody = 4;

std::string envelope(const std::string& operation) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
         operation + "</soap:Body></soap:Envelope>";
}

// The pieces `pieceOf(0)`, `pieceOf(1)` ... joined, up to `room` bytes.
std::string filled(const std::function<std::string(std::size_t)>& pieceOf, std::size_t room) {
  std::string all;
  for (std::size_t i = 0; all.size() + 64 < room; ++i) all += pieceOf(i);
  return all;
}

// The large requests of the test: each about kBody bytes.
struct Large {
  const char* name;
  std::string body;
};

std::vector<Large> largeRequests() {
  std::string handle(150, 'h');
  std::string items;
  for (int i = 0; i < 20000; ++i) items += "<Items ItemName=\"Dev.Item" + std::to_string(i) + "\" ClientItemHandle=\"" + handle + "\"/>";
  return {
      {"Read of 20000 items", envelope("<Read xmlns=\"" + kNs + "\"><ItemList>" + items + "</ItemList></Read>")},
      {"GetStatus with many attributes",
       envelope("<GetStatus xmlns=\"" + kNs + "\"" +
                filled([](std::size_t i) { return " a" + std::to_string(i) + "=\"\""; }, kBody - 300) + "/>")},
      {"blanks", envelope("<GetStatus xmlns=\"" + kNs + "\">" + std::string(kBody - 300, ' ') + "</GetStatus>")},
      {"namespace names",
       envelope("<Read xmlns=\"" + kNs + "\">" +
                filled([](std::size_t i) { return "<h xmlns=\"urn:pelda:" + std::to_string(i) + "\"/>"; }, kBody - 400) +
                "<ItemList><Items ItemName=\"Dev.Temp\"/></ItemList></Read>")},
  };
}

class ServerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.writeConfig("devcfg.xml", devcfg({}, port_));
    // The sanitizer build's quarantine would hold every freed block; the
    // test measures what the server itself holds.
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string saved = options ? options : "";
    ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    bool started = install_.start(server_, kProgram);
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_TRUE(started);
    ASSERT_TRUE(client_.waitUntilServing());
  }

  // A field of the server's /proc status in bytes ("VmRSS", "VmHWM").
  std::size_t status(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(server_.pid()) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
  }
  // Starts the peak resident size afresh.
  void resetPeak() const { std::ofstream("/proc/" + std::to_string(server_.pid()) + "/clear_refs") << "5"; }

  int post(const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    auto res = client.Post("/Kelvaring/PELDA", {{"SOAPAction", "\"\""}}, body, "text/xml");
    return res ? res->status : 0;
  }

  Installation install_;
  std::uint16_t port_ = testfix::reserved_port();
  testfix::ChildProcess server_;
  XmlDaClient client_{port_};
};

TEST_F(ServerMemory, LargeRequestsTakeAFewTimesTheirBodyAndGiveItBack) {
  std::vector<Large> requests = largeRequests();
  // Every worker once through a request of 1 MB, so the idle size includes
  // what each thread keeps for good.
  const std::string warming =
      "<GetStatus xmlns=\"" + kNs + "\">" + std::string(kMB, ' ') + "</GetStatus>";
  std::vector<std::future<int>> warm;
  for (int i = 0; i < 40; ++i) warm.push_back(std::async(std::launch::async, [&] { return post(envelope(warming)); }));
  for (auto& w : warm) EXPECT_NE(w.get(), 0);
  for (int i = 0; i < 20; ++i) client_.read({"Dev.Temp"});
  std::size_t idle = status("VmRSS");
  ASSERT_GT(idle, 0u);

  for (const Large& request : requests) {
    ASSERT_LE(request.body.size(), 4u * kMB) << request.name;
    ASSERT_GT(request.body.size(), 3u * kMB) << request.name;
    std::size_t before = status("VmRSS");
    resetPeak();
    EXPECT_NE(post(request.body), 0) << request.name;
    std::size_t peak = status("VmHWM");
    EXPECT_LE(peak - std::min(peak, before), kPeakPerBody * request.body.size()) << request.name << ": peak " << peak / kMB
                                                                      << " MB from " << before / kMB << " MB";
  }

  // Forty at once, each kind ten times.
  std::vector<std::future<int>> burst;
  for (int i = 0; i < 40; ++i)
    burst.push_back(std::async(std::launch::async, [&, i] { return post(requests[i % requests.size()].body); }));
  for (auto& b : burst) EXPECT_NE(b.get(), 0);
  std::size_t after = 0;
  EXPECT_TRUE(testfix::eventually(
      [&] {
        after = status("VmRSS");
        return after <= idle + 50 * kMB;
      },
      20000))
      << "idle " << idle / kMB << " MB, after the burst " << after / kMB << " MB";
}

}  // namespace
}  // namespace servertest
