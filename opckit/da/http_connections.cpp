#include "opckit/da/http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "opckit/da/variant.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The most a request may read (head, body and its framing); past it the
// request fails, whatever cpp-httplib still wants to read.
constexpr std::size_t kReadBudget = SOSrvHTTPConnections::kMaxHeadSize + 2 * SOSrvHTTP::kMaxBodySize;
constexpr std::size_t kReceiveChunk = 16 * 1024;
constexpr std::size_t kGatheredOutput = 64 * 1024;
// How often the watcher looks for connections past their time.
constexpr auto kExpiryInterval = std::chrono::milliseconds(100);
constexpr int kEventsPerWait = 64;
// How long a worker waits for the next request of the connection it served
// before it hands the connection to the watcher.
constexpr auto kNextRequestWait = std::chrono::milliseconds(20);
// How long a connection closed after a refusal still takes (and drops) what
// the client sends, so that the refusal reaches it rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kDiscardPerTurn = 256 * 1024;
// Bodies the watcher gathers hold at most this much memory together; past
// it a connection's further bytes wait in its socket until bodies are
// handed on (a body of at most kSmallBody is always taken).
constexpr std::size_t kGatherBudget = 64u << 20;
constexpr std::size_t kSmallBody = 64 * 1024;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmedValue(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
  return value;
}

// How a request's body is framed, as far as the watcher gathers it. A body
// the server refuses without reading it (no or a bad length, one past the
// limit, another transfer coding) counts as none.
struct BodyFraming {
  enum Kind { none, length, chunked } kind = none;
  std::size_t size = 0;  // of a body with a length
  bool expectContinue = false;
};

BodyFraming framingOf(std::string_view head) {
  BodyFraming framing;
  std::string_view length, coding, expect;
  int lengths = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end - at - 2);
    at = end;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = trimmedValue(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Length")) length = value, ++lengths;
    else if (equalsIgnoringCase(name, "Transfer-Encoding") && coding.empty()) coding = value;
    else if (equalsIgnoringCase(name, "Expect") && expect.empty()) expect = value;
  }
  std::uint64_t size = 0;
  if (!coding.empty()) {
    if (equalsIgnoringCase(coding, "chunked")) framing.kind = BodyFraming::chunked;
  } else if (lengths == 1 && socmn::parseUnsigned(length, size) && size > 0 && size <= SOSrvHTTP::kMaxBodySize) {
    framing.kind = BodyFraming::length;
    framing.size = static_cast<std::size_t>(size);
  }
  framing.expectContinue = framing.kind != BodyFraming::none && expect == "100-continue";
  return framing;
}

// After a request that read or wrote this much, the memory freed since is
// given back to the system once no such request has ended for a while: a
// server busy with large requests reuses what its threads hold (no fresh
// memory faulted in page by page at each request), an idle one holds little.
constexpr std::size_t kLargeRequest = 1u << 20;
constexpr auto kQuietBeforeRelease = std::chrono::seconds(1);
// While busy, a thread's heap keeps up to this much free room at its top.
constexpr int kBusyHeapTop = 64 << 20;
constexpr int kQuietHeapTop = 1 << 20;
std::atomic<bool> freedMemoryHeld{false};
std::atomic<Clock::rep> lastLargeRequestEnd{0};

// Large blocks come from the threads' heaps, not from mappings of their own
// (up to the most a mapping threshold may be: a body, its tree and its reply
// stay below it), and a heap keeps its top while the server is busy;
// releaseWhenQuiet() gives the memory back instead.
void fixAllocationThresholds() {
#if !defined(__SANITIZE_ADDRESS__)
  static const bool done = [] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, kBusyHeapTop);
    return true;
  }();
  (void)done;
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// The C library cuts a thread's heap top only when a large block of that
// heap is freed, and malloc_trim() cuts only the main heap's. So each thread
// that served a large request leaves a block of its heap here (one until
// the next release), and the release frees them with the threshold low.
constexpr std::size_t kHeapHandle = 128 * 1024;
std::mutex heapHandlesMutex;
std::vector<void*> heapHandles;
std::uint64_t releases = 0;  // under heapHandlesMutex
thread_local std::uint64_t handleLeftAt = UINT64_MAX;  // the release after which this thread left one

