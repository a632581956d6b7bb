#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "opckit/da/http.h"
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
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Answers through a cpp-httplib response.
class ResponseHandler : public SOSrvHTTPHandler {
 public:
  explicit ResponseHandler(httplib::Response& res) : res_(res) {}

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

  void sendErrorResponse(SOSrvHTTPRequest*, int status) override {
    res_.status = status;
    res_.set_content(std::to_string(status) + " " + statusText(status) + "\n", "text/plain");
  }

 private:
  httplib::Response& res_;
};

}  // namespace

// A request as cpp-httplib received it.
class NativeRequest : public SOSrvHTTPRequest {
 public:
  explicit NativeRequest(const httplib::Request& req)
      : SOSrvHTTPRequest(methodCode(req.method), SOCmnString(req.target.empty() ? req.path : req.target),
                         SOCmnString(req.path)),
        req_(req) {}
  SOCmnString getHeader(const std::string& name) const override { return SOCmnString(req_.get_header_value(name.c_str())); }
  const std::string& getBody() const override { return req_.body; }

 private:
  const httplib::Request& req_;
};

bool SOSrvHTTPReceiver::accepts(const SOSrvHTTPRequest& request) const {
  if (!(methodMask_ & request.getMethod())) return false;
  return url_.isEmpty() || stripSlashes(url_.view()) == stripSlashes(request.getPath().view());
}

struct SOSrvHTTP::Impl {
  httplib::Server server;
  std::thread listener;
  int port = 0;
  socket_t socket = INVALID_SOCKET;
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
  httplib::Server& server = impl->server;
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Without it every reply waits for the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(kMaxBodySize);
  Impl* raw = impl.get();
  server.set_socket_options([raw](socket_t sock) {
    httplib::default_socket_options(sock);
    raw->socket = sock;
  });
  server.set_keep_alive_max_count(1000);
  server.set_read_timeout(10, 0);
  server.set_write_timeout(10, 0);
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    NativeRequest request(req);
    ResponseHandler handler(res);
    dispatch(&handler, &request);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
  server.Patch(".*", serve);
  impl->port = port < 0 ? server.bind_to_any_port(address) : (server.bind_to_port(address, port) ? port : -1);
  if (impl->port <= 0) return false;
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
