// Bad messages get clear faults or HTTP errors and the service keeps
// serving; many clients at once get each their own answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "opckit/xmlda/tests/xmlda_fixture.h"
#include "platform/clock.h"

namespace xmldatest {
namespace {

const std::string kStatus = "<GetStatus xmlns=\"" + kNs + "\"/>";


struct BadMessage {
  const char* name;
  std::string body;
  std::string action;
  std::string faultCode;
};

void PrintTo(const BadMessage& m, std::ostream* os) { *os << m.name; }

class BadMessageTest : public XmlDaTest, public ::testing::WithParamInterface<BadMessage> {};

TEST_P(BadMessageTest, GetsAFaultAndTheServiceGoesOn) {
  Reply reply = post(GetParam().body, GetParam().action);
  EXPECT_EQ(reply.status, 500) << reply.body;
  EXPECT_EQ(reply.faultCode(), GetParam().faultCode) << reply.body;
  Reply status = call(kStatus);
  EXPECT_EQ(status.status, 200);
}

const std::string kReadAction = "\"" + kNs + "Read\"";

INSTANTIATE_TEST_SUITE_P(
    Table, BadMessageTest,
    ::testing::Values(
        BadMessage{"MalformedXml", "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>",
                   kReadAction, "soap:Client"},
        BadMessage{"NotXmlAtAll", "hello", kReadAction, "soap:Client"},
        BadMessage{"EmptyBody", "", kReadAction, "soap:Client"},
        BadMessage{"WrongSoapAction", envelope(kStatus), kReadAction, "soap:Client"},
        BadMessage{"UnknownOperation", envelope("<Reboot xmlns=\"" + kNs + "\"/>"), "", "soap:Client"},
        BadMessage{"OperationInAnotherNamespace", envelope("<GetStatus xmlns=\"urn:other\"/>"), "", "soap:Client"},
        BadMessage{"NotAnEnvelope", "<GetStatus xmlns=\"" + kNs + "\"/>", "", "soap:VersionMismatch"},
        BadMessage{"NoBody",
                   "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"></soap:Envelope>", "",
                   "soap:Client"},
        BadMessage{"DocumentType",
                   "<!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + envelope(kStatus), "", "soap:Client"},
        BadMessage{"MustUnderstandHeader",
                   "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header><x:Sec "
                   "xmlns:x=\"urn:x\" soap:mustUnderstand=\"1\"/></soap:Header><soap:Body>" +
                       kStatus + "</soap:Body></soap:Envelope>",
                   "", "soap:MustUnderstand"},
        BadMessage{"BadBoolean",
                   envelope("<Write xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"yes\"><ItemList><Items "
                            "ItemName=\"Dev.Temp\"/></ItemList></Write>"),
                   "", "q0:E_FAIL"},
        BadMessage{"BadMaxAge",
                   envelope("<Read xmlns=\"" + kNs + "\"><ItemList MaxAge=\"soon\"><Items ItemName=\"Dev.Temp\"/>"
                            "</ItemList></Read>"),
                   "", "q0:E_FAIL"},
        BadMessage{"DeeplyNested", envelope(std::string(200, '<').replace(0, 200, [] {
                                              std::string s;
                                              for (int i = 0; i < 200; ++i) s += "<a>";
                                              return s;
                                            }())),
                   "", "soap:Client"}),
    [](const auto& param) { return std::string(param.param.name); });

// A well-formed message refused for a bound says which bound it passed.
TEST_F(XmlDaTest, ARefusedMessageNamesTheBoundItPassed) {
  Reply reply = post(envelope("<Read xmlns=\"" + kNs + "\"><ItemList><Items ItemName=\"" + std::string(1u << 20, 'n') +
                              "\"/></ItemList></Read>"),
                     "");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.faultCode(), "soap:Client");
  EXPECT_EQ(reply.body.find("well-formed"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("a message of its size may take"), std::string::npos) << reply.body;
}

TEST_F(XmlDaTest, OversizedBodyIsRefusedAndTheServiceGoesOn) {
  std::string huge = envelope("<Read xmlns=\"" + kNs + "\"><ItemList>" + std::string(10 * 1024 * 1024, ' ') +
                              "<Items ItemName=\"Dev.Temp\"/></ItemList></Read>");
  Reply reply = post(huge, kReadAction);
  EXPECT_TRUE(reply.status == 413 || reply.status == 0) << reply.status;
  EXPECT_EQ(call(kStatus).status, 200);
}

TEST_F(XmlDaTest, OtherPathsAndMethodsAreNotServed) {
  EXPECT_EQ(post(envelope(kStatus), "", "/elsewhere").status, 404);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(("/" + kPath).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(XmlDaTest, FiftyClientsReadingAndWritingGetTheirOwnAnswers) {
  // One writable tag per client, so each can check what it reads back.
  auto load = SOCmnNew<SODaSNode>(SOCmnString("Load"));
  entry.getNameSpaceRoot()->addBranch(load);
  constexpr int kClients = 50;
  constexpr int kRounds = 10;
  for (int c = 0; c < kClients; ++c)
    kittest::addTag(load, ("T" + std::to_string(c)).c_str(), VT_I4, OPC_READABLE | OPC_WRITEABLE,
                    SOCmnVariant(std::int32_t{-1}));
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client http("127.0.0.1", port);
      // Half the server's own 30 s deadline: a client whose completion woke
      // no one is answered only at that deadline, and counts as wrong here.
      http.set_read_timeout(15, 0);
      std::string id = "Load.T" + std::to_string(c);
      for (int round = 0; round < kRounds; ++round) {
        std::string handle = std::to_string(c) + "/" + std::to_string(round);
        std::string value = std::to_string(c * 1000 + round);
        std::string writeBody = envelope("<Write xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"false\"><Options "
                                         "ClientRequestHandle=\"w" + handle + "\"/><ItemList><Items ItemName=\"" + id +
                                         "\"><Value xsi:type=\"xsd:int\">" + value + "</Value></Items></ItemList></Write>");
        std::string readBody = envelope("<Read xmlns=\"" + kNs + "\"><Options ClientRequestHandle=\"r" + handle +
                                        "\"/><ItemList><Items ItemName=\"" + id + "\"/><Items ItemName=\"Dev.Queued\"/>"
                                        "</ItemList></Read>");
        auto w = http.Post("/OPC/XMLDA", {{"SOAPAction", "\"" + kNs + "Write\""}}, writeBody, "text/xml");
        auto r = http.Post("/OPC/XMLDA", {{"SOAPAction", "\"" + kNs + "Read\""}}, readBody, "text/xml");
        if (!w || !r || w->status != 200 || r->status != 200) {
          ++wrong;
          continue;
        }
        answered += 2;
        std::string error;
        auto wDoc = xmlda::parseXml(w->body, error);
        auto rDoc = xmlda::parseXml(r->body, error);
        Reply wr{200, w->body, std::move(wDoc)}, rr{200, r->body, std::move(rDoc)};
        bool ok = attr(child(wr.response(), "WriteResult"), "ClientRequestHandle") == "w" + handle &&
                  attr(child(rr.response(), "ReadResult"), "ClientRequestHandle") == "r" + handle;
        auto items = children(child(rr.response(), "RItemList"), "Items");
        ok = ok && items.size() == 2 && child(items[0], "Value") && child(items[0], "Value")->text == value &&
             child(items[1], "Value") && child(items[1], "Value")->text == "7";
        if (!ok) ++wrong;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(answered.load(), kClients * kRounds * 2);
}

}  // namespace
}  // namespace xmldatest

namespace xmldatest {
namespace {

// A receiver like a static web server: GET only, any path, a raw header block.
class PageReceiver : public SOSrvHTTPReceiver {
 public:
  explicit PageReceiver(std::string prefix) : prefix_(std::move(prefix)) { setMethodMask(SOSRVHTTP_METHOD_GET); }
  WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) override {
    ++offered;
    if (request->getURL().view().find(prefix_) == std::string_view::npos) return SOSRVHTTP_NOT_HANDLED;
    if (request->getURL().view().find("missing") != std::string_view::npos) {
      handler->sendErrorResponse(request, 404);
      return 404;
    }
    std::string body = "page " + prefix_;
    handler->sendResponse(request,
                          SOCmnString::formatted("HTTP/1.1 200 OK\nServer: Test\nCache-Control: private\nContent-Type: "
                                                 "text/html; charset=utf-8\nContent-Length: %zu\n\n",
                                                 body.size()),
                          body);
    return 200;
  }
  int offered = 0;

 private:
  std::string prefix_;
};

TEST_F(XmlDaTest, FurtherReceiversAreOfferedEachRequestInOrder) {
  auto first = SOCmnNew<PageReceiver>("/a/");
  auto second = SOCmnNew<PageReceiver>("/");
  ASSERT_TRUE(entry.addHTTPReceiver(first));
  ASSERT_TRUE(entry.addHTTPReceiver(second));
  httplib::Client client("127.0.0.1", port);
  auto a = client.Get("/a/x.html?q=1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "page /a/");
  EXPECT_EQ(a->get_header_value("Cache-Control"), "private");
  EXPECT_EQ(a->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto b = client.Get("/b.html");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "page /");
  EXPECT_EQ(first->offered, 2);
  EXPECT_EQ(second->offered, 1);
  auto missing = client.Get("/a/missing.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // POSTs still reach the XML-DA receiver, which comes first.
  EXPECT_EQ(call("<GetStatus xmlns=\"" + kNs + "\"/>").status, 200);
}

// Answers every GET and notes the threads that served them.
class ThreadNotingReceiver : public SOSrvHTTPReceiver {
 public:
  ThreadNotingReceiver() { setMethodMask(SOSRVHTTP_METHOD_GET); }
  WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    handler->sendResponse(request, 200, "text/plain", "served");
    return 200;
  }
  std::size_t threadCount() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::thread::id> threads_;
};

// Requests that come one after another, each after its worker went idle,
// go to the worker that went idle last (its heap and caches are warm), not
// in turn to all of the service's 64 workers.
TEST_F(XmlDaTest, RequestsOneAfterAnotherGoToTheWorkerThatWentIdleLast) {
  auto receiver = SOCmnNew<ThreadNotingReceiver>();
  ASSERT_TRUE(entry.addHTTPReceiver(receiver));
  httplib::Client client("127.0.0.1", port);
  constexpr int kRequests = 16;
  for (int i = 0; i < kRequests; ++i) {
    auto page = client.Get("/page.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "served");
    plat::sleep_ms(100);  // the worker stops waiting for the connection's next request
  }
  EXPECT_LE(receiver->threadCount(), 3u);  // a stalled worker may let another take one
}

// A socket address of the loopback of `family` (AF_INET or AF_INET6).
sockaddr_storage loopback(int family, int port) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  }
  return address;
}

// Binds a socket of `family` that asks to share ports (SO_REUSEPORT, as
// cpp-httplib's default options do) to the loopback's `port`: the socket,
// or -1 with errno.
int bindSharing(int family, int port) {
  const int sharing = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(sharing, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  ::setsockopt(sharing, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (family == AF_INET6) ::setsockopt(sharing, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_storage address = loopback(family, port);
  if (::bind(sharing, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return sharing;
  int error = errno;
  ::close(sharing);
  errno = error;
  return -1;
}

// The listening port is the server's alone: neither a second server nor a
// socket that asks to share ports can bind it, on IPv4 or on the IPv6
// loopback (which browsers try first for "localhost"), so no connection
// goes to another program.
TEST_F(XmlDaTest, APortServesOneServerOnly) {
  SOSrvHTTP second;
  EXPECT_FALSE(second.start("127.0.0.1", port, 1));
  for (int family : {AF_INET, AF_INET6}) {
    int sharing = bindSharing(family, port);
    if (sharing < 0 && family == AF_INET6 && errno == EADDRNOTAVAIL) continue;  // no IPv6 loopback
    EXPECT_LT(sharing, 0) << family;
    if (sharing >= 0) ::close(sharing);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call(kStatus).status, 200);
}

// A port taken on the IPv6 loopback is as unusable as one taken on IPv4.
TEST(HttpPortTest, IsNotServedWhileAnotherProgramHoldsItOnTheIpv6Loopback) {
  int taken = bindSharing(AF_INET6, 0);
  if (taken < 0 && errno == EADDRNOTAVAIL) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_GE(taken, 0);
  sockaddr_in6 address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  int port = ntohs(address.sin6_port);
  SOSrvHTTP server;
  EXPECT_FALSE(server.start("127.0.0.1", port, 1));
  ::close(taken);
  EXPECT_TRUE(server.start("127.0.0.1", port, 1));
  server.stop();
}

TEST(HttpDate, UsesTheDayWithoutLeadingZero) {
  using namespace std::chrono;
  auto t = sys_days{year{2027} / January / 4} + hours{9} + minutes{5} + seconds{3};
  EXPECT_EQ(SOSrvHTTP::httpDate(t), "Mon, 4 Jan 2027 09:05:03 GMT");
}

}  // namespace
}  // namespace xmldatest