void leaveHeapHandle() {
  std::lock_guard lock(heapHandlesMutex);
  if (handleLeftAt == releases) return;
  if (void* block = std::malloc(kHeapHandle)) {
    heapHandles.push_back(block);
    handleLeftAt = releases;
  }
}
#endif

void releaseFreedMemory() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();  // the sanitizer's allocator takes no malloc_trim
#else
  std::vector<void*> handles;
  {
    std::lock_guard lock(heapHandlesMutex);
    handles.swap(heapHandles);
    ++releases;
  }
  ::mallopt(M_TRIM_THRESHOLD, kQuietHeapTop);
  for (void* block : handles) std::free(block);
  void* volatile own = std::malloc(kHeapHandle);  // the watcher's heap, where bodies are gathered
  std::free(own);
  ::malloc_trim(0);
  ::mallopt(M_TRIM_THRESHOLD, kBusyHeapTop);
#endif
}

void noteLargeRequestEnded() {
#if !defined(__SANITIZE_ADDRESS__)
  leaveHeapHandle();
#endif
  lastLargeRequestEnd = Clock::now().time_since_epoch().count();
  freedMemoryHeld = true;
}

// Gives back what large requests freed once none has ended for
// kQuietBeforeRelease (the watcher asks at each expiry check).
void releaseWhenQuiet() {
  auto last = Clock::time_point(Clock::duration(lastLargeRequestEnd.load()));
  if (!freedMemoryHeld || Clock::now() - last < kQuietBeforeRelease) return;
  freedMemoryHeld = false;
  releaseFreedMemory();
}

// Waits until `socket` is ready for `events` or `deadline` passes.
bool waitFor(int socket, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{socket, events, 0};
    int n = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return true;  // ready, or an error or hang-up the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

// Waits until `socket` has input, the eventfd `others` is readable or
// `deadline` passes; true when the socket has input (or an error or
// hang-up the next call reports).
bool waitForInputOr(int socket, int others, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entries[2] = {{socket, POLLIN, 0}, {others, POLLIN, 0}};
    int n = ::poll(entries, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n > 0) return entries[0].revents != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A short reply of the connection layer itself; best effort, then closed.
void refuse(int socket, int status, const char* reason) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                      "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  [[maybe_unused]] ssize_t sent = ::send(socket, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Sends what the socket takes of `data` without waiting: the bytes sent,
// or -1 when the connection failed.
ssize_t sendAtOnce(int socket, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) sent += static_cast<std::size_t>(n);
    else if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    else if (errno != EINTR) return -1;
  }
  return static_cast<ssize_t>(sent);
}

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

