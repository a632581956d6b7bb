#pragma once
// SOSrvHTTPConnections: the connections of the kit's HTTP server and the
// workers that serve them. cpp-httplib accepts connections, parses requests
// and writes replies; this class decides when each connection is served, so
// that slow, idle or busy clients cannot take the workers from the others:
//  - A connection waits for its next request without a worker. One thread
//    watches every waiting connection (epoll), reads what arrives, and hands
//    a connection to the workers only once a whole request (head and body)
//    is there; a large body is let in only while the bodies let in before
//    leave room in a memory budget, and waits in its socket otherwise.
//  - The workers take connections in the order their heads came in, so
//    kept-alive clients are served in turn; the worker that went idle last
//    takes the next one (its heap and caches are warm from its last
//    request, where the longest idle one would fault in room of its own for
//    a large request). A worker stays with its
//    connection for the next request (a client that sends it at once) only
//    while no other connection waits for a worker.
//  - A head must arrive within the head time and be at most kMaxHeadSize
//    bytes (else 408 or 431), a body within the body time, a reply be taken
//    within the write time; an idle connection is closed after the idle time.
//  - No worker waits for a client to take its reply: what the socket does
//    not take at once the watcher sends as the socket takes it.
//  - One client address holds at most a quarter of the connections and of
//    the large bodies' budget; at the bound, the address that holds the
//    most connections gives one up for another address's new connection.
//  - A connection whose request was refused (its input may hold the rest of
//    a body) is closed after the reply: first its sending ends, then the
//    watcher drops what still arrives for a short while, so the client
//    reads the refusal rather than a reset.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "opckit/da/http.h"

namespace httplib {
class Stream;
}
struct epoll_event;

class SOSrvHTTPConnections {
 public:
  // Serves one request read from `stream`; true when its reply was written.
  // `closeConnection` asks for a reply that closes the connection;
  // `connectionClosed` tells that the client asked for it.
  using RequestServer = std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed)>;

  static constexpr std::size_t kMaxHeadSize = 32 * 1024;
  static constexpr unsigned kMaxRequestsPerConnection = 1000;

  SOSrvHTTPConnections(RequestServer serve, const SOSrvHTTPLimits& limits, unsigned workers);
  ~SOSrvHTTPConnections();
  SOSrvHTTPConnections(const SOSrvHTTPConnections&) = delete;
  SOSrvHTTPConnections& operator=(const SOSrvHTTPConnections&) = delete;

  // Takes an accepted socket, if there is room for it (see makeRoom());
  // else 503 and closed.
  void adopt(int socket);
  // Closes the waiting connections, ends the reading of requests being
  // served and waits for their workers (what a socket has not taken of a
  // reply by then is dropped). Connections are refused afterwards.
  void stop();
  // The connection of the request this thread serves is closed after its
  // reply (its input may hold the rest of a refused body).
  static void closeAfterReply();
  // True when the request this thread serves could not be read in time.
  static bool readTimedOut();
  // The reply to the request this thread serves is sent no earlier than
  // `time`: it is kept with the connection, which waits without a worker.
  static void answerNotBefore(std::chrono::steady_clock::time_point time);
  // When the `length` bytes of body that follow what was read of the
  // request this thread serves are all buffered (as the watcher gathers a
  // body of a declared length), they become `body` without a copy: the
  // connection's input, whose room was made for them, is handed over.
  // False otherwise.
  static bool takeBufferedBody(std::size_t length, std::string& body);

 private:
  struct Connection;
  class Stream;

  void watch();
  void work(std::condition_variable& wake);
  void received(Connection* connection);
  bool gather(Connection& connection);
  bool admit(Connection& connection);
  void release(Connection& connection);
  void watchAgain(Connection* connection);
  static epoll_event watchedEvents(Connection* connection);
  void sendHeld(Connection* connection);
  void expireWaiting();
  std::size_t peerShare() const;
  std::size_t countPeer(const std::string& peer);
  void forgetPeer(const std::string& peer);
  std::pair<std::string, std::size_t> largestPeer();
  bool makeRoom(const std::string& peer, std::size_t fromPeer);
  bool dropQuietest(const std::string* peer);
  bool evictOne(const std::string& peer);
  void serve(std::unique_ptr<Connection> connection);
  bool serveRequest(Connection& connection);
  bool othersWait() const;
  void countWaiting();  // mutex_ held
  void signalOthersWait();
  bool nextRequestCame(Connection& connection);
  void park(std::unique_ptr<Connection> connection);
  void linger(std::unique_ptr<Connection> connection);
  void afterReply(std::unique_ptr<Connection> connection, bool keep);
  void holdReply(std::unique_ptr<Connection> connection, bool keep);
  void makeReady(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> nextReady(std::condition_variable& wake);
  std::unique_ptr<Connection> takeWaiting(Connection* connection);

  static thread_local Connection* served_;  // the connection this worker serves

  const RequestServer serve_;
  const SOSrvHTTPLimits limits_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends the watcher's wait
  int othersWaitSignal_ = -1;  // an eventfd, readable while othersWait()
  std::atomic<std::size_t> open_{0};
  std::mutex mutex_;
  // The wake-ups of the idle workers, the one that went idle last at the
  // back (each worker's own, in wakes_).
  std::vector<std::condition_variable*> idle_;
  std::atomic<bool> stopping_{false};
  std::size_t idleWorkers_ = 0;
  // More ready connections than idle workers (read without the lock).
  std::atomic<bool> waitingForWorker_{false};
  std::map<Connection*, std::unique_ptr<Connection>> waiting_;
  std::deque<std::unique_ptr<Connection>> ready_;
  std::set<Connection*> serving_;
  std::mutex peersMutex_;
  std::map<std::string, std::size_t> peers_;  // open connections per client address
  // The watcher's own: bytes of bodies it gathers (in all and per client
  // address), and the connections whose bodies wait for room.
  std::size_t gathered_ = 0;
  std::map<std::string, std::size_t> gatheredByPeer_;
  std::vector<Connection*> stalled_;
  std::thread watcher_;
  std::deque<std::condition_variable> wakes_;  // one a worker, as long as the connections
  std::vector<std::thread> workers_;
};
