// The web receiver on the kit's HTTP server: which URL serves which file of
// the web folder, the exact reply on the wire, and every way out of the
// folder refused. Requests go over a real loopback connection as raw bytes,
// so nothing on the client side cleans a URL up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "opckit/da/entry.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/socket.h"
#include "server/web_server.h"

namespace {

// Receiver path without a leading slash; requests write it with one.
const std::string kPath = "Kelvaring/PELDA";

// Fields stay empty when connecting or sending fails, or when no blank line ends the header, so a
// failed request shows up as a status line mismatch.
struct HttpReply {
  std::string statusLine;
  std::vector<std::string> headerLines;  // each with its CR LF
  std::string headerBlock;                // status line to the empty line, inclusive
  std::string body;
};

// Sends `request` as it is and reads the reply until the server closes.
HttpReply sendRaw(int port, const std::string& request) {
  HttpReply reply;
  // The result of resolving is not checked; on failure, connect below is expected to fail and
  // leave the reply empty.
  std::uint32_t loopback = 0;
  plat::resolve_ipv4("127.0.0.1", loopback);
  plat::TcpClient client;
  if (!client.connect(loopback, static_cast<std::uint16_t>(port), 5000)) return reply;
  if (client.send(request.data(), request.size(), 5000) != static_cast<long>(request.size())) return reply;
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  // Reads until receive returns anything other than Data, such as the peer closing or a timeout;
  // since get() asks for Connection: close, the server's close marks the end of the reply.
  while (client.receive(buffer, sizeof buffer, 10'000'000, got) == plat::TcpClient::Receive::Data)
    all.append(buffer, got);
  // The header ends at the first blank line; headerBlock keeps the CR LF pair of that blank line,
  // and body is all that follows.
  std::size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  reply.headerBlock = all.substr(0, end + 4);
  reply.body = all.substr(end + 4);
  std::size_t lineStart = 0;
  // Each line keeps its CR LF, so tests can check line endings; for "HTTP/1.1 200 OK\r\n..." the
  // status line takes 17 characters and the next line starts at 17.
  while (lineStart < end) {
    std::size_t lineEnd = all.find("\r\n", lineStart);
    std::string line = all.substr(lineStart, lineEnd + 2 - lineStart);
    if (lineStart == 0) reply.statusLine = line;
    else reply.headerLines.push_back(line);
    lineStart = lineEnd + 2;
  }
  return reply;
}

HttpReply get(int port, const std::string& target) {
  // Connection: close makes the server close once the reply is sent, which is how sendRaw knows
  // where the reply ends.
  return sendRaw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Records what a receiver sends, for calls made without a socket.
class RecordingHandler : public SOSrvHTTPHandler {
 public:
  // Every overload only counts, so handleHTTPRequest can be called without a socket while the test
  // still sees whether, and how often, anything was sent.
  void sendResponse(SOSrvHTTPRequest*, const SOCmnString&, const std::string&) override { ++sent; }
  void sendResponse(SOSrvHTTPRequest*, int, const char*, std::string,
                    const std::vector<std::pair<std::string, std::string>>&) override {
    ++sent;
  }
  void sendErrorResponse(SOSrvHTTPRequest*, int) override { ++sent; }
  int sent = 0;
};

class PlainRequest : public SOSrvHTTPRequest {
 public:
  // The same URL is passed as both arguments; the request has no headers and an empty body.
  PlainRequest(WORD method, const char* url) : SOSrvHTTPRequest(method, url, url) {}
  SOCmnString getHeader(const std::string&) const override { return ""; }
  const std::string& getBody() const override { return body_; }

 private:
  std::string body_;
};

// An installation folder with a web folder of pages, a style sheet, an
// image, a sub-folder and links, and a secret file beside the web folder.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = plat::join_path(plat::machine_dir(), "install");
    web = plat::join_path(install, "Web");
    // The tree is removed first, so each test starts from exactly the files written below.
    plat::remove_tree(install);
    ASSERT_TRUE(plat::make_dirs(web + "/sub"));
    ASSERT_TRUE(plat::make_dirs(install + "/private"));
    write("Web/index.html", "<p>index</p>\n");
    write("Web/ConnTest.html", "<p>connection test</p>\n");
    write("Web/style.css", "p { color: red; }\n");
    // The length 20 is given so the embedded NUL bytes are kept; the served bytes must equal them,
    // CR LF included.
    write("Web/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\n\n", 20));
    write("Web/sub/page.html", "<p>sub page</p>\n");
    write("Web/with space.html", "<p>space</p>\n");
    // A file whose name is itself an escape tells whether the server decodes a URL once or twice.
    write("Web/%2e%2e", "<p>a file named with an escape</p>\n");
    write("secret.txt", "SECRET beside the web folder\n");
    write("private/key.txt", "SECRET in another folder\n");
    // Three links: one to a page inside the web folder, one to the file beside it, and one to a
    // folder beside it.
    ASSERT_EQ(symlink("index.html", (web + "/inside.html").c_str()), 0);
    ASSERT_EQ(symlink("../secret.txt", (web + "/outside.html").c_str()), 0);
    ASSERT_EQ(symlink("../private", (web + "/elsewhere").c_str()), 0);
  }
  void TearDown() override { entry.terminate(); }

  void write(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(plat::write_file_atomic(plat::join_path(install, relative), content));
  }
  std::string content(const std::string& relative) {
    // "<missing>" stands in for an unreadable file, so its comparison with a served body fails.
    return plat::read_file(plat::join_path(install, relative)).value_or("<missing>");
  }

  // The kit's HTTP server on loopback with the OPC XML-DA receiver and the
  // web receiver at `path`, in the order the server adds them.
  void startServer(const std::string& path, const std::string& folder = "") {
    entry.setHTTPAddress("127.0.0.1");
    // Port -1 is set before start; the port actually used is read back only after start, and must
    // be above zero.
    entry.setHTTPPort(-1);
    ASSERT_TRUE(entry.addXMLDAReceiver(path));
    ASSERT_TRUE(entry.addHTTPReceiver(SOCmnNew<WebServer>(path, folder.empty() ? web : folder)));
    ASSERT_TRUE(entry.start());
    port = entry.getHTTPPort();
    ASSERT_GT(port, 0);
  }

  void expectServed(const std::string& target, const std::string& file) {
    HttpReply reply = get(port, target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK\r\n") << target;
    EXPECT_EQ(reply.body, content(file)) << target;
  }
  void expectNotFound(const std::string& target) {
    HttpReply reply = get(port, target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found\r\n") << target;
    EXPECT_EQ(reply.body, "404 Not Found\n") << target;
  }

  std::string install, web;
  SODaSEntry entry;
  int port = 0;
};

TEST_F(WebServerTest, ServesTheFileNamedAfterTheReceiverPath) {
  startServer(kPath);
  struct Case {
    const char* target;
    const char* file;  // below the installation folder; none: 404
  };
  // The query is ignored, the text after the receiver path names the file even with no slash
  // between them ("PELDAindex.html"), and a prefix before the path is allowed. The path is matched
  // with case, sub-folders have no index page, and "%252e%252e" is decoded once to the literal
  // file name "%2e%2e".
  const Case cases[] = {
      {"/Kelvaring/PELDA", "Web/index.html"},
      {"/Kelvaring/PELDA/", "Web/index.html"},
      {"/Kelvaring/PELDA/ConnTest.html?Balance1", "Web/ConnTest.html"},
      {"/Kelvaring/PELDA/ConnTest.html?../secret.txt", "Web/ConnTest.html"},
      {"/Kelvaring/PELDA?Balance1", "Web/index.html"},
      {"/site/Kelvaring/PELDA/ConnTest.html", "Web/ConnTest.html"},
      {"/Kelvaring/PELDA/Kelvaring/PELDA/ConnTest.html", nullptr},
      {"/Kelvaring/PELDAindex.html", "Web/index.html"},
      {"/Kelvaring/PELDA/sub/page.html", "Web/sub/page.html"},
      {"/Kelvaring/PELDA/with%20space.html", "Web/with space.html"},
      {"/Kelvaring/PELDA/%252e%252e", "Web/%2e%2e"},
      {"/Kelvaring/PELDA/inside.html", "Web/index.html"},
      {"/Kelvaring/PELDA/style.css", "Web/style.css"},
      {"/Kelvaring/PELDA/logo.png", "Web/logo.png"},
      {"/Kelvaring/PELDA/sub/", nullptr},
      {"/Kelvaring/PELDA/sub", nullptr},
      {"/Kelvaring/PELDA/missing.html", nullptr},
      {"/kelvaring/pelda/index.html", nullptr},
      {"/index.html", nullptr},
      {"/Kelvaring/index.html?Kelvaring/PELDA/ConnTest.html", nullptr},
  };
  // A case without a file expects the 404 reply.
  for (const Case& c : cases) {
    if (c.file) expectServed(c.target, c.file);
    else expectNotFound(c.target);
  }
}

TEST_F(WebServerTest, RefusesEveryWayOutOfTheWebFolder) {
  startServer(kPath);
  // Every target is refused, including "sub/../index.html" and "sub%5cpage.html", which would land
  // inside the folder: dot-dot segments, escaped slashes and backslashes are refused wherever they
  // appear, as are links leading outside, an escaped NUL and malformed escapes.
  const char* targets[] = {
      "/Kelvaring/PELDA/../secret.txt",
      "/Kelvaring/PELDA/sub/../index.html",
      "/Kelvaring/PELDA/..",
      "/Kelvaring/PELDA/%2e%2e/secret.txt",
      "/Kelvaring/PELDA/%2E%2E/secret.txt",
      "/Kelvaring/PELDA/.%2e/secret.txt",
      "/Kelvaring/PELDA/..%2fsecret.txt",
      "/Kelvaring/PELDA/..%2Fprivate%2Fkey.txt",
      "/Kelvaring/PELDA/..\\secret.txt",
      "/Kelvaring/PELDA/..%5csecret.txt",
      "/Kelvaring/PELDA/sub%5cpage.html",
      "/Kelvaring/PELDA//etc/passwd",
      "/Kelvaring/PELDA/%2fetc%2fpasswd",
      "/Kelvaring/PELDA/outside.html",
      "/Kelvaring/PELDA/elsewhere/key.txt",
      "/Kelvaring/PELDA/index.html%00.png",
      "/Kelvaring/PELDA/%zzindex.html",
      "/Kelvaring/PELDA/index.html%2",
  };
  for (const char* target : targets) {
    HttpReply reply = get(port, target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 404 Not Found\r\n") << target;
    // Checking the body as well means a 404 that still carried file content would fail.
    EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("root:"), std::string::npos) << target;
  }
}

TEST_F(WebServerTest, SendsThePageHeaderWithCrLfAndTheFileUnchanged) {
  startServer(kPath);
  for (const char* file : {"logo.png", "style.css", "index.html"}) {
    HttpReply reply = get(port, "/Kelvaring/PELDA/" + std::string(file));
    std::string body = content("Web/" + std::string(file));
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK\r\n") << file;
    EXPECT_EQ(reply.body, body) << file;
    // Every line of the header block ends with CR LF: no bare line feed.
    std::string stripped = reply.headerBlock;
    // Erasing every CR LF pair leaves a '\n' only where a line ended with a bare line feed.
    for (std::size_t at; (at = stripped.find("\r\n")) != std::string::npos;) stripped.erase(at, 2);
    EXPECT_EQ(stripped.find('\n'), std::string::npos) << reply.headerBlock;

    std::set<std::string> lines(reply.headerLines.begin(), reply.headerLines.end());
    std::string date;
    for (const std::string& line : reply.headerLines)
      if (line.rfind("Date: ", 0) == 0) date = line;
    // The Date header is in GMT, with a one- or two-digit day and no leading zero.
    EXPECT_TRUE(std::regex_match(date, std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [1-9][0-9]? "
                                                  "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                  "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")))
        << date;
    // All three files, the image and the style sheet included, are expected with the same
    // text/html Content-Type.
    std::set<std::string> expected = {
        "Server: Kelvaring PELDA Driver\r\n",
        date,
        "Cache-Control: private\r\n",
        "Content-Type: text/html; charset=utf-8\r\n",
        "Content-Length: " + std::to_string(body.size()) + "\r\n",
        "Connection: close\r\n",
    };
    // Comparing sets ignores header order, but any header that is missing or extra fails the
    // check.
    EXPECT_EQ(lines, expected) << reply.headerBlock;
  }
}

TEST_F(WebServerTest, EmptyReceiverPathMakesEveryUrlAFileName) {
  startServer("");
  expectServed("/", "Web/index.html");
  expectServed("/index.html", "Web/index.html");
  expectServed("/ConnTest.html?Balance2", "Web/ConnTest.html");
  expectServed("/sub/page.html", "Web/sub/page.html");
  // With an empty receiver path, sub-folders still have no index page and leaving the folder is
  // still refused.
  expectNotFound("/sub/");
  expectNotFound("/../secret.txt");
  expectNotFound("/outside.html");
}

TEST_F(WebServerTest, AMissingWebFolderAnswers404) {
  // A web folder that does not exist gives 404 replies rather than a failure of the server.
  startServer(kPath, plat::join_path(install, "NoWeb"));
  expectNotFound("/Kelvaring/PELDA/");
  expectNotFound("/Kelvaring/PELDA/index.html");
}

TEST_F(WebServerTest, PostIsLeftToTheXmlDaReceiver) {
  startServer(kPath);
  const std::string soap =
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
      "<GetStatus xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"/></soap:Body></soap:Envelope>";
  // The web receiver takes only GET, so a SOAP POST to the same path reaches the XML-DA receiver
  // and gets its answer.
  HttpReply reply = sendRaw(port, "POST /Kelvaring/PELDA HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                       std::to_string(soap.size()) + "\r\n\r\n" + soap);
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(reply.body.find("GetStatusResponse"), std::string::npos) << reply.body;

  // Offered a POST directly, the web receiver declines it and sends nothing.
  SOCmnPointer<WebServer> receiver = SOCmnNew<WebServer>(SOCmnString(kPath), web);
  RecordingHandler handler;
  PlainRequest post(SOSRVHTTP_METHOD_POST, "/Kelvaring/PELDA/index.html");
  // A POST is returned as not handled, with nothing sent, leaving it to other receivers; a GET
  // returns 200 after exactly one send.
  EXPECT_EQ(receiver->handleHTTPRequest(&handler, &post), SOSRVHTTP_NOT_HANDLED);
  EXPECT_EQ(handler.sent, 0);
  PlainRequest getIndex(SOSRVHTTP_METHOD_GET, "/Kelvaring/PELDA/index.html");
  EXPECT_EQ(receiver->handleHTTPRequest(&handler, &getIndex), 200);
  EXPECT_EQ(handler.sent, 1);
}

TEST(WebServerEntry, AddWebServerNeedsTheHttpServer) {
  SODaSEntry entry;
  // Adding the web server fails while no HTTP port is set, and succeeds after setHTTPPort(-1).
  EXPECT_FALSE(entry.addWebServer("Kelvaring/PELDA"));
  entry.setHTTPPort(-1);
  ASSERT_TRUE(entry.addWebServer("Kelvaring/PELDA"));
  auto receivers = entry.getHTTPServer()->getReceivers();
  ASSERT_EQ(receivers.size(), 1u);
  auto* web = dynamic_cast<WebServer*>(receivers[0].get());
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->getReceiverPath(), "Kelvaring/PELDA");
  EXPECT_TRUE(web->getURL().isEmpty());
  // GET is the only method the receiver accepts.
  EXPECT_EQ(web->getMethodMask(), SOSRVHTTP_METHOD_GET);
  // "Web" beside the program's folder.
  EXPECT_EQ(web->getWebFolder(), plat::dir_of(plat::program_dir()) + "/Web");
  entry.terminate();
}

// The pages the installation ships, served from the staged "Web" folder,
// hold what they share inline and load nothing from another origin.
TEST(WebServerEntry, ShippedPagesAreServedAndSelfContained) {
  SOCmnPointer<WebServer> receiver = SOCmnNew<WebServer>(SOCmnString(kPath), std::string(PELDA_STAGE_DIR "/Web"));
  std::string script = plat::read_file(PELDA_SOURCE_DIR "/data/Web/inline/script.js").value_or("?");
  std::string style = plat::read_file(PELDA_SOURCE_DIR "/data/Web/inline/style.css").value_or("?");
  for (const char* page : {"index.html", "ConnTest.html"}) {
    // fileForURL maps a URL to a path without serving it; the query is ignored here too.
    std::optional<std::string> file = receiver->fileForURL("/Kelvaring/PELDA/" + std::string(page) + "?Balance1");
    ASSERT_TRUE(file) << page;
    std::string text = plat::read_file(*file).value_or("");
    // The shared script and style must follow their opening tag verbatim, and no "@COMMON_"
    // placeholder may remain.
    EXPECT_NE(text.find("<script>\n" + script), std::string::npos) << page;
    EXPECT_NE(text.find("<style>\n" + style), std::string::npos) << page;
    EXPECT_EQ(text.find("@COMMON_"), std::string::npos) << page;
    std::smatch link;
    // Case-insensitive search for a src or href whose value starts with http:, https: or //,
    // quoted or not.
    EXPECT_FALSE(std::regex_search(text, link, std::regex(R"((src|href)\s*=\s*["']?(https?:|//))", std::regex::icase)))
        << page << ": " << link.str();
    EXPECT_EQ(text.find("<link"), std::string::npos) << page;
    EXPECT_EQ(text.find("@import"), std::string::npos) << page;
  }
}

}  // namespace