// One client connection: its socket, what arrived and is not yet read, and
// how far the request in it has come.
struct SOSrvHTTPConnections::Connection {
  Connection(int fd, SOSrvHTTPConnections& connections) : socket(fd), owner(connections) { ++owner.open_; }
  ~Connection() {
    ::close(socket);
    owner.forgetPeer(peerIp);
    --owner.open_;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int socket;
  SOSrvHTTPConnections& owner;
  std::string input;
  std::size_t consumed = 0;  // of `input`
  std::size_t bodyHandedOver = 0;  // by takeBufferedBody(), for the request being served
  std::size_t scanned = 0;   // `input` before this holds no end of a head
  Clock::time_point deadline;
  bool requestStarted = false;  // bytes of the next request arrived
  // Nothing arrived since the connection was made or its last reply, since
  // `quietSince`; a new connection may take its place (see adopt()).
  std::atomic<bool> quiet{true};
  Clock::time_point quietSince = Clock::now();
  std::atomic<bool> dropped{false};
  // Closed at the next check even if it is not quiet (see makeRoom()).
  std::atomic<bool> evicted{false};
  bool peerClosed = false;
  bool closeAfterReply = false;
  bool readTimedOut = false;  // the request's body did not come in time
  bool draining = false;  // closing: what arrives is dropped
  unsigned served = 0;
  // The request being gathered (positions in `input`; valid until a worker
  // reads the request, reset by nextRequest()).
  std::size_t headEnd = std::string::npos;  // just past the head, once it is there
  BodyFraming framing;
  std::size_t chunkAt = 0;  // the size line of the next chunk
  std::size_t chunked = 0;  // bytes of the chunks before it
  bool continueSent = false;  // the watcher answered "Expect: 100-continue"
  // A reply the watcher sends: held until its time (see answerNotBefore())
  // or the rest the socket did not take at once; how much of it is sent,
  // and whether the connection stays open after it.
  Clock::time_point replyAt{};
  std::string heldReply;
  std::size_t heldSent = 0;
  bool keepAfterReply = false;
  std::size_t counted = 0;  // of the watcher's gather budget
  // The addresses of both ends, taken once for all of its requests (the
  // client's counted among its address's connections).
  std::string peerIp, localIp;
  int peerPort = 0, localPort = 0;

  std::size_t buffered() const { return input.size() - consumed; }

  // True when a whole request head is buffered.
  bool hasHead() {
    if (headEnd != std::string::npos) return true;
    std::size_t end = input.find("\r\n\r\n", std::max(consumed, scanned));
    if (end == std::string::npos) {
      scanned = input.size() < 3 ? 0 : input.size() - 3;
      return false;
    }
    headEnd = chunkAt = end + 4;
    framing = framingOf(std::string_view(input).substr(consumed, headEnd - consumed));
    if (framing.kind == BodyFraming::length) input.reserve(headEnd + framing.size);  // room made once, not doubled
    return true;
  }

  // True when the whole request is buffered: its head and as much of its
  // body as the server reads (a body it refuses unread counts as none).
  bool hasRequest() {
    if (!hasHead()) return false;
    if (framing.kind == BodyFraming::length) return input.size() - headEnd >= framing.size;
    return framing.kind == BodyFraming::none || hasLastChunk();
  }

  // The bytes the request may have buffered.
  std::size_t wanted() const {
    if (headEnd == std::string::npos) return kMaxHeadSize;
    return headEnd - consumed + (framing.kind == BodyFraming::length ? framing.size : kReadBudget - kMaxHeadSize);
  }

  // True when the last chunk and the end of its trailer are buffered, or
  // the chunks are malformed or past the body limit (the worker refuses
  // them from what is buffered).
  bool hasLastChunk() {
    while (chunkAt <= input.size()) {
      std::size_t lineEnd = input.find("\r\n", chunkAt);
      if (lineEnd == std::string::npos) return input.size() - chunkAt > kMaxChunkLine;
      std::uint64_t size = 0;
      const char* digits = input.data() + chunkAt;
      auto [end, error] = std::from_chars(digits, input.data() + lineEnd, size, 16);
      if (error != std::errc() || end == digits || size > SOSrvHTTP::kMaxBodySize - chunked) return true;
      if (size == 0)
        return input.find("\r\n\r\n", lineEnd) != std::string::npos || input.size() - lineEnd > kMaxHeadSize;
      chunked += static_cast<std::size_t>(size);
      chunkAt = lineEnd + 2 + static_cast<std::size_t>(size) + 2;
    }
    return false;
  }

  void nextRequest() {
    headEnd = std::string::npos;
    framing = {};
    chunkAt = chunked = 0;
    continueSent = false;
  }

  // Appends what has arrived while fewer than `limit` bytes are buffered;
  // true when anything came.
  bool receive(std::size_t limit) {
    bool got = false;
    while (!peerClosed && buffered() < limit) {
      char chunk[kReceiveChunk];
      ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
      if (n > 0) {
        input.append(chunk, static_cast<std::size_t>(n));
        got = true;
        quiet = false;
        if (static_cast<std::size_t>(n) < sizeof chunk) break;  // all there was, most likely
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        peerClosed = true;
      } else if (errno != EINTR) {
        break;  // nothing more for now
      }
    }
    return got;
  }

  // Receives the request's head, and its body once the head is there.
  bool receiveRequest() {
    bool got = receive(wanted());
    if (hasHead() && buffered() < wanted()) got = receive(wanted()) || got;
    return got;
  }

  // Answers "Expect: 100-continue" once the head is there, so that the
  // client sends the body the watcher waits for.
  void sendContinue() {
    if (continueSent || !hasHead() || !framing.expectContinue || hasRequest()) return;
    continueSent = true;
    [[maybe_unused]] ssize_t sent = ::send(socket, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Drops what has arrived, at most kDiscardPerTurn bytes (the watcher
  // has other connections to see to).
  void discardInput() {
    std::size_t dropped = 0;
    do {
      dropped += input.size();
      input.clear();
      consumed = scanned = 0;
    } while (dropped < kDiscardPerTurn && receive(kReceiveChunk));
  }

  // Forgets what was read, and the room a large body took.
  void dropConsumed() {
    input.erase(0, consumed);
    scanned = scanned > consumed ? scanned - consumed : 0;
    consumed = 0;
    if (input.capacity() > 2 * kMaxHeadSize) input.shrink_to_fit();
  }
};

thread_local SOSrvHTTPConnections::Connection* SOSrvHTTPConnections::served_ = nullptr;

// The stream cpp-httplib reads one request from and writes its reply to.
class SOSrvHTTPConnections::Stream : public httplib::Stream {
 public:
  Stream(Connection& connection, const SOSrvHTTPLimits& limits)
      : c_(connection), readDeadline_(Clock::now() + limits.bodyTime) {}

  bool is_readable() const override { return c_.buffered() > 0 || waitFor(c_.socket, POLLIN, readDeadline_); }
  // Writes never wait: what the socket does not take goes to the watcher.
  bool is_writable() const override { return !c_.peerClosed; }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.buffered() == 0 && !fill()) return c_.peerClosed ? 0 : -1;
    std::size_t n = std::min(size, c_.buffered());
    std::memcpy(ptr, c_.input.data() + c_.consumed, n);
    c_.consumed += n;
    read_ += n;
    if (c_.buffered() == 0) c_.dropConsumed();  // a large body's room is not held while it is served
    return static_cast<ssize_t>(n);
  }

  // Takes the gathered output (a reply held for later).
  std::string takeOutput() { return std::exchange(output_, {}); }

  std::size_t bytesRead() const { return read_; }
  std::size_t bytesWritten() const { return written_; }

  // Small writes are gathered and sent together (a reply's head and body
  // in one packet): by flush(), before the stream waits for input, or when
  // a large write follows.
  ssize_t write(const char* ptr, size_t size) override {
    if (c_.continueSent && std::string_view(ptr, size) == kContinue) {
      c_.continueSent = false;  // the watcher sent it already
      return static_cast<ssize_t>(size);
    }
    if (output_.size() + size <= kGatheredOutput || c_.replyAt != Clock::time_point()) {
      output_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    return flush() && send(std::string_view(ptr, size)) ? static_cast<ssize_t>(size) : -1;
  }

  bool flush() {
    bool sent = send(output_);
    output_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peerIp;
    port = c_.peerPort;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.localIp;
    port = c_.localPort;
  }
  socket_t socket() const override { return c_.socket; }

 private:
  // Sends what the socket takes of `data` at once; the rest is kept with
  // the connection for the watcher to send, so no worker waits for a
  // client that does not read. False when the connection failed.
  bool send(std::string_view data) {
    written_ += data.size();
    if (c_.heldReply.empty()) {
      ssize_t sent = sendAtOnce(c_.socket, data);
      if (sent < 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    c_.heldReply.append(data);
    return true;
  }

  // Waits for more input within the read deadline and the read budget
  // (what was written goes out first: the client may wait for it).
  bool fill() {
    if (read_ >= kReadBudget || !flush()) return false;
    c_.dropConsumed();
    while (!c_.receive(kReceiveChunk)) {
      if (c_.peerClosed) return false;
      if (!waitFor(c_.socket, POLLIN, readDeadline_)) {
        c_.readTimedOut = Clock::now() >= readDeadline_;
        return false;
      }
    }
    return true;
  }

  Connection& c_;
  const Clock::time_point readDeadline_;
  std::size_t read_ = 0;
  std::size_t written_ = 0;
  std::string output_;
};

SOSrvHTTPConnections::SOSrvHTTPConnections(RequestServer serve, const SOSrvHTTPLimits& limits, unsigned workers)
    : serve_(std::move(serve)), limits_(limits), epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), othersWaitSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;  // the wake-up
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  fixAllocationThresholds();
  watcher_ = std::thread([this] { watch(); });
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) {
    std::condition_variable& wake = wakes_.emplace_back();
    workers_.emplace_back([this, &wake] { work(wake); });
  }
}

SOSrvHTTPConnections::~SOSrvHTTPConnections() {
  stop();
  ::close(wake_);
  ::close(othersWaitSignal_);
  ::close(epoll_);
}

void SOSrvHTTPConnections::closeAfterReply() {
  if (served_) served_->closeAfterReply = true;
}

bool SOSrvHTTPConnections::readTimedOut() { return served_ && served_->readTimedOut; }

void SOSrvHTTPConnections::answerNotBefore(std::chrono::steady_clock::time_point time) {
  if (served_) served_->replyAt = time;
}

bool SOSrvHTTPConnections::takeBufferedBody(std::size_t length, std::string& body) {
  Connection* c = served_;
  if (!c || c->buffered() < length) return false;
  std::string rest = c->input.substr(c->consumed + length);  // a pipelined request's start, if any
  body = std::move(c->input);
  body.erase(0, c->consumed);
  body.resize(length);
  c->input = std::move(rest);
  c->consumed = c->scanned = 0;
  c->bodyHandedOver += length;
  return true;
}

void SOSrvHTTPConnections::adopt(int socket) {
  auto connection = std::make_unique<Connection>(socket, *this);
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    addressOf(address, connection->peerIp, connection->peerPort);
  length = sizeof address;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    addressOf(address, connection->localIp, connection->localPort);
  if (!makeRoom(connection->peerIp, countPeer(connection->peerIp))) {
    refuse(socket, 503, "Service Unavailable");
    return;
  }
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
  // Without it every reply waits for the peer's delayed acknowledgement.
  int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  connection->requestStarted = true;
  connection->deadline = Clock::now() + limits_.headTime;
  park(std::move(connection));
}

std::size_t SOSrvHTTPConnections::peerShare() const { return std::max<std::size_t>(limits_.maxConnections / 4, 1); }

std::size_t SOSrvHTTPConnections::countPeer(const std::string& peer) {
  std::lock_guard lock(peersMutex_);
  return ++peers_[peer];
}

void SOSrvHTTPConnections::forgetPeer(const std::string& peer) {
  std::lock_guard lock(peersMutex_);
  auto it = peers_.find(peer);
  if (it != peers_.end() && --it->second == 0) peers_.erase(it);
}

// The address that holds the most connections, with how many.
std::pair<std::string, std::size_t> SOSrvHTTPConnections::largestPeer() {
  std::lock_guard lock(peersMutex_);
  auto it = std::max_element(peers_.begin(), peers_.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  if (it == peers_.end()) return {};
  return {it->first, it->second};
}

// Makes room for a new connection from `peer`, which holds `fromPeer`
// connections with it; false when there is none. An address past its share
// of the connections makes room itself: its connection that has been quiet
// longest gives way (it sent nothing since it was made or since its last
// reply). At the bound, the address that holds the most connections gives
// one of its waiting connections whatever it does (trickling, holding a
// reply, idle), else the quietest connection of all gives way. So idle or
// slow connections of one address cannot shut the others out.
bool SOSrvHTTPConnections::makeRoom(const std::string& peer, std::size_t fromPeer) {
  if (fromPeer > peerShare()) return dropQuietest(&peer);
  if (open_ <= limits_.maxConnections) return true;
  auto [largest, count] = largestPeer();
  return (count > fromPeer && evictOne(largest)) || dropQuietest(nullptr);
}

// Marks the waiting connection (of `peer`, or of any address) that has been
// quiet longest; the watcher closes it. False when there is none.
bool SOSrvHTTPConnections::dropQuietest(const std::string* peer) {
  std::lock_guard lock(mutex_);
  Connection* oldest = nullptr;
  for (const auto& [connection, owned] : waiting_) {
    if (connection->quiet && !connection->dropped && !connection->draining && (!peer || connection->peerIp == *peer) &&
        (!oldest || connection->quietSince < oldest->quietSince))
      oldest = connection;
  }
  if (oldest) oldest->dropped = true;
  return oldest != nullptr;
}

// Marks a waiting connection of `peer`, whatever it does; the watcher
// closes it. False when there is none.
bool SOSrvHTTPConnections::evictOne(const std::string& peer) {
  std::lock_guard lock(mutex_);
  for (const auto& [connection, owned] : waiting_) {
    if (connection->peerIp == peer && !connection->evicted && !connection->draining) {
      connection->evicted = true;
      return true;
    }
  }
  return false;
}

void SOSrvHTTPConnections::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    signalOthersWait();
    // Requests being served read no more; their replies still go out.
    for (Connection* connection : serving_) ::shutdown(connection->socket, SHUT_RD);
  }
  for (std::condition_variable& wake : wakes_) wake.notify_one();
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_, &one, sizeof one);
  watcher_.join();
  for (auto& worker : workers_) worker.join();
  std::lock_guard lock(mutex_);
  waiting_.clear();
  ready_.clear();
}

