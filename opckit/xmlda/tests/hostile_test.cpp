// The service under hostile clients, over real HTTP on loopback: bodies in
// every framing stay within the body limit, replies stay bounded, message
// parsing stays linear, subscription handles cannot be guessed, and slow,
// idle or greedy clients do not take the service from the others.
#include <zlib.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "opckit/xmlda/tests/raw_http.h"
#include "opckit/xmlda/tests/xmlda_fixture.h"
#include "opckit/xmlda/xsd.h"
#include "platform/clock.h"

namespace xmldatest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kStatus = "<GetStatus xmlns=\"" + kNs + "\"/>";
const std::string kHead = "POST /OPC/XMLDA HTTP/1.1\r\nHost: 127.0.0.1\r\nSOAPAction: \"" + kNs + "GetStatus\"\r\n";

// `zeros` zero bytes, compressed with gzip.
std::string gzipOf(std::size_t zeros) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string input(1 << 20, '\0'), output;
  char out[1 << 16];
  std::size_t left = zeros;
  for (int result = Z_OK; result != Z_STREAM_END;) {
    if (z.avail_in == 0 && left > 0) {
      std::size_t piece = std::min(left, input.size());
      z.next_in = reinterpret_cast<Bytef*>(input.data());
      z.avail_in = static_cast<uInt>(piece);
      left -= piece;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    result = deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
    output.append(out, sizeof out - z.avail_out);
  }
  deflateEnd(&z);
  return output;
}

// A request whose framing is the point: its head, then up to `streamed`
// bytes of body (in chunks when `chunked`).
struct Framing {
  const char* name;
  std::string head;
  std::size_t streamed;
  bool chunked;
  int status;
};

void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class FramingTest : public XmlDaTest, public ::testing::WithParamInterface<Framing> {};

// Sent as long as the server takes it and has not answered.
constexpr std::size_t kHugeBody = 256u << 20;

