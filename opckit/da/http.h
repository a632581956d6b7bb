#pragma once
// The kit's HTTP server (cpp-httplib) and its receivers. Each request is
// offered to the receivers in the order they were added until one takes it;
// a receiver declines with SOSRVHTTP_NOT_HANDLED.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"
#include "opckit/da/results.h"

inline constexpr WORD SOSRVHTTP_METHOD_GET = 0x0001;
inline constexpr WORD SOSRVHTTP_METHOD_POST = 0x0002;
inline constexpr WORD SOSRVHTTP_METHOD_HEAD = 0x0004;
inline constexpr WORD SOSRVHTTP_METHOD_OTHER = 0x8000;
inline constexpr WORD SOSRVHTTP_NOT_HANDLED = 0xFFFF;

class SOSrvHTTPRequest {
 public:
  SOSrvHTTPRequest(WORD method, SOCmnString url, SOCmnString path)
      : method_(method), url_(std::move(url)), path_(std::move(path)) {}
  virtual ~SOSrvHTTPRequest() = default;

  WORD getMethod() const { return method_; }
  // The request target as sent: path and query ("/x/y?z").
  const SOCmnString& getURL() const { return url_; }
  // The path without the query.
  const SOCmnString& getPath() const { return path_; }
  // A header value ("" when absent); names compare without regard to case.
  virtual SOCmnString getHeader(const std::string& name) const = 0;
  // The client's network address ("" when unknown).
  virtual std::string getPeerAddress() const { return {}; }
  virtual const std::string& getBody() const = 0;
  // The body, moved out to a reply that keeps it while it is sent (a copy
  // where the request cannot give it away).
  virtual std::string takeBody() { return getBody(); }

  // Data a receiver keeps with the request; released through the
  // receiver's releaseClientData() when the request is done.
  SOCmnPointer<SOCmnObject> clientData;

 private:
  WORD method_;
  SOCmnString url_;
  SOCmnString path_;
};

// The body of a reply that is written while it is sent.
class SOSrvHTTPBodyStream {
 public:
  virtual ~SOSrvHTTPBodyStream() = default;
  // The body's next pieces, in order; none once it is complete. False when
  // it cannot be completed: a reply whose start was sent is then broken
  // off, and one not yet begun is answered with failure() instead.
  virtual bool next(std::vector<std::string>& pieces) = 0;
  // The whole reply (status 500) that takes the place of a failed body.
  virtual std::string failure() const = 0;
};

// Sends the answer of one request.
class SOSrvHTTPHandler {
 public:
  virtual ~SOSrvHTTPHandler() = default;
  // A complete header block ("HTTP/1.1 200 OK\nName: value\n...\n\n") and the body.
  virtual void sendResponse(SOSrvHTTPRequest* request, const SOCmnString& header, const std::string& body) = 0;
  virtual void sendResponse(SOSrvHTTPRequest* request, int status, const char* contentType, std::string body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) = 0;
  // The same, with the body in the pieces it was written in, sent one after
  // another (a large reply is not joined into one string first).
  virtual void sendPieces(SOSrvHTTPRequest* request, int status, const char* contentType,
                          std::vector<std::string> pieces);
  // The same, with a body written while it is sent; a handler without a
  // connection sends it whole once it is written.
  virtual void sendStream(SOSrvHTTPRequest* request, int status, const char* contentType,
                          std::shared_ptr<SOSrvHTTPBodyStream> body);
  // The kit's standard error reply with `status`.
  virtual void sendErrorResponse(SOSrvHTTPRequest* request, int status) = 0;
  // The answer is sent no earlier than `time` (without holding a worker
  // while it waits); a handler without a connection sends it at once.
  virtual void answerNotBefore(SOSrvHTTPRequest*, std::chrono::steady_clock::time_point) {}
};

class SOSrvHTTPReceiver : public SOCmnObject {
 public:
  WORD getMethodMask() const { return methodMask_; }
  void setMethodMask(WORD mask) { methodMask_ = mask; }
  // The receiver's URL path ("" offers it every request).
  const SOCmnString& getURL() const { return url_; }
  void setURL(const SOCmnString& url) { url_ = url; }

  // Serves a request: the HTTP status dealt with, or SOSRVHTTP_NOT_HANDLED.
  virtual WORD handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) = 0;
  // Drops the data a request kept for this receiver.
  virtual void releaseClientData(SOCmnPointer<SOCmnObject>& data) { data = nullptr; }

  // True when the request's method and path are for this receiver.
  bool accepts(const SOSrvHTTPRequest& request) const;

 private:
  WORD methodMask_ = SOSRVHTTP_METHOD_GET | SOSRVHTTP_METHOD_POST;
  SOCmnString url_;
};

// What the HTTP server allows a client (see SOSrvHTTP).
struct SOSrvHTTPLimits {
  // From connecting, or from the first byte of a request, to its whole head.
  std::chrono::milliseconds headTime{10000};
  // From the whole head to the whole body.
  std::chrono::milliseconds bodyTime{30000};
  // A kept-alive connection without a new request.
  std::chrono::milliseconds idleTime{5000};
  // For the client to take a reply.
  std::chrono::milliseconds writeTime{30000};
  // Connections open at once, of one client address at most a quarter;
  // more are answered 503 and closed (see http_connections.h).
  std::size_t maxConnections = 1000;
};

// The HTTP server: cpp-httplib parses requests and writes replies, and the
// kit schedules the connections (see http_connections.h), so slow or idle
// clients hold no worker and kept-alive clients are served in turn.
// Request bodies are bounded however they are framed: past kMaxBodySize
// 413, a POST with neither a length nor chunks 411, another transfer coding
// 501; the connection is closed after such a refusal.
class SOSrvHTTP {
 public:
  // The largest request body taken (after any content decoding).
  static constexpr std::size_t kMaxBodySize = 4 * 1024 * 1024;

  SOSrvHTTP();
  ~SOSrvHTTP();
  SOSrvHTTP(const SOSrvHTTP&) = delete;
  SOSrvHTTP& operator=(const SOSrvHTTP&) = delete;

  bool addReceiver(const SOCmnPointer<SOSrvHTTPReceiver>& receiver);
  // Taken by the next start().
  void setLimits(const SOSrvHTTPLimits& limits);
  std::vector<SOCmnPointer<SOSrvHTTPReceiver>> getReceivers() const;

  // Listens on `address`:`port` (port -1: any free port) with `workers`
  // threads. False when the port cannot be bound.
  bool start(const std::string& address, int port, unsigned workers);
  void stop();
  bool isRunning() const;
  int getPort() const;  // the bound port, 0 while stopped

  // A time in the HTTP date form: "Mon, 4 Jan 2027 09:05:03 GMT" (day of
  // the month without a leading zero).
  static SOCmnString httpDate(std::chrono::system_clock::time_point time);

  // Serves one request through the receivers (also used without a socket).
  void dispatch(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  std::vector<SOCmnPointer<SOSrvHTTPReceiver>> receivers_;
  SOSrvHTTPLimits limits_;
};