// ---- the waiting connections ----------------------------------------------

void SOSrvHTTPConnections::park(std::unique_ptr<Connection> connection) {
  if (connection->heldReply.empty()) connection->sendContinue();
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  Connection* raw = connection.get();
  epoll_event event = watchedEvents(raw);
  waiting_.emplace(raw, std::move(connection));
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, raw->socket, &event);
}

std::unique_ptr<SOSrvHTTPConnections::Connection> SOSrvHTTPConnections::takeWaiting(Connection* connection) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(connection);
  std::unique_ptr<Connection> taken = std::move(it->second);
  waiting_.erase(it);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, taken->socket, nullptr);
  release(*taken);
  return taken;
}

void SOSrvHTTPConnections::watch() {
  epoll_event events[kEventsPerWait];
  auto nextExpiry = Clock::now() + kExpiryInterval;
  for (;;) {
    int count = ::epoll_wait(epoll_, events, kEventsPerWait, static_cast<int>(kExpiryInterval.count()));
    if (stopping_) return;
    for (int i = 0; i < count; ++i) {
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      if (!connection) continue;
      if (connection->heldReply.empty()) received(connection);
      else if (connection->replyAt != Clock::time_point()) takeWaiting(connection).reset();  // the client closed it
      else sendHeld(connection);
    }
    if (Clock::now() >= nextExpiry) {
      expireWaiting();
      releaseWhenQuiet();
      nextExpiry = Clock::now() + kExpiryInterval;
    }
  }
}

