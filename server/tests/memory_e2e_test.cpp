// The memory the staged Ombrix.exe holds (its resident size, read from
// /proc) under the largest requests a client may send: one request takes a
// few times its body at its peak, and after a burst of them the server
// gives the memory back to within 50 MB of its idle size.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "server/tests/server_fixture.h"
#include "testsupport/eventually.h"

namespace servertest {
namespace {

const std::string kNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";
constexpr std::size_t kBody = 4'000'000;  // within the 4 MiB a body may have
constexpr std::size_t kMB = 1u << 20;
// The most one request may take at its peak, in bodies (the body itself
// included), whatever the shape of its items.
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

// The large requests of the test.
struct Large {
  const char* name;
  std::string body;
};

// `count` copies of `item(i)` for i = 0, 1, ...
std::string repeated(int count, const std::function<std::string(int)>& item) {
  std::string all;
  for (int i = 0; i < count; ++i) all += item(i);
  return all;
}

std::string readOf(const std::string& items) {
  return envelope("<Read xmlns=\"" + kNs + "\"><Options ReturnItemName=\"true\" ReturnItemTime=\"true\"/>"
                  "<ItemList MaxAge=\"3600000\">" + items + "</ItemList></Read>");
}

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

// One request of each operation that names items, with 20000 names of one
// character, short names and long ones: the shapes whose replies or item
// records are largest beside their bodies. "Scale1.Weight.Net.Value" is an
// item of the server, the other names are not.
std::vector<Large> itemShapes() {
  const std::string known = "Scale1.Weight.Net.Value", longName(120, 'n');
  auto named = [](const std::string& element, const std::string& name) {
    return "<" + element + " ItemName=\"" + name + "\"/>";
  };
  auto longItem = [&](int i) { return "Dev.Item" + std::to_string(i) + longName; };
  auto writeItem = [](const std::string& name) {
    return "<Items ItemName=\"" + name + "\"><Value xsi:type=\"xsd:double\">1</Value></Items>";
  };
  auto write = [](const std::string& items) {
    return envelope("<Write xmlns=\"" + kNs + "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" ReturnValuesOnReply=\"true\">"
                    "<Options ReturnItemName=\"true\" ReturnItemTime=\"true\"/><ItemList>" + items + "</ItemList></Write>");
  };
  auto subscribe = [](const std::string& items) {
    return envelope("<Subscribe xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"true\">"
                    "<Options ReturnItemName=\"true\" ReturnItemTime=\"true\"/><ItemList>" + items + "</ItemList></Subscribe>");
  };
  auto properties = [](const std::string& ids) {
    return envelope("<GetProperties xmlns=\"" + kNs + "\" ReturnAllProperties=\"true\" ReturnPropertyValues=\"true\">" +
                    ids + "</GetProperties>");
  };
  auto browse = [](const std::string& names) {
    return envelope("<Browse xmlns=\"" + kNs + "\" ItemName=\"Scale1.Weight.Net\" ReturnPropertyValues=\"true\">" +
                    names + "</Browse>");
  };
  return {
      {"Read, items without names", readOf(repeated(20000, [](int) { return std::string("<Items/>"); }))},
      {"Read, one-character names", readOf(repeated(20000, [&](int) { return named("Items", "A"); }))},
      {"Write, items without names", write(repeated(20000, [](int) { return std::string("<Items/>"); }))},
      {"Write, one-character names without values", write(repeated(20000, [&](int) { return named("Items", "A"); }))},
      {"Write, one-character names", write(repeated(20000, [&](int) { return writeItem("A"); }))},
      {"Subscribe, items without names", subscribe(repeated(20000, [](int) { return std::string("<Items/>"); }))},
      {"Subscribe, one-character names", subscribe(repeated(20000, [&](int) { return named("Items", "A"); }))},
      {"GetProperties, one-character names", properties(repeated(20000, [&](int) { return named("ItemIDs", "A"); }))},
      {"Browse, one-character property names",
       browse(repeated(20000, [](int) { return std::string("<PropertyNames>a</PropertyNames>"); }))},
      {"Read, short names", readOf(repeated(20000, [&](int) { return named("Items", known); }))},
      {"Read, long names", readOf(repeated(20000, [&](int i) { return named("Items", longItem(i)); }))},
      {"Write, short names", write(repeated(20000, [&](int i) { return writeItem("D.I" + std::to_string(i)); }))},
      {"Write, long names", write(repeated(20000, [&](int i) { return writeItem(longItem(i)); }))},
      {"Subscribe, short names",
       subscribe(repeated(20000, [&](int i) { return named("Items", "D.I" + std::to_string(i)); }))},
      {"Subscribe, long names",
       subscribe(repeated(20000, [&](int i) { return named("Items", longItem(i)); }))},
      {"GetProperties, short names", properties(repeated(20000, [&](int) { return named("ItemIDs", known); }))},
      {"GetProperties, long names",
       properties(repeated(20000, [&](int i) { return named("ItemIDs", longItem(i)); }))},
      {"Browse, short property names",
       browse(repeated(20000, [](int) { return std::string("<PropertyNames>value</PropertyNames>"); }))},
      {"Browse, long property names",
       browse(repeated(20000, [&](int i) { return "<PropertyNames>" + longItem(i) + "</PropertyNames>"; }))},
  };
}

class ServerMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qtav_.start("qtav", "tcp"));
    // The sanitizer build's quarantine would hold every freed block; the
    // test measures what the server itself holds.
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string saved = options ? options : "";
    ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    port_ = install_.serve(server_, {qtav_.device("Scale1")});
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_NE(port_, 0);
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