TEST_P(FramingTest, IsAnsweredWithoutReadingPastTheLimit) {
  const Framing& f = GetParam();
  RawHttp raw(port);
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send(f.head + "\r\n"));
  std::string piece(64 * 1024, ' ');
  std::string framed = (f.chunked ? "10000\r\n" : "") + piece + (f.chunked ? "\r\n" : "");
  std::size_t sent = 0;
  for (raw.readAvailable(); sent < f.streamed && raw.status() == 0 && raw.send(framed); raw.readAvailable())
    sent += piece.size();
  ASSERT_TRUE(raw.readReply(seconds(30))) << raw.received();
  EXPECT_EQ(raw.status(), f.status) << raw.received();
  EXPECT_NE(raw.received().find("Connection: close\r\n"), std::string::npos) << raw.received();
  // The refusal came before the client had sent more than the limit and
  // what the socket buffers hold.
  EXPECT_LT(sent, 32u << 20);
  // What the client still sends is dropped, and the connection closed.
  for (int i = 0; i < 256 && raw.send(framed); ++i) {
  }
  EXPECT_TRUE(raw.readUntilClosed(seconds(20)));
  EXPECT_EQ(call(kStatus).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    ::testing::Values(Framing{"ChunkedPastTheLimit", kHead + "Transfer-Encoding: chunked\r\n", kHugeBody, true, 413},
                      Framing{"NoLengthNorChunks", kHead, kHugeBody, false, 411},
                      Framing{"UnknownTransferCoding", kHead + "Transfer-Encoding: gzip, chunked\r\n", kHugeBody,
                              false, 501},
                      Framing{"LengthPastTheLimit", kHead + "Content-Length: 268435456\r\n", kHugeBody, false, 413},
                      Framing{"TwoLengths", kHead + "Content-Length: 10\r\nContent-Length: 20\r\n", 0, false, 400},
                      Framing{"TwoLengthsOnAGet",
                              "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\ncontent-length: 20\r\n", 0,
                              false, 400},
                      Framing{"LengthListOnAGet", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10, 20\r\n", 0,
                              false, 400},
                      Framing{"HeadPastTheLimit", kHead + "X-Filler: " + std::string(40000, 'x') + "\r\n", 0, false,
                              431}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(XmlDaTest, ChunkedMessageWithinTheLimitIsServed) {
  std::string body = envelope(kStatus);
  RawHttp raw(port);
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  ASSERT_TRUE(raw.send(kHead + "Transfer-Encoding: chunked\r\n\r\n" + size + body + "\r\n0\r\n\r\n"));
  ASSERT_TRUE(raw.readReply(seconds(30)));
  EXPECT_EQ(raw.status(), 200) << raw.received();
  EXPECT_NE(raw.received().find("GetStatusResponse"), std::string::npos);
}

// Requests sent one after another in one piece are each served with their
// own body, in order: a body handed over whole leaves the next request's
// start with the connection.
TEST_F(XmlDaTest, PipelinedRequestsAreServedWithTheirOwnBodies) {
  std::string all;
  for (const char* handle : {"first", "second", "third"}) {
    std::string body = envelope("<GetStatus xmlns=\"" + kNs + "\" ClientRequestHandle=\"" + handle + "\"/>");
    all += kHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  RawHttp raw(port);
  ASSERT_TRUE(raw.send(all));
  for (int i = 0; i < 600 && raw.received().find("ClientRequestHandle=\"third\"") == std::string::npos; ++i) {
    plat::sleep_ms(50);
    raw.readAvailable();
  }
  const std::string& got = raw.received();
  std::size_t first = got.find("ClientRequestHandle=\"first\""), second = got.find("ClientRequestHandle=\"second\""),
              third = got.find("ClientRequestHandle=\"third\"");
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(XmlDaTest, ExpectContinueIsAnsweredBeforeTheBody) {
  std::string body = envelope(kStatus);
  RawHttp raw(port);
  ASSERT_TRUE(raw.send(kHead + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  for (int i = 0; i < 200 && raw.received().find("\r\n\r\n") == std::string::npos; ++i) {
    plat::sleep_ms(50);
    raw.readAvailable();
  }
  ASSERT_EQ(raw.received(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw.send(body));
  for (int i = 0; i < 600 && raw.received().find("</soap:Envelope>") == std::string::npos; ++i) {
    plat::sleep_ms(50);
    raw.readAvailable();
  }
  EXPECT_NE(raw.received().find("HTTP/1.1 200 OK"), std::string::npos) << raw.received();
  EXPECT_NE(raw.received().find("GetStatusResponse"), std::string::npos);
}

TEST_F(XmlDaTest, CompressedBodyIsBoundedAfterDecoding) {
  std::string bomb = gzipOf(64u << 20);  // 64 MB of zeros in some 64 KB
  RawHttp raw(port);
  ASSERT_TRUE(raw.send(kHead + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" +
                       bomb));
  raw.readUntilClosed(seconds(30));
  EXPECT_EQ(raw.status(), 413) << raw.received();
}

}  // namespace
}  // namespace xmldatest

namespace xmldatest {
namespace {

// A SOAP message meant to cost the server much: what it must be answered
// with, and the bounds of the reply's size and of the time to the reply.
struct Costly {
  const char* name;
  // The operation element; `handle` names a subscription of another client.
  std::function<std::string(const std::string& handle)> operation;
  int status;
  std::string faultCode;
  std::size_t maxReplyBytes;
};

void PrintTo(const Costly& c, std::ostream* os) { *os << c.name; }

class CostlyMessageTest : public XmlDaTest, public ::testing::WithParamInterface<Costly> {
 protected:
  std::string subscribeOther() {
    Reply sub = call("<Subscribe xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"60000\">"
                     "<ItemList><Items ItemName=\"Dev.Temp\"/><Items ItemName=\"Dev.Name\"/></ItemList></Subscribe>");
    return attr(sub.response(), "ServerSubHandle");
  }
};

std::string repeated(const std::string& text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// `count` namespace declarations "xmlns:p<i>="urn:pelda:<i>"".
std::string declarations(std::size_t count) {
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += " xmlns:p" + std::to_string(i) + "=\"urn:pelda:" + std::to_string(i) + "\"";
  return all;
}

// Elements each in a namespace of its own.
std::string elementsInOwnNamespaces(std::size_t count) {
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += "<h xmlns=\"urn:pelda:" + std::to_string(i) + "\"/>";
  return all;
}

TEST_P(CostlyMessageTest, IsAnsweredWithinItsBounds) {
  const Costly& c = GetParam();
  std::string handle = subscribeOther();
  ASSERT_FALSE(handle.empty());
  std::string operation = c.operation(handle);
  std::string name = operation.substr(1, operation.find_first_of(" />") - 1);
  std::string message = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
                        operation + "</soap:Body></soap:Envelope>";
  ASSERT_LT(message.size(), SOSrvHTTP::kMaxBodySize);
  auto start = std::chrono::steady_clock::now();
  Reply reply = post(message, "\"" + kNs + name + "\"");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 2000);
  EXPECT_EQ(reply.faultCode(), c.faultCode);
  EXPECT_LE(reply.body.size(), c.maxReplyBytes);
  // Linear work takes a second or two even in the sanitizer build; the
  // quadratic kind took minutes there.
  EXPECT_LT(took, seconds(20));
  // The other client's subscription is still there.
  Reply poll = call("<SubscriptionPolledRefresh xmlns=\"" + kNs + "\"><ServerSubHandles>" + handle +
                    "</ServerSubHandles></SubscriptionPolledRefresh>");
  EXPECT_EQ(poll.status, 200);
  EXPECT_TRUE(children(poll.response(), "InvalidServerSubHandles").empty()) << poll.body;
}

const std::string kRead = "<Read xmlns=\"" + kNs + "\"";

INSTANTIATE_TEST_SUITE_P(
    Table, CostlyMessageTest,
    ::testing::Values(
        // A poll that names one subscription again and again answers it once.
        Costly{"PollNamingOneSubscriptionOften",
               [](const std::string& handle) {
                 return "<SubscriptionPolledRefresh xmlns=\"" + kNs + "\" ReturnAllItems=\"true\">" +
                        repeated("<ServerSubHandles>" + handle + "</ServerSubHandles>", 50000) +
                        "</SubscriptionPolledRefresh>";
               },
               200, "", 4096},
        // A handle next to a real one names nothing.
        Costly{"CancelWithAGuessedHandle",
               [](const std::string& handle) {
                 std::string guess = handle;
                 guess.back() = guess.back() == '0' ? '1' : '0';
                 return "<SubscriptionCancel xmlns=\"" + kNs + "\" ServerSubHandle=\"" + guess + "\"/>";
               },
               500, "q0:E_NOSUBSCRIPTION", 4096},
        // QNames resolved under many declarations in scope.
        Costly{"ManyDeclarationsInScope",
               [](const std::string&) {
                 return kRead + declarations(3000) + "><ItemList>" +
                        repeated("<Items ItemName=\"Dev.Temp\" ReqType=\"xsd:double\"/>", 20000) + "</ItemList></Read>";
               },
               200, "", 20000 * 200},
        // Declarations cost the parser several times their text: past
        // its memory bound the message is refused.
        Costly{"DeclarationsPastTheParserMemory",
               [](const std::string&) {
                 return kRead + declarations(40000) + "><ItemList><Items ItemName=\"Dev.Temp\"/></ItemList></Read>";
               },
               500, "soap:Client", 4096},
        // One start tag of more attributes than a whole request may have.
        Costly{"AttributesPastTheBound",
               [](const std::string&) {
                 std::string attributes;
                 for (int i = 0; i < 120000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
                 return "<GetStatus xmlns=\"" + kNs + "\"" + attributes + "/>";
               },
               500, "soap:Client", 4096},
        // Element names in many namespaces (children a Read passes over).
        Costly{"ManyNamespaceNames",
               [](const std::string&) {
                 return kRead + ">" + elementsInOwnNamespaces(60000) +
                        "<ItemList><Items ItemName=\"Dev.Temp\"/></ItemList></Read>";
               },
               200, "", 4096},
        // One item listed many times is one item of the subscription.
        Costly{"SubscribeOneItemOften",
               [](const std::string&) {
                 return "<Subscribe xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"600000\">"
                        "<ItemList EnableBuffering=\"true\">" +
                        repeated("<Items ItemName=\"Dev.Temp\" ClientItemHandle=\"t\"/>", 20000) + "</ItemList></Subscribe>";
               },
               200, "", 4096},
        // More items than a reply may carry.
        Costly{"TooManyItems",
               [](const std::string&) {
                 return kRead + "><ItemList>" + repeated("<Items ItemName=\"Dev.Temp\"/>", SODAS_MAX_SUBSCRIBED_ITEMS + 1) +
                        "</ItemList></Read>";
               },
               500, "q0:E_OUTOFMEMORY", 4096}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace xmldatest

namespace xmldatest {
namespace {

TEST_F(XmlDaTest, OneClientAddressHoldsAtMostItsShareOfTheSubscriptions) {
  const std::string subscribe = "<Subscribe xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"false\" "
                                "SubscriptionPingRate=\"600000\"><ItemList><Items ItemName=\"Dev.Temp\"/></ItemList></Subscribe>";
  for (std::size_t i = 0; i < SODAS_MAX_SUBSCRIPTIONS_PER_PEER; ++i) ASSERT_EQ(call(subscribe).status, 200) << i;
  EXPECT_EQ(call(subscribe).faultCode(), "q0:E_OUTOFMEMORY");
}

TEST_F(XmlDaTest, BrowseOfAHugeBranchContinuesInBoundedReplies) {
  auto large = SOCmnNew<SODaSNode>(SOCmnString("Large"));
  entry.getNameSpaceRoot()->addBranch(large);
  for (std::size_t i = 0; i < SODAS_MAX_SUBSCRIBED_ITEMS + 5; ++i) {
    auto tag = SOCmnNew<SODaSTag>();
    tag->setName(SOCmnString::formatted("T%zu", i));
    large->addLeaf(tag);
  }
  Reply first = call("<Browse xmlns=\"" + kNs + "\" ItemName=\"Large\"/>");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(children(first.response(), "Elements").size(), SODAS_MAX_SUBSCRIBED_ITEMS);
  EXPECT_EQ(attr(first.response(), "MoreElements"), "true");
  std::string point = attr(first.response(), "ContinuationPoint");
  Reply rest = call("<Browse xmlns=\"" + kNs + "\" ItemName=\"Large\" ContinuationPoint=\"" + point + "\"/>");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(children(rest.response(), "Elements").size(), 5u);
  EXPECT_EQ(attr(rest.response(), "MoreElements"), "false");
}

const std::string kStatusRequest = [] {
  std::string body = envelope(kStatus);
  return kHead + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}();

class ShortTimesTest : public XmlDaTest {
 protected:
  ShortTimesTest() {
    limits.headTime = milliseconds(500);
    limits.bodyTime = milliseconds(500);
    limits.idleTime = milliseconds(300);
  }
};

TEST_F(ShortTimesTest, SlowRequestsAndIdleConnectionsAreClosed) {
  RawHttp silent(port);
  RawHttp kept(port);
  ASSERT_TRUE(kept.send(kStatusRequest));
  ASSERT_TRUE(kept.readReply(seconds(30)));
  EXPECT_EQ(kept.status(), 200);
  // A head that never ends, one byte every 50 ms.
  RawHttp trickling(port);
  ASSERT_TRUE(trickling.send("POST /OPC/XMLDA HTTP/1.1\r\n"));
  for (int i = 0; i < 400 && trickling.status() == 0 && trickling.send("X"); ++i) {
    plat::sleep_ms(50);
    trickling.readAvailable();
  }
  trickling.readUntilClosed(seconds(20));
  EXPECT_EQ(trickling.status(), 408) << trickling.received();
  // A body that never ends.
  RawHttp slowBody(port);
  ASSERT_TRUE(slowBody.send(kHead + "Content-Length: 100000\r\n\r\n<"));
  for (int i = 0; i < 400 && slowBody.status() == 0 && slowBody.send("X"); ++i) {
    plat::sleep_ms(50);
    slowBody.readAvailable();
  }
  slowBody.readUntilClosed(seconds(20));
  EXPECT_EQ(slowBody.status(), 408) << slowBody.received();
  EXPECT_TRUE(silent.readUntilClosed(seconds(20)));
  EXPECT_EQ(silent.received(), "");
  EXPECT_TRUE(kept.readUntilClosed(seconds(20)));
  EXPECT_EQ(call(kStatus).status, 200);
}

class FewConnectionsTest : public XmlDaTest {
 protected:
  FewConnectionsTest() {
    limits.maxConnections = 3;
    // A started request keeps its place for the whole test, however loaded the machine.
    limits.headTime = seconds(120);
    limits.bodyTime = seconds(120);
  }
};

// Waits until the server has answered `raw`'s "Expect: 100-continue".
bool continued(RawHttp& raw) {
  for (int i = 0; i < 400 && raw.received().find("100 Continue") == std::string::npos; ++i) {
    plat::sleep_ms(50);
    raw.readAvailable();
  }
  return raw.received().find("100 Continue") != std::string::npos;
}

// Connections of eight addresses, at most one each (their share): past the
// bound a new connection takes the place of the quietest, else it is refused.
TEST_F(FewConnectionsTest, PastTheBoundTheQuietestConnectionMakesRoomElseTheNewOneIsRefused) {
  const char* others[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  // Three connections that sent nothing: a new one closes the one that has
  // been quiet longest, and is served.
  std::vector<std::unique_ptr<RawHttp>> quiet;
  for (const char* address : others) {
    quiet.push_back(std::make_unique<RawHttp>(port, address));
    plat::sleep_ms(50);
  }
  RawHttp newcomer(port, "127.0.0.5");
  ASSERT_TRUE(newcomer.send(kStatusRequest));
  ASSERT_TRUE(newcomer.readReply(seconds(30)));
  EXPECT_EQ(newcomer.status(), 200) << newcomer.received();
  EXPECT_TRUE(quiet[0]->readUntilClosed(seconds(20)));
  EXPECT_EQ(quiet[0]->received(), "");
  quiet.clear();
  // Three connections in the middle of their requests: the newcomer, quiet
  // since its reply, makes room for them; then a new one is refused.
  std::vector<std::unique_ptr<RawHttp>> started;
  for (const char* address : {"127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
    started.push_back(std::make_unique<RawHttp>(port, address));
    // A whole head that waits for its body: its "100 Continue" shows that
    // the connection was let in and that the server has its first bytes
    // (it is no longer quiet) before the next one comes.
    ASSERT_TRUE(started.back()->send("POST /OPC/XMLDA HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                     "Content-Length: 100\r\n\r\n"));
    ASSERT_TRUE(continued(*started.back())) << address << ": " << started.back()->received();
  }
  EXPECT_TRUE(newcomer.readUntilClosed(seconds(20)));
  // Until no quiet connection is left to make room.
  for (int i = 0; i < 200 && call(kStatus).status == 200; ++i) plat::sleep_ms(50);
  RawHttp refused(port, "127.0.0.6");
  EXPECT_TRUE(refused.readUntilClosed(seconds(20)));
  EXPECT_EQ(refused.status(), 503) << refused.received();
  started.clear();
  int status = 0;
  for (int i = 0; i < 200 && (status = call(kStatus).status) != 200; ++i) plat::sleep_ms(50);
  EXPECT_EQ(status, 200);
}

const std::string kReadCount = "<Read xmlns=\"" + kNs + "\"><ItemList><Items ItemName=\"Dev.Count\"/></ItemList></Read>";

// A service of four workers.
class LoadTest : public XmlDaTest {
 protected:
  LoadTest() {
    workers = 4;
    limits.headTime = seconds(120);  // the slow clients stay for the whole test
    limits.bodyTime = seconds(120);
  }
  std::string subscribe(const char* item) {
    Reply sub = call("<Subscribe xmlns=\"" + kNs + "\" ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"600000\">"
                     "<ItemList><Items ItemName=\"" + std::string(item) + "\"/></ItemList></Subscribe>");
    return attr(sub.response(), "ServerSubHandle");
  }
};

TEST_F(LoadTest, PollsPastTheHeldPollBoundWaitTheirHoldTimeWithoutAWorker) {
  auto poll = [&](const std::string& handle, std::chrono::system_clock::time_point hold) {
    return call("<SubscriptionPolledRefresh xmlns=\"" + kNs + "\" HoldTime=\"" + xmlda::formatDateTime(hold) +
                "\"><ServerSubHandles>" + handle + "</ServerSubHandles></SubscriptionPolledRefresh>");
  };
  // Two polls hold half of the four workers, the most polls may hold.
  std::vector<std::string> held{subscribe("Dev.Temp"), subscribe("Dev.Temp")};
  std::vector<std::future<Reply>> holding;
  for (const auto& handle : held)
    holding.push_back(std::async(std::launch::async, [&, handle] {
      return poll(handle, std::chrono::system_clock::now() + std::chrono::minutes(9));
    }));
  for (const auto& handle : held)
    for (int i = 0; i < 600 && poll(handle, {}).faultCode() != "q0:E_BUSY"; ++i) plat::sleep_ms(50);
  // Ten more polls are answered after their hold time, none at once, and
  // meanwhile the workers serve others.
  auto hold = std::chrono::system_clock::now() + seconds(15);
  std::vector<std::future<Reply>> past;
  for (int i = 0; i < 10; ++i) {
    std::string handle = subscribe("Dev.Name");
    past.push_back(std::async(std::launch::async, [&, handle] { return poll(handle, hold); }));
  }
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(call(kReadCount).body.find(">42</Value>"), std::string::npos);
  for (auto& p : past) EXPECT_EQ(p.wait_for(seconds(0)), std::future_status::timeout);
  for (auto& p : past) {
    Reply reply = p.get();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_GE(std::chrono::system_clock::now(), hold);
  }
  for (const auto& handle : held)
    call("<SubscriptionCancel xmlns=\"" + kNs + "\" ServerSubHandle=\"" + handle + "\"/>");
  for (auto& h : holding) EXPECT_EQ(h.get().status, 200);
}

TEST_F(LoadTest, SlowHoldingAndGreedyClientsLeaveTheServiceToTheOthers) {
  std::vector<std::string> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(subscribe("Dev.Temp"));
  for (const auto& handle : handles) ASSERT_FALSE(handle.empty());
  std::atomic<bool> done{false};
  std::atomic<int> slowDropped{0};
  std::vector<std::atomic<int>> greedyAnswers(8);
  std::atomic<int> greedyFailures{0};
  std::vector<std::thread> load;
  // However the test ends, the load ends with it.
  auto endLoad = [&] {
    done = true;
    entry.stop();  // ends the held polls
    for (auto& t : load) t.join();
    load.clear();
  };
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{endLoad};
  // Forty clients trickle request heads in, a byte each every 100 ms.
  load.emplace_back([&] {
    std::vector<std::unique_ptr<RawHttp>> slow;
    for (int i = 0; i < 40; ++i) {
      slow.push_back(std::make_unique<RawHttp>(port));
      slow.back()->send("POST /OPC/XMLDA HTTP/1.1\r\n");
    }
    while (!done) {
      for (auto& s : slow) slowDropped += !s->send("X");
      plat::sleep_ms(100);
    }
  });
  // A hundred clients send whole heads, then trickle their bodies in, a
  // byte each every 100 ms: with a length, in chunks, or after the server's
  // "100 Continue".
  load.emplace_back([&] {
    const std::string heads[] = {kHead + "Content-Length: 100000\r\n\r\n<",
                                 kHead + "Transfer-Encoding: chunked\r\n\r\n186a0\r\n<",
                                 kHead + "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n"};
    std::vector<std::unique_ptr<RawHttp>> slow;
    for (int i = 0; i < 100; ++i) {
      slow.push_back(std::make_unique<RawHttp>(port));
      slow.back()->send(heads[i % 3]);
    }
    while (!done) {
      for (auto& s : slow) slowDropped += !s->send("X");
      plat::sleep_ms(100);
    }
  });
  // Eight pollers ask the server to hold their polls for minutes.
  for (const auto& handle : handles) {
    load.emplace_back([&, handle] {
      while (!done)
        call("<SubscriptionPolledRefresh xmlns=\"" + kNs + "\" HoldTime=\"" +
             xmlda::formatDateTime(std::chrono::system_clock::now() + std::chrono::minutes(9)) +
             "\"><ServerSubHandles>" + handle + "</ServerSubHandles></SubscriptionPolledRefresh>");
    });
  }
  // Eight kept-alive clients read as fast as they are answered.
  for (auto& answers : greedyAnswers) {
    load.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_read_timeout(60, 0);
      std::string body = envelope("<Read xmlns=\"" + kNs + "\"><ItemList><Items ItemName=\"Dev.Temp\"/></ItemList></Read>");
      while (!done) {
        auto res = client.Post("/OPC/XMLDA", {{"SOAPAction", "\"" + kNs + "Read\""}}, body, "text/xml");
        if (res && res->status == 200) ++answers;
        else if (!done) ++greedyFailures;  // a kept-alive connection must not be dropped
      }
    });
  }
  // Meanwhile another client's reads are answered, each within a generous
  // time (the load would otherwise hold every worker for minutes).
  httplib::Client probe("127.0.0.1", port);
  probe.set_keep_alive(true);
  probe.set_read_timeout(10, 0);
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    std::string body = envelope("<Read xmlns=\"" + kNs + "\"><ItemList><Items ItemName=\"Dev.Count\"/></ItemList></Read>");
    auto res = probe.Post("/OPC/XMLDA", {{"SOAPAction", "\"" + kNs + "Read\""}}, body, "text/xml");
    answered += res && res->status == 200 && res->body.find(">42</Value>") != std::string::npos;
  }
  EXPECT_EQ(answered, 20);
  for (auto& answers : greedyAnswers)
    for (int i = 0; i < 600 && answers == 0; ++i) plat::sleep_ms(50);
  for (auto& answers : greedyAnswers) EXPECT_GT(answers.load(), 0);
  EXPECT_EQ(greedyFailures.load(), 0);
  EXPECT_EQ(slowDropped.load(), 0);
}

}  // namespace
}  // namespace xmldatest

namespace xmldatest {
namespace {

// Answers GET /big with a reply far larger than what the sockets between
// the server and a client hold.
class BigReplyReceiver : public SOSrvHTTPReceiver {
 public:
  static constexpr std::size_t kSize = 8u << 20;
  BigReplyReceiver() {
    setMethodMask(SOSRVHTTP_METHOD_GET);
    setURL(SOCmnString("/big"));
  }
  WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) override {
    handler->sendResponse(request, 200, "text/plain", std::string(kSize, 'b'));
    return 200;
  }
};

// What the clients of one or more addresses do with their connections,
// while a client at another address reads.
struct Crowd {
  const char* name;
  int addresses;  // 127.0.0.2, 127.0.0.3, ...
  int perAddress;  // connections of each address
  std::string opening;  // what each connection sends first
  bool trickles;  // then one byte every 200 ms
  // What a later connection of the first address gets (0: served or
  // refused, as the room left allows).
  int laterStatus;
};

void PrintTo(const Crowd& c, std::ostream* os) { *os << c.name; }

class CrowdTest : public XmlDaTest, public ::testing::WithParamInterface<Crowd> {
 protected:
  static constexpr std::size_t kBound = 80;  // an address's share: 20
  CrowdTest() {
    workers = 4;
    limits.maxConnections = kBound;
    limits.headTime = seconds(120);  // the crowd stays for the whole test
    limits.bodyTime = seconds(120);
    limits.writeTime = seconds(120);
  }
};

// A Read of one item whose body is some 200 kB (past the size of bodies
// always let in).
const std::string kLargeRead = envelope("<Read xmlns=\"" + kNs + "\"><ItemList>" + std::string(200000, ' ') +
                                        "<Items ItemName=\"Dev.Count\"/></ItemList></Read>");

TEST_P(CrowdTest, AnotherAddressIsServedAndTheCrowdsOwnLaterRequestsGiveWay) {
  const Crowd& c = GetParam();
  ASSERT_TRUE(entry.addHTTPReceiver(SOCmnNew<BigReplyReceiver>()));
  std::vector<std::string> addresses;
  for (int a = 0; a < c.addresses; ++a) addresses.push_back("127.0.0." + std::to_string(2 + a));
  std::vector<std::unique_ptr<RawHttp>> crowd;
  for (const auto& address : addresses)
    for (int i = 0; i < c.perAddress; ++i) {
      crowd.push_back(std::make_unique<RawHttp>(port, address.c_str()));
      if (!c.opening.empty()) crowd.back()->send(c.opening);
    }
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    while (c.trickles && !done) {
      for (auto& connection : crowd) connection->send("X");
      plat::sleep_ms(200);
    }
  });
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    done = true;
    trickler.join();
  }};
  plat::sleep_ms(500);  // the server has taken or refused them all
  for (int i = 0; i < 3; ++i) {
    Reply reply = post(kLargeRead, "\"" + kNs + "Read\"");
    EXPECT_EQ(reply.status, 200) << i;
    EXPECT_NE(reply.body.find(">42</Value>"), std::string::npos) << i;
  }
  RawHttp later(port, addresses.front().c_str());
  plat::sleep_ms(300);
  later.readAvailable();
  if (later.status() == 0) later.send(kStatusRequest);
  later.readReply(seconds(30));
  if (c.laterStatus != 0) EXPECT_EQ(later.status(), c.laterStatus) << later.received().substr(0, 200);
  else EXPECT_TRUE(later.status() == 200 || later.status() == 503) << later.received().substr(0, 200);
}

const std::string kTricklingHead = "POST /OPC/XMLDA HTTP/1.1\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CrowdTest,
    ::testing::Values(
        // Past its share an address's own quietest connection gives way.
        Crowd{"IdleConnections", 1, 90, "", false, 200},
        // Past its share an address's new connections are refused.
        Crowd{"TricklingHeads", 1, 90, kTricklingHead, true, 503},
        Crowd{"TricklingBodies", 1, 90, kHead + "Content-Length: 100000\r\n\r\n<", true, 503},
        // At the bound the address that holds the most gives one up.
        Crowd{"AddressesFillingTheBound", 4, 20, kTricklingHead, true, 0},
        // Replies not taken hold no worker (four serve all).
        Crowd{"RepliesNeverRead", 1, 8, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, 200},
        // Large bodies of one address take at most its share of their
        // memory budget.
        Crowd{"LargeBodies", 1, 17, kHead + "Content-Length: 4000000\r\n\r\n<", true, 200}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace xmldatest