// Only this thread takes connections out of the waiting ones, so
// `connection` is still there. A connection goes to the workers once its
// whole request is there, so a slow body holds no worker.
void SOSrvHTTPConnections::received(Connection* connection) {
  if (connection->draining) {
    connection->discardInput();
  } else {
    if (!gather(*connection)) return;
    if (connection->hasRequest()) return makeReady(takeWaiting(connection));
    if (!connection->hasHead() && connection->buffered() >= kMaxHeadSize) {
      refuse(connection->socket, 431, "Request Header Fields Too Large");
      return takeWaiting(connection).reset();
    }
    connection->sendContinue();
  }
  if (connection->peerClosed) return takeWaiting(connection).reset();
  watchAgain(connection);
}

void SOSrvHTTPConnections::watchAgain(Connection* connection) {
  epoll_event event = watchedEvents(connection);
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection->socket, &event);
}

// What the watcher waits for on a waiting connection: its next request,
// room in its socket for the reply it sends, or (while a reply waits for
// its time) the client closing it.
epoll_event SOSrvHTTPConnections::watchedEvents(Connection* connection) {
  epoll_event event{};
  if (connection->heldReply.empty()) event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  else event.events = (connection->replyAt != Clock::time_point() ? EPOLLRDHUP : EPOLLOUT) | EPOLLONESHOT;
  event.data.ptr = connection;
  return event;
}