  // The reply's status (0 when none came) and, of a fault, its text.
  std::pair<int, std::string> post(const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    auto res = client.Post("/Kelvaring/PELDA", {{"SOAPAction", "\"\""}}, body, "text/xml");
    if (!res) return {0, ""};
    std::size_t fault = res->body.find("<faultstring>");
    return {res->status, fault == std::string::npos ? "" : res->body.substr(fault, 300)};
  }

  // Every worker once through a request of 1 MB, so the idle size includes
  // what each thread keeps for good: that idle size.
  std::size_t warmUp() const {
    const std::string warming =
        "<GetStatus xmlns=\"" + kNs + "\">" + std::string(kMB, ' ') + "</GetStatus>";
    std::vector<std::future<int>> warm;
    for (int i = 0; i < 40; ++i)
      warm.push_back(std::async(std::launch::async, [&] { return post(envelope(warming)).first; }));
    for (auto& w : warm) EXPECT_NE(w.get(), 0);
    XmlDaClient client(port_);
    for (int i = 0; i < 20; ++i) client.read({"Dev.Temp"});
    return settled();
  }

  // The resident size once the server has given back what its last
  // requests freed (it does so once it has been quiet for a while).
  std::size_t settled() const {
    std::size_t size = status("VmRSS"), last = 0;
    for (int i = 0; i < 100 && size != last; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      last = std::exchange(size, status("VmRSS"));
    }
    return size;
  }

  // How much the server's resident size grew while it answered `body`,
  // and the reply's status and fault.
  struct Growth {
    std::size_t bytes;
    int code;
    std::string fault;
  };
  Growth growthOf(const std::string& body) {
    std::size_t before = settled();
    resetPeak();
    auto [code, fault] = post(body);
    std::size_t peak = status("VmHWM");
    return {peak - std::min(peak, before), code, fault};
  }

  // Sends `request` twice and checks that the server's resident size grew
  // by at most its bound on the way: the lesser growth counts, so that a
  // page the allocator happened to touch elsewhere does not decide.
  void expectPeakWithinBound(const Large& request) {
    Growth first = growthOf(request.body), second = growthOf(request.body);
    const Growth& least = first.bytes <= second.bytes ? first : second;
    EXPECT_NE(least.code, 0) << request.name;
    EXPECT_LE(least.bytes, kPeakPerBody * request.body.size())
        << request.name << ": grew " << first.bytes / 1024 << " and " << second.bytes / 1024 << " KB, body "
        << request.body.size() / 1024 << " KB, status " << least.code << " " << least.fault;
  }

  Installation install_;
  Simulator qtav_;
  std::uint16_t port_ = 0;
  testfix::ChildProcess server_;
};

TEST_F(ServerMemory, LargeRequestsTakeAFewTimesTheirBodyAndGiveItBack) {
  std::vector<Large> requests = largeRequests();
  std::size_t idle = warmUp();
  ASSERT_GT(idle, 0u);

  for (const Large& request : requests) {
    ASSERT_LE(request.body.size(), 4u * kMB) << request.name;
    ASSERT_GT(request.body.size(), 3u * kMB) << request.name;
    expectPeakWithinBound(request);
  }

  // Forty at once, each kind ten times.
  std::vector<std::future<int>> burst;
  for (int i = 0; i < 40; ++i)
    burst.push_back(std::async(std::launch::async, [&, i] { return post(requests[i % requests.size()].body).first; }));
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

// Each operation that names items, with short and with long names, stays
// within its bound (answered, or refused when its reply would not fit).
TEST_F(ServerMemory, EveryShapeOfItemRequestStaysWithinItsBound) {
  ASSERT_GT(warmUp(), 0u);
  for (const Large& request : itemShapes()) {
    ASSERT_LE(request.body.size(), 4u * kMB) << request.name;
    expectPeakWithinBound(request);
  }
}

}  // namespace
}  // namespace servertest
