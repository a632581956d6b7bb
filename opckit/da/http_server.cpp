#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <thread>

#include "opckit/da/http.h"
#include "opckit/da/http_connections.h"
#include "opckit/da/variant.h"
#include "platform/clock.h"

namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string stripSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

WORD methodCode(const std::string& method) {
  if (method == "GET") return SOSRVHTTP_METHOD_GET;
  if (method == "POST") return SOSRVHTTP_METHOD_POST;
  if (method == "HEAD") return SOSRVHTTP_METHOD_HEAD;
  return SOSRVHTTP_METHOD_OTHER;
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Whether cpp-httplib may compress its reply to `request`: gzip or brotli
// is among the codings the client accepts.
bool takesCompression(const SOSrvHTTPRequest& request) {
  std::string codings = lowerCase(request.getHeader("Accept-Encoding").str());
  return codings.find("gzip") != std::string::npos || codings.find("br") != std::string::npos;
}

// cpp-httplib copies what a chunk's sink is given twice (into the chunk and
// its framing); slices keep those copies small beside a large piece.
bool writeInSlices(httplib::DataSink& sink, std::string_view piece) {
  constexpr std::size_t kSlice = 16 * 1024;
  for (std::size_t at = 0; at < piece.size(); at += kSlice)
    if (!sink.write(piece.data() + at, std::min(kSlice, piece.size() - at))) return false;
  return true;
}

// Gives cpp-httplib a body held in pieces: from `offset`, the rest of the
// piece it falls in (at most `length`). cpp-httplib asks for the body in
// order, so a piece it has passed is freed at once; a request to go back
// (a range before one sent already) fails.
class PieceProvider {
 public:
  explicit PieceProvider(std::vector<std::string> pieces)
      : body_(std::make_shared<Body>(Body{std::move(pieces), 0, 0})) {}

  bool operator()(std::size_t offset, std::size_t length, httplib::DataSink& sink) const {
    Body& b = *body_;
    while (b.first < b.pieces.size() && offset >= b.firstOffset + b.pieces[b.first].size()) {
      b.firstOffset += b.pieces[b.first].size();
      std::string().swap(b.pieces[b.first++]);
    }
    if (b.first == b.pieces.size() || offset < b.firstOffset) return false;
    const std::string& piece = b.pieces[b.first];
    const std::size_t at = offset - b.firstOffset;
    return sink.write(piece.data() + at, std::min(length, piece.size() - at));
  }

 private:
  struct Body {
    std::vector<std::string> pieces;
    std::size_t first;  // the first piece not yet passed
    std::size_t firstOffset;  // where it starts in the body
  };
  std::shared_ptr<Body> body_;
};

// Answers through a cpp-httplib response.
class ResponseHandler : public SOSrvHTTPHandler {
 public:
  ResponseHandler(const httplib::Request& req, httplib::Response& res) : req_(req), res_(res) {}

  void sendResponse(SOSrvHTTPRequest*, const SOCmnString& header, const std::string& body) override {
    std::string_view block = header.view();
    std::string contentType = "text/html";
    bool first = true;
    while (!block.empty()) {
      std::size_t end = block.find('\n');
      std::string_view line = block.substr(0, end);
      block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (first) {
        first = false;
        std::size_t space = line.find(' ');
        res_.status = space == std::string_view::npos ? 200 : std::atoi(std::string(line.substr(space + 1)).c_str());
        continue;
      }
      std::size_t colon = line.find(':');
      if (line.empty() || colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      std::string lower = lowerCase(name);
      if (lower == "content-length") continue;  // the library counts the body itself
      if (lower == "content-type") contentType = std::string(value);
      else res_.set_header(name.c_str(), std::string(value));
    }
    res_.set_content(body, contentType.c_str());
  }

  void sendResponse(SOSrvHTTPRequest*, int status, const char* contentType, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) override {
    res_.status = status;
    for (const auto& [name, value] : headers) res_.set_header(name.c_str(), value);
    res_.body = std::move(body);
    res_.set_header("Content-Type", contentType);
  }

  // A body of more than one piece goes out piece by piece through
  // cpp-httplib's content provider, with its whole length; but to a client
  // that takes a compressed reply, it goes whole, to be compressed.
  void sendPieces(SOSrvHTTPRequest* request, int status, const char* contentType,
                  std::vector<std::string> pieces) override {
    if (pieces.size() <= 1 || (request && takesCompression(*request))) {
      SOSrvHTTPHandler::sendPieces(request, status, contentType, std::move(pieces));
      return;
    }
    std::size_t length = 0;
    for (const std::string& piece : pieces) length += piece.size();
    res_.status = status;
    res_.set_content_provider(length, contentType, PieceProvider(std::move(pieces)));
  }

  void answerNotBefore(SOSrvHTTPRequest*, std::chrono::steady_clock::time_point time) override {
    SOSrvHTTPConnections::answerNotBefore(time);
  }

  void sendErrorResponse(SOSrvHTTPRequest*, int status) override {
    res_.status = status;
    res_.set_content(std::to_string(status) + " " + statusText(status) + "\n", "text/plain");
  }

  // A body written while it is sent goes out in chunks as it is written
  // (compressed as it goes, for a client that takes that); to an HTTP/1.0
  // client, which knows no chunks, it goes whole.
  void sendStream(SOSrvHTTPRequest* request, int status, const char* contentType,
                  std::shared_ptr<SOSrvHTTPBodyStream> body) override {
    if (req_.version == "HTTP/1.0") return SOSrvHTTPHandler::sendStream(request, status, contentType, std::move(body));
    res_.status = status;
    res_.set_chunked_content_provider(contentType, [body](std::size_t, httplib::DataSink& sink) {
      std::vector<std::string> pieces;
      if (!body->next(pieces)) return false;  // broken off: the client sees the reply end too soon
      if (pieces.empty()) sink.done();
      for (const std::string& piece : pieces)
        if (!writeInSlices(sink, piece)) return false;
      return true;
    });
  }

 private:
  const httplib::Request& req_;
  httplib::Response& res_;
};

}  // namespace

// A request as cpp-httplib received it, with the body the kit read.
class NativeRequest : public SOSrvHTTPRequest {
 public:
  NativeRequest(const httplib::Request& req, std::string& body)
      : SOSrvHTTPRequest(methodCode(req.method), SOCmnString(req.target.empty() ? req.path : req.target),
                         SOCmnString(req.path)),
        req_(req), body_(body) {}
  SOCmnString getHeader(const std::string& name) const override { return SOCmnString(req_.get_header_value(name.c_str())); }
  std::string getPeerAddress() const override { return req_.remote_addr; }
  const std::string& getBody() const override { return body_; }
  std::string takeBody() override { return std::move(body_); }

 private:
  const httplib::Request& req_;
  std::string& body_;
};

namespace {

// Reads the body of `req` into `body`: 0, or the status that refuses it.
// cpp-httplib bounds only bodies with a Content-Length; the reader here
// bounds every body after its transfer and content decoding.
int readBody(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body) {
  std::string coding = lowerCase(req.get_header_value("Transfer-Encoding"));
  bool chunked = coding == "chunked";
  if (!coding.empty() && !chunked) return 501;
  if (!chunked) {
    if (!req.has_header("Content-Length")) return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ? 411 : 0;
    std::uint64_t length = 0;
    if (!socmn::parseUnsigned(req.get_header_value("Content-Length"), length)) return 400;
    if (length > SOSrvHTTP::kMaxBodySize) return 413;
    // A body as it came (not to be decoded) is taken from the connection as it is.
    bool plain = req.get_header_value("Content-Encoding").empty();
    if (plain && SOSrvHTTPConnections::takeBufferedBody(static_cast<std::size_t>(length), body)) return 0;
    body.reserve(static_cast<std::size_t>(length));  // one allocation, not a string doubling its room
  }
  bool tooLarge = false;
  bool complete = reader([&](const char* data, std::size_t size) {
    tooLarge = size > SOSrvHTTP::kMaxBodySize - body.size();
    if (!tooLarge) body.append(data, size);
    return !tooLarge;
  });
  if (tooLarge) return 413;
  if (complete) return 0;
  return SOSrvHTTPConnections::readTimedOut() ? 408 : 400;
}

// True when the request's Content-Length headers leave its body's end in
// doubt: more than one, or one that is not a number.
bool lengthInDoubt(const httplib::Request& req) {
  std::uint64_t length = 0;
  return req.get_header_value_count("Content-Length") > 1 ||
         (req.has_header("Content-Length") && !socmn::parseUnsigned(req.get_header_value("Content-Length"), length));
}

// Statuses after which the connection's input is not a request's start.
bool endsConnection(int status) {
  return status == 400 || status == 408 || status == 411 || status == 413 || status == 414 || status == 431 ||
         status == 501;
}

// cpp-httplib's server with the kit's connections: an accepted connection
// goes to them instead of a thread of cpp-httplib's own.
class KitServer : public httplib::Server {
 public:
  std::function<void(socket_t)> adopt;

  bool serveRequest(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
    return process_request(stream, closeConnection, connectionClosed, nullptr);
  }

 protected:
  bool process_and_close_socket(socket_t sock) override {
    adopt(sock);
    return true;
  }
};

// cpp-httplib hands each accepted connection over through its task queue;
// the kit's connections take it at once, on the accepting thread.
class HandOver : public httplib::TaskQueue {
 public:
  explicit HandOver(SOSrvHTTPConnections& connections) : connections_(connections) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { connections_.stop(); }

 private:
  SOSrvHTTPConnections& connections_;
};

}  // namespace

void SOSrvHTTPHandler::sendPieces(SOSrvHTTPRequest* request, int status, const char* contentType,
                                  std::vector<std::string> pieces) {
  if (pieces.size() == 1) return sendResponse(request, status, contentType, std::move(pieces.front()));
  std::size_t length = 0;
  for (const std::string& piece : pieces) length += piece.size();
  std::string body;
  body.reserve(length);
  for (std::string& piece : pieces) body += std::exchange(piece, std::string());
  sendResponse(request, status, contentType, std::move(body));
}

void SOSrvHTTPHandler::sendStream(SOSrvHTTPRequest* request, int status, const char* contentType,
                                  std::shared_ptr<SOSrvHTTPBodyStream> body) {
  std::vector<std::string> pieces;
  for (std::vector<std::string> next;;) {
    if (!body->next(next)) return sendResponse(request, 500, contentType, body->failure());
    if (next.empty()) break;
    for (std::string& piece : next) pieces.push_back(std::move(piece));
  }
  sendPieces(request, status, contentType, std::move(pieces));
}

bool SOSrvHTTPReceiver::accepts(const SOSrvHTTPRequest& request) const {
  if (!(methodMask_ & request.getMethod())) return false;
  return url_.isEmpty() || stripSlashes(url_.view()) == stripSlashes(request.getPath().view());
}

namespace {

// A socket closed with its owner.
struct OwnedSocket {
  int fd = -1;
  OwnedSocket() = default;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (fd >= 0) ::close(fd);
  }
};

// Binds [::1]:`port` for this server alone (IPv6 only, not shared), so that
// no other program can serve http://localhost:PORT/ to the clients that try
// IPv6 first. It takes no connections: they are refused and the clients go
// on to IPv4. False when the port is taken there; true also on a machine
// without IPv6 loopback, where there is nothing to hold.
bool holdIpv6Loopback(int port, OwnedSocket& held) {
  held.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (held.fd < 0) return errno == EAFNOSUPPORT;
  const int yes = 1;
  ::setsockopt(held.fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<std::uint16_t>(port));
  return ::bind(held.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EADDRNOTAVAIL;
}

}  // namespace

struct SOSrvHTTP::Impl {
  KitServer server;
  std::unique_ptr<SOSrvHTTPConnections> connections;
  std::thread listener;
  int port = 0;
  socket_t socket = INVALID_SOCKET;
  OwnedSocket ipv6Loopback;
};

namespace {
// cpp-httplib listens with a backlog of 5, so a burst of clients connecting
// at once loses connections (their SYNs are retried a second later). The
// listening socket (cpp-httplib's own socket layer) gets a real backlog.
constexpr int kListenBacklog = 256;
}  // namespace

SOSrvHTTP::SOSrvHTTP() = default;

SOSrvHTTP::~SOSrvHTTP() { stop(); }

bool SOSrvHTTP::addReceiver(const SOCmnPointer<SOSrvHTTPReceiver>& receiver) {
  if (!receiver) return false;
  std::lock_guard lock(mutex_);
  receivers_.push_back(receiver);
  return true;
}

void SOSrvHTTP::setLimits(const SOSrvHTTPLimits& limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

std::vector<SOCmnPointer<SOSrvHTTPReceiver>> SOSrvHTTP::getReceivers() const {
  std::lock_guard lock(mutex_);
  return receivers_;
}

void SOSrvHTTP::dispatch(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) {
  for (const auto& receiver : getReceivers()) {
    if (!receiver->accepts(*request)) continue;
    WORD status = receiver->handleHTTPRequest(handler, request);
    if (request->clientData) receiver->releaseClientData(request->clientData);
    if (status != SOSRVHTTP_NOT_HANDLED) return;
  }
  handler->sendErrorResponse(request, 404);
}

bool SOSrvHTTP::start(const std::string& address, int port, unsigned workers) {
  std::lock_guard lock(mutex_);
  if (impl_) return true;
  auto impl = std::make_unique<Impl>();
  KitServer& server = impl->server;
  impl->connections = std::make_unique<SOSrvHTTPConnections>(
      [&server](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
        return server.serveRequest(stream, closeConnection, connectionClosed);
      },
      limits_, workers);
  SOSrvHTTPConnections* connections = impl->connections.get();
  server.adopt = [connections](socket_t sock) { connections->adopt(sock); };
  server.new_task_queue = [connections] { return new HandOver(*connections); };
  server.set_payload_max_length(kMaxBodySize);
  Impl* raw = impl.get();
  // The port is this server's alone: SO_REUSEADDR lets it bind beside old
  // connections still closing, but cpp-httplib's default SO_REUSEPORT would
  // let a second server bind the same port and take half its connections.
  server.set_socket_options([raw](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    raw->socket = sock;
  });
  // What the replies' Keep-Alive header tells; the connections hold to it.
  server.set_keep_alive_max_count(SOSrvHTTPConnections::kMaxRequestsPerConnection);
  server.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idleTime).count());
  server.set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (endsConnection(res.status)) SOSrvHTTPConnections::closeAfterReply();
  });
  // Refused before cpp-httplib reads a body of either length.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!lengthInDoubt(req)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Connection", "close");
    ResponseHandler(req, res).sendErrorResponse(nullptr, 400);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    std::string body = req.body;
    NativeRequest request(req, body);
    ResponseHandler handler(req, res);
    dispatch(&handler, &request);
  };
  auto serveWithBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    NativeRequest request(req, body);
    ResponseHandler handler(req, res);
    if (int refusal = readBody(req, reader, body)) {
      res.set_header("Connection", "close");
      return handler.sendErrorResponse(&request, refusal);
    }
    dispatch(&handler, &request);
  };
  server.Get(".*", serve);
  server.Options(".*", serve);
  server.Post(".*", serveWithBody);
  server.Put(".*", serveWithBody);
  server.Delete(".*", serveWithBody);
  server.Patch(".*", serveWithBody);
  impl->port = port < 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
  if (impl->port <= 0) return false;
  if (!holdIpv6Loopback(impl->port, impl->ipv6Loopback)) {
    ::close(impl->socket);  // cpp-httplib closes it only once it listened
    return false;
  }
  ::listen(impl->socket, kListenBacklog);
  impl->listener = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 2000 && !server.is_running(); ++i) plat::sleep_ms(1);
  impl_ = std::move(impl);
  return true;
}

void SOSrvHTTP::stop() {
  std::unique_ptr<Impl> impl;
  {
    std::lock_guard lock(mutex_);
    impl.swap(impl_);
  }
  if (!impl) return;
  impl->server.stop();
  if (impl->listener.joinable()) impl->listener.join();
  impl->connections->stop();
}

bool SOSrvHTTP::isRunning() const {
  std::lock_guard lock(mutex_);
  return impl_ != nullptr;
}

int SOSrvHTTP::getPort() const {
  std::lock_guard lock(mutex_);
  return impl_ ? impl_->port : 0;
}

SOCmnString SOSrvHTTP::httpDate(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  sys_days day = floor<days>(time);
  year_month_day ymd{day};
  weekday wd{day};
  auto secondOfDay = duration_cast<seconds>(time - day).count();
  return SOCmnString::formatted("%s, %u %s %d %2.2u:%2.2u:%2.2u GMT", kDays[wd.c_encoding()],
                                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                                static_cast<int>(ymd.year()), static_cast<unsigned>(secondOfDay / 3600),
                                static_cast<unsigned>(secondOfDay / 60 % 60), static_cast<unsigned>(secondOfDay % 60));
}