// Sends what the socket takes of the connection's held reply; once all of
// it is sent the connection goes on as after any reply.
void SOSrvHTTPConnections::sendHeld(Connection* connection) {
  ssize_t sent = sendAtOnce(connection->socket, std::string_view(connection->heldReply).substr(connection->heldSent));
  if (sent < 0) return takeWaiting(connection).reset();
  connection->heldSent += static_cast<std::size_t>(sent);
  if (connection->heldSent < connection->heldReply.size()) return watchAgain(connection);
  connection->heldReply = std::string();
  connection->heldSent = 0;
  afterReply(takeWaiting(connection), connection->keepAfterReply);
}

// Reads what arrived for the connection's request, its body only once the
// body is let in; false when a large body must wait for room in the gather
// budget (the connection is watched again at the next expiry check).
bool SOSrvHTTPConnections::gather(Connection& connection) {
  if (!admit(connection)) return false;
  bool hadHead = connection.headEnd != std::string::npos;
  if (connection.receive(connection.wanted()) && !connection.requestStarted) {
    connection.requestStarted = true;
    connection.deadline = Clock::now() + limits_.headTime;
  }
  if (hadHead || !connection.hasHead()) return true;
  connection.deadline = Clock::now() + limits_.bodyTime;
  if (!admit(connection)) return false;
  if (connection.buffered() < connection.wanted()) connection.receive(connection.wanted());
  return true;
}

