/*
 * Serves the entry's class objects to local COM clients. Each registered class gets a listening
 * socket, and one thread polls a wake pipe, those listeners and every accepted connection. A
 * connection's first request sets its role: a class-object connection counts LockServer locks, and
 * an object connection holds a server object from entry_.connectClient and answers QueryInterface
 * and GetStatus. listeners_, revokedFds_ and stopping_ are shared under mutex_, and each change to
 * them is followed by wake(); connections_ belongs to the thread alone. Listener sockets are
 * closed only by the thread, or after it is joined, because it may be polling them.
 */
#include "opckit/da/com_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "opckit/da/entry.h"
#include "platform/opc_da.h"

using namespace plat::objcall;

namespace {

// Beyond this many connections new clients wait in the listening queue.
constexpr std::size_t kMaxConnections = 256;
// A client that does not take a reply within this time is dropped.
constexpr int kSendTimeoutMs = 5000;
// The server's band width is not measured.
constexpr DWORD kBandWidthUnknown = 0xFFFFFFFF;

// The same four interfaces are accepted at CreateInstance and answered by QueryInterface; any
// other IID gets E_NOINTERFACE.
bool servedInterface(const plat::IID& iid) {
  return iid == plat::IID_IUnknown || iid == plat::IID_IOPCServer || iid == plat::IID_IOPCBrowseServerAddressSpace ||
         iid == plat::IID_IOPCItemProperties;
}

// Answers a request with a failure and ends its connection.
template <class Connection>
bool refuse(Connection& connection, HRESULT result) {
  connection.send(result_frame(result));
  // The false travels back through serve and receive, and run then puts the connection on its
  // ended list.
  return false;
}

void setSendTimeout(int fd) {
  // 5000 ms splits into {5 s, 0 µs}; 2500 would give {2, 500000}. This bounds a blocking send to a
  // client that stops reading, so sendMutex is not held for ever.
  timeval tv{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// One client connection; the thread reads it, any thread may send on it.
struct SODaSComServer::Connection {
  // opening lasts until the first request; classObject follows a connect-class request, and object
  // follows a successful CreateInstance.
  enum class Role { opening, classObject, object };

  Connection(int socket, const plat::CLSID& clsid) : fd(socket), clsid(clsid) {}

  // The mutex keeps frames whole when the shutdown callback sends from another thread while the
  // server thread replies. After close, fd is -1 and the send fails without writing.
  bool send(const Frame& frame) {
    std::lock_guard lock(sendMutex);
    return fd >= 0 && send_frame(fd, frame);
  }

  std::mutex sendMutex;
  int fd;  // -1 once closed (changed only by the thread, under sendMutex)
  const plat::CLSID clsid;  // the class whose socket it came through
  FrameReader input;
  Role role = Role::opening;
  SOCmnPointer<SODaSServer> server;  // of an object's connection
  unsigned locks = 0;                // LockServer locks of a class object's connection
};

SODaSComServer::SODaSComServer(SODaSEntry& entry) : entry_(entry) {}

// stop runs first, so the thread no longer polls the pipe when its ends are closed.
SODaSComServer::~SODaSComServer() {
  stop();
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

HRESULT SODaSComServer::registerClassObject(const plat::CLSID& clsid) {
  std::lock_guard lock(mutex_);
  // The pipe is made once, at the first registration. Non-blocking keeps wake() from blocking when
  // the pipe is full, and it lets run's drain loop end.
  if (wakeFds_[0] < 0 && ::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return E_FAIL;
  int fd = -1;
  const HRESULT result = listen_class(clsid, fd);
  if (FAILED(result)) return result;
  listeners_.push_back({clsid, fd});
  // This starts the thread at the first registration, and again after stop has joined it.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  // Wakes poll so that the next turn includes the new listener.
  wake();
  return S_OK;
}

bool SODaSComServer::hasClassObjects() const {
  std::lock_guard lock(mutex_);
  return !listeners_.empty();
}

// Sockets are not closed here because the thread may be polling them. They go to revokedFds_, and
// the thread closes them at its next turn.
void SODaSComServer::revokeClassObjects() {
  std::lock_guard lock(mutex_);
  for (const Listener& listener : listeners_) {
    remove_class_socket(listener.clsid);
    revokedFds_.push_back(listener.fd);
  }
  listeners_.clear();
  wake();
}

void SODaSComServer::stop() {
  revokeClassObjects();
  {
    // The thread checks stopping_ only after it has closed the revoked sockets, so every revoked
    // listener is closed before it exits.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake();
  }
  if (thread_.joinable()) {
    // A join from the server thread itself would deadlock. This can happen when a release callback
    // inside close calls stop. The thread sees stopping_ at its next turn.
    if (thread_.get_id() == std::this_thread::get_id()) return;  // it ends after this turn
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  // Closes sockets revoked while no thread was running to close them.
  for (int fd : revokedFds_) ::close(fd);
  revokedFds_.clear();
  // Without this reset, the thread started by a later registerClassObject would exit at its first
  // turn.
  stopping_ = false;  // a later class object starts the thread again
}

void SODaSComServer::wake() {
  // One byte is enough, because run drains them all. If the pipe is full, the write fails, but the
  // bytes already waiting still wake poll.
  if (wakeFds_[1] >= 0) (void)::write(wakeFds_[1], "w", 1);
}

void SODaSComServer::run() {
  while (true) {
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(mutex_);
      for (int fd : revokedFds_) ::close(fd);
      revokedFds_.clear();
      if (stopping_) break;
      // At kMaxConnections the listeners are left out of the poll set, so new clients wait in the
      // listen backlog until a connection ends.
      if (connections_.size() < kMaxConnections) listeners = listeners_;
    }
    // The fds layout is: index 0 the wake pipe, then the listeners in copy order, then
    // connections_ in order. With 2 listeners and 3 connections, connection i sits at 3+i.
    std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}};
    for (const Listener& listener : listeners) fds.push_back({listener.fd, POLLIN, 0});
    for (const auto& connection : connections_) fds.push_back({connection->fd, POLLIN, 0});
    // A failed poll, such as EINTR, starts the turn again with a rebuilt set.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    char drain[64];
    // Drains every wake byte so that the next poll does not return at once.
    while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
    }
    std::size_t at = 1;
    for (const Listener& listener : listeners) {
      // Accepted connections are appended after fds was built, so the loop below stops at
      // fds.size() and skips them this turn.
      if (fds[at++].revents != 0) acceptFrom(listener);
    }
    // Ended connections are removed only after the loop, so connections_[i] still matches fds[at]
    // during it.
    std::vector<std::shared_ptr<Connection>> ended;
    for (std::size_t i = 0; at < fds.size(); ++i, ++at) {
      if (fds[at].revents != 0 && !receive(connections_[i])) ended.push_back(connections_[i]);
    }
    for (const auto& connection : ended) {
      std::erase(connections_, connection);
      // The shared_ptr in ended keeps the connection alive through close, even though it was
      // already erased.
      close(*connection);
    }
  }
  // After stopping, every connection left is closed, which releases its server object and its
  // locks.
  for (const auto& connection : connections_) close(*connection);
  connections_.clear();
}

void SODaSComServer::acceptFrom(const Listener& listener) {
  // A failed accept is ignored, and the listener stays in use.
  const int fd = accept_client(listener.fd);
  if (fd < 0) return;
  setSendTimeout(fd);
  connections_.push_back(std::make_shared<Connection>(fd, listener.clsid));
}

bool SODaSComServer::receive(const std::shared_ptr<Connection>& connection) {
  char buffer[4096];
  // MSG_DONTWAIT keeps a spurious wake from blocking the single thread.
  const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  // Zero bytes means the peer closed: its last Release or the end of its process.
  if (n == 0) return false;
  connection->input.append(buffer, static_cast<std::size_t>(n));
  Frame request;
  FrameReader::Next next;
  // Several complete frames from one read are served in order. A partial frame stays in input for
  // the next read.
  while ((next = connection->input.next(request)) == FrameReader::Next::Frame) {
    if (!serve(connection, request)) return false;
  }
  // Only More keeps the connection. Any other result, such as a malformed frame, ends it.
  return next == FrameReader::Next::More;
}

bool SODaSComServer::serve(const std::shared_ptr<Connection>& connection, const Frame& request) {
  switch (connection->role) {
    case Connection::Role::opening: return serveFirst(connection, request);
    case Connection::Role::classObject: return serveClassObject(*connection, request);
    case Connection::Role::object: return serveObject(*connection, request);
  }
  // This is reached only with a value outside the enum, and it ends the connection.
  return false;
}

bool SODaSComServer::serveFirst(const std::shared_ptr<Connection>& connection, const Frame& request) {
  plat::CLSID clsid{};
  plat::IID iid{};
  if (read_connect_class(request, clsid)) {
    // A class id other than the one for this socket is refused, and the connection ends.
    if (clsid != connection->clsid) return refuse(*connection, plat::REGDB_E_CLASSNOTREG);
    connection->role = Connection::Role::classObject;
    return connection->send(result_frame(S_OK));
  }
  // A first frame that is neither request ends the connection without a reply.
  if (!read_create_instance(request, clsid, iid)) return false;
  HRESULT refused = S_OK;
  if (clsid != connection->clsid) refused = plat::REGDB_E_CLASSNOTREG;
  else if (!servedInterface(iid)) refused = plat::E_NOINTERFACE;
  if (FAILED(refused)) return refuse(*connection, refused);
  // The weak link keeps the entry's callback from holding the connection alive. Once closed, the
  // connection's send fails on fd -1.
  std::weak_ptr<Connection> link = connection;
  connection->server = entry_.connectClient([link](const SOCmnString& reason) {
    if (auto alive = link.lock()) alive->send(shutdown_request_frame(reason.view()));
  });
  // connectClient returns nullptr when no server object could be made.
  if (!connection->server) return refuse(*connection, E_FAIL);
  connection->role = Connection::Role::object;
  return connection->send(result_frame(S_OK));
}

bool SODaSComServer::serveClassObject(Connection& connection, const Frame& request) {
  bool lock = false;
  if (!read_lock_server(request, lock)) return false;
  if (lock) {
    // Each lock raises both this connection's count and the entry's module lock, so close can
    // return exactly what is left. Lock, lock, unlock leaves locks at 1.
    ++connection.locks;
    entry_.lockModule();
  } else if (connection.locks > 0) {
    --connection.locks;
    entry_.unlockModule();
  } else {
    // An unlock with no lock held on this connection answers E_UNEXPECTED and keeps the connection
    // open.
    return connection.send(result_frame(plat::E_UNEXPECTED));
  }
  return connection.send(result_frame(S_OK));
}

bool SODaSComServer::serveObject(Connection& connection, const Frame& request) {
  plat::IID iid{};
  if (read_query_interface(request, iid)) {
    return connection.send(result_frame(servedInterface(iid) ? S_OK : plat::E_NOINTERFACE));
  }
  if (!read_get_status(request)) return false;
  // server is set, because the role becomes object only after connectClient succeeded.
  return connection.send(status_frame(S_OK, statusOf(*connection.server)));
}

StatusRecord SODaSComServer::statusOf(SODaSServer& server) const {
  StatusRecord status;
  status.startTime = plat::filetime_from(entry_.getStartTime());
  status.currentTime = plat::filetime_from(std::chrono::system_clock::now());
  // The state follows the entry's running flag alone; a stopped entry reports SUSPENDED.
  status.serverState = entry_.isRunning() ? plat::OPC_STATUS_RUNNING : plat::OPC_STATUS_SUSPENDED;
  status.groupCount = static_cast<std::uint32_t>(server.getSubscriptionCount());
  status.bandWidth = kBandWidthUnknown;
  entry_.getVersionInfo(status.majorVersion, status.minorVersion, status.buildNumber);
  status.vendorInfo = entry_.getVendorInfo().str();
  return status;
}

void SODaSComServer::close(Connection& connection) {
  {
    // Closing and setting -1 under sendMutex makes a concurrent send from the shutdown callback
    // fail rather than use the closed descriptor.
    std::lock_guard lock(connection.sendMutex);
    ::close(connection.fd);
    connection.fd = -1;
  }
  // releaseClient drops the client's module lock and may run onLastClientReleased.
  if (connection.server) entry_.releaseClient(connection.server);
  connection.server = nullptr;
  // Gives back each LockServer lock that the client left, with one unlockModule per lock.
  for (; connection.locks > 0; --connection.locks) entry_.unlockModule();
}