// A large body is let in while the budget has room, and then takes the room
// it may need, so that every body let in can be completed. The bodies of
// one client address take at most a quarter of the budget, so that one
// client cannot make the others' large requests wait.
bool SOSrvHTTPConnections::admit(Connection& connection) {
  if (connection.counted != 0 || connection.wanted() <= kMaxHeadSize + kSmallBody) return true;
  auto peer = gatheredByPeer_.find(connection.peerIp);
  if (gathered_ >= kGatherBudget || (peer != gatheredByPeer_.end() && peer->second >= kGatherBudget / 4)) {
    stalled_.push_back(&connection);
    connection.deadline = Clock::now() + limits_.bodyTime;  // it waits for the server, not for its client
    return false;
  }
  connection.counted = connection.wanted();
  gathered_ += connection.counted;
  gatheredByPeer_[connection.peerIp] += connection.counted;
  return true;
}

// Gives the connection's share of the gather budget back (watcher only).
void SOSrvHTTPConnections::release(Connection& connection) {
  if (connection.counted == 0) return;
  gathered_ -= connection.counted;
  auto peer = gatheredByPeer_.find(connection.peerIp);
  if ((peer->second -= connection.counted) == 0) gatheredByPeer_.erase(peer);
  connection.counted = 0;
}

// Closes the connections past their time or given way to others; a reply
// held until its time is then sent, within the write time.
void SOSrvHTTPConnections::expireWaiting() {
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      Connection& connection = *it->first;
      bool drop = (connection.dropped && connection.quiet) || connection.evicted;
      if (now < connection.deadline && !drop) {
        ++it;
      } else if (connection.replyAt != Clock::time_point() && !drop) {
        connection.replyAt = {};
        connection.deadline = now + limits_.writeTime;
        watchAgain(&connection);
        ++it;
      } else {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, connection.socket, nullptr);
        release(connection);
        expired.push_back(std::move(it->second));
        it = waiting_.erase(it);
      }
    }
    for (Connection* connection : stalled_)
      if (waiting_.count(connection)) watchAgain(connection);
    stalled_.clear();
  }
  for (auto& connection : expired)
    if (!connection->draining && connection->heldReply.empty() && connection->buffered() > 0)
      refuse(connection->socket, 408, "Request Timeout");
}

// ---- the workers ----------------------------------------------------------

// The worker that went idle last takes the connection.
void SOSrvHTTPConnections::makeReady(std::unique_ptr<Connection> connection) {
  std::condition_variable* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(connection));
    countWaiting();
    if (idle_.empty()) return;
    wake = idle_.back();
    idle_.pop_back();
  }
  wake->notify_one();
}

std::unique_ptr<SOSrvHTTPConnections::Connection> SOSrvHTTPConnections::nextReady(std::condition_variable& wake) {
  std::unique_lock lock(mutex_);
  ++idleWorkers_;
  countWaiting();
  while (!stopping_ && ready_.empty()) {
    idle_.push_back(&wake);
    wake.wait(lock);
    std::erase(idle_, &wake);  // still there when it woke by itself
  }
  --idleWorkers_;
  if (stopping_) return nullptr;
  std::unique_ptr<Connection> connection = std::move(ready_.front());
  ready_.pop_front();
  countWaiting();
  serving_.insert(connection.get());
  return connection;
}

void SOSrvHTTPConnections::work(std::condition_variable& wake) {
  while (std::unique_ptr<Connection> connection = nextReady(wake)) serve(std::move(connection));
}

// Serves the requests of a connection while their heads are there and no
// other connection waits for a worker (a client that answers a reply with
// its next request at once keeps its worker). A reply that waits for its
// time or that the client does not take at once goes with the connection
// to the watcher. Then the connection goes to the back of the ready ones
// when its next head is there, else to the waiting ones.
void SOSrvHTTPConnections::serve(std::unique_ptr<Connection> connection) {
  bool keep = serveRequest(*connection);
  while (keep && connection->heldReply.empty() && !othersWait() && nextRequestCame(*connection))
    keep = serveRequest(*connection);
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    serving_.erase(connection.get());
    stopping = stopping_;
  }
  if (stopping) return;
  if (!connection->heldReply.empty()) return holdReply(std::move(connection), keep);
  afterReply(std::move(connection), keep);
}

// The connection closes after its reply, or waits for its next request.
void SOSrvHTTPConnections::afterReply(std::unique_ptr<Connection> connection, bool keep) {
  if (!keep) {
    if (connection->closeAfterReply) linger(std::move(connection));
    return;
  }
  connection->dropConsumed();
  connection->receiveRequest();
  if (connection->hasRequest()) return makeReady(std::move(connection));
  if (connection->peerClosed) return;
  connection->requestStarted = connection->buffered() > 0;
  connection->quiet = !connection->requestStarted;
  connection->quietSince = Clock::now();
  connection->dropped = false;
  auto wait = connection->hasHead() ? limits_.bodyTime : connection->requestStarted ? limits_.headTime : limits_.idleTime;
  connection->deadline = Clock::now() + wait;
  park(std::move(connection));
}

// True when the next request came whole at once. The wait ends early when
// other connections come to wait for a worker.
bool SOSrvHTTPConnections::nextRequestCame(Connection& connection) {
  connection.dropConsumed();
  auto end = Clock::now() + kNextRequestWait;
  while (!connection.hasRequest()) {
    if (connection.peerClosed || othersWait() || !waitForInputOr(connection.socket, othersWaitSignal_, end))
      return false;
    connection.receiveRequest();
  }
  return true;
}

// True while connections wait that no idle worker will take (or the
// connections stop).
bool SOSrvHTTPConnections::othersWait() const { return waitingForWorker_ || stopping_; }

// The signal is readable while othersWait() holds, so that it ends the
// workers' waits for their connections' next requests.
void SOSrvHTTPConnections::countWaiting() {
  bool waiting = ready_.size() > idleWorkers_;
  if (waiting == waitingForWorker_) return;
  waitingForWorker_ = waiting;
  if (waiting) signalOthersWait();
  else if (!stopping_) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t read = ::read(othersWaitSignal_, &count, sizeof count);
  }
}

void SOSrvHTTPConnections::signalOthersWait() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(othersWaitSignal_, &one, sizeof one);
}

// The watcher sends the held reply without a worker: once it is due, as
// the socket takes it, or the connection is closed past the write time.
void SOSrvHTTPConnections::holdReply(std::unique_ptr<Connection> connection, bool keep) {
  connection->keepAfterReply = keep;
  bool waitsForItsTime = connection->replyAt != Clock::time_point();
  connection->deadline = waitsForItsTime ? connection->replyAt : Clock::now() + limits_.writeTime;
  park(std::move(connection));
}

// Ends the connection's sending and drops what the client still sends for
// a while before it is closed.
void SOSrvHTTPConnections::linger(std::unique_ptr<Connection> connection) {
  ::shutdown(connection->socket, SHUT_WR);
  connection->draining = true;
  connection->deadline = Clock::now() + kLingerTime;
  park(std::move(connection));
}

// True when the connection stays open for another request.
bool SOSrvHTTPConnections::serveRequest(Connection& connection) {
  bool closeConnection = connection.served + 1 >= kMaxRequestsPerConnection;
  bool connectionClosed = false;
  connection.readTimedOut = false;
  connection.replyAt = {};
  connection.bodyHandedOver = 0;
  bool written = false;
  Stream stream(connection, limits_);
  served_ = &connection;
  try {
    written = serve_(stream, closeConnection, connectionClosed);
    if (written && connection.replyAt > Clock::now()) connection.heldReply += stream.takeOutput();
    else written = written && stream.flush();
  } catch (...) {
    written = false;  // nothing sensible can follow on this connection
  }
  if (!written) connection.heldReply = std::string();
  if (connection.heldReply.empty() || connection.replyAt <= Clock::now()) connection.replyAt = {};
  served_ = nullptr;
  ++connection.served;
  connection.nextRequest();
  if (stream.bytesRead() + connection.bodyHandedOver + stream.bytesWritten() >= kLargeRequest) noteLargeRequestEnded();
  return written && !closeConnection && !connectionClosed && !connection.closeAfterReply;
}
