/*
 * Keeps the server's configuration under mutex_, tracks the connected clients, their module locks
 * and the kit's own servers, and owns the COM front end and the HTTP server. Device reads are
 * tracked apart, under readMutex_. start resumes waits, starts HTTP and registers the class
 * object; stop aborts waits and stops HTTP; terminate also takes every held object out under the
 * lock and then stops the COM front end. Release callbacks and network calls run outside mutex_,
 * because they may call back into the entry.
 */
#include "opckit/da/entry.h"

#include <algorithm>

#include "opckit/da/com_server.h"
#include "opckit/da/tag.h"

// com_ keeps a reference to this entry. The destructor's terminate stops its thread before the
// members are destroyed.
SODaSEntry::SODaSEntry() : com_(std::make_unique<SODaSComServer>(*this)) {}

SODaSEntry::~SODaSEntry() { terminate(); }

SODaSEntry* SODaSEntry::getInstance() {
  // A function-local static is built on the first call, and its initialization is thread-safe.
  static SODaSEntry entry;
  return &entry;
}

bool SODaSEntry::initialize(DWORD serverType, const plat::CLSID& clsid, void*) {
  std::lock_guard lock(mutex_);
  serverType_ = serverType;
  clsid_ = clsid;
  return true;
}

plat::CLSID SODaSEntry::getCLSID() const {
  std::lock_guard lock(mutex_);
  return clsid_;
}

void SODaSEntry::setCreator(const SOCmnPointer<SODaSCreator>& creator) {
  std::lock_guard lock(mutex_);
  creator_ = creator;
}

SOCmnPointer<SODaSCreator> SODaSEntry::getCreator() const {
  std::lock_guard lock(mutex_);
  return creator_;
}

void SODaSEntry::setEventHandler(const SOCmnPointer<SOSrvEventHandler>& handler) {
  std::lock_guard lock(mutex_);
  eventHandler_ = handler;
}

SOCmnPointer<SOSrvEventHandler> SODaSEntry::getEventHandler() const {
  std::lock_guard lock(mutex_);
  return eventHandler_;
}

void SODaSEntry::setVersionInfo(WORD major, WORD minor, WORD build) {
  std::lock_guard lock(mutex_);
  major_ = major;
  minor_ = minor;
  build_ = build;
}

void SODaSEntry::getVersionInfo(WORD& major, WORD& minor, WORD& build) const {
  std::lock_guard lock(mutex_);
  major = major_;
  minor = minor_;
  build = build_;
}

SOCmnString SODaSEntry::getProductVersion() const {
  std::lock_guard lock(mutex_);
  return SOCmnString::formatted("%u.%u.%u.%u", major_, minor_ >> 8, minor_ & 0xFFu, build_);
}

void SODaSEntry::setVendorInfo(const SOCmnString& vendor) {
  std::lock_guard lock(mutex_);
  vendor_ = vendor;
}

SOCmnString SODaSEntry::getVendorInfo() const {
  std::lock_guard lock(mutex_);
  return vendor_;
}

void SODaSEntry::setRegisterInfo(const SOCmnString& versionIndependentProgId, const SOCmnString& progId,
                                 const SOCmnString& description, const SOCmnString& serviceName) {
  std::lock_guard lock(mutex_);
  progIdIndependent_ = versionIndependentProgId;
  progId_ = progId;
  description_ = description;
  serviceName_ = serviceName;
}

SOCmnString SODaSEntry::getDescription() const {
  std::lock_guard lock(mutex_);
  return description_;
}

void SODaSEntry::setTimeouts(DWORD requestTimeout, DWORD minSamplingRate, DWORD subscriptionExpiry) {
  // These are atomics, so no lock is needed here or in their getters.
  requestTimeout_ = requestTimeout;
  minSamplingRate_ = minSamplingRate;
  subscriptionExpiry_ = subscriptionExpiry;
}

void SODaSEntry::setHTTPPort(int port) {
  std::lock_guard lock(mutex_);
  httpPort_ = port;
  // The HTTP object is made with the first non-zero port and kept after a reset to 0.
  // getHTTPServer then hides it.
  if (port != 0 && !http_) http_ = std::make_unique<SOSrvHTTP>();
}

int SODaSEntry::getHTTPPort() const {
  std::lock_guard lock(mutex_);
  return http_ ? http_->getPort() : 0;
}

SOSrvHTTP* SODaSEntry::getHTTPServer() {
  std::lock_guard lock(mutex_);
  return httpPort_ != 0 ? http_.get() : nullptr;
}

bool SODaSEntry::addHTTPReceiver(const SOCmnPointer<SOSrvHTTPReceiver>& receiver) {
  SOSrvHTTP* http = getHTTPServer();
  return http && http->addReceiver(receiver);
}

bool SODaSEntry::start() {
  bool serveClass = false;
  plat::CLSID clsid{};
  {
    std::lock_guard lock(mutex_);
    for (auto& server : clients_) server->resumeWaits();
    for (auto& server : ownServers_) server->resumeWaits();
    // A repeated start keeps the first start time.
    if (!running_) startTime_ = std::chrono::system_clock::now();
    running_ = true;
    if (httpPort_ != 0 && http_ && !http_->isRunning() &&
        !http_->start(httpAddress_, httpPort_, std::max<DWORD>(httpWorkers_.load(), 1))) {
      return false;
    }
    clsid = clsid_;
    // The class is served only for type 1 with a non-zero class id.
    serveClass = serverType_ == 1 && clsid_ != plat::CLSID{};
  }
  // Registration happens outside mutex_.
  if (!serveClass || com_->hasClassObjects()) return true;
  // Another running process serves the class: as COM lets a second process
  // register a class, this start goes on, and clients reach that process.
  const HRESULT registered = com_->registerClassObject(clsid);
  return SUCCEEDED(registered) || registered == plat::CO_E_OBJISREG;
}

bool SODaSEntry::stop() {
  SOSrvHTTP* http = nullptr;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    http = http_.get();
    for (auto& server : clients_) server->abortWaits();
    for (auto& server : ownServers_) server->abortWaits();
  }
  // The HTTP server is stopped outside mutex_.
  if (http) http->stop();
  return true;
}

bool SODaSEntry::terminate() {
  stop();
  std::vector<SOCmnPointer<SODaSServer>> clients, ownServers;
  std::map<SODaSTag*, SOCmnPointer<SODaSRequest>> reads;
  std::unique_ptr<SOSrvHTTP> http;
  SOCmnPointer<SODaSNode> root;
  {
    std::lock_guard lock(mutex_);
    // The held objects are moved into locals, so they are destroyed after the lock is released,
    // when the function returns.
    clients.swap(clients_);
    ownServers.swap(ownServers_);
    http.swap(http_);
    root = std::move(root_);
    httpPort_ = 0;
    // The count is zeroed without unlockModule. So when com_->stop closes connections,
    // releaseClient finds clients_ empty, and each unlockModule finds 0; neither runs
    // onLastClientReleased.
    moduleLocks_ = 0;
  }
  com_->stop();
  {
    std::lock_guard lock(readMutex_);
    reads.swap(openReads_);
  }
  return true;
}

bool SODaSEntry::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

SOCmnPointer<SODaSNode> SODaSEntry::getNameSpaceRoot() {
  std::lock_guard lock(mutex_);
  if (!root_) root_ = SOCmnNew<SODaSNode>();
  return root_;
}

bool SODaSEntry::revokeClassObjects() {
  com_->revokeClassObjects();
  return true;
}

bool SODaSEntry::hasClassObjects() const { return com_->hasClassObjects(); }

SOCmnPointer<SODaSServer> SODaSEntry::newServer(SODaSComClientLink comClient) {
  SOCmnPointer<SODaSCreator> creator;
  unsigned instance = 0;
  {
    std::lock_guard lock(mutex_);
    creator = creator_;
    // Instances are numbered under the lock from 0: the first server gets 0, the second 1.
    instance = serverInstances_++;
  }
  // Without a creator, the kit's base server is used.
  SOCmnPointer<SODaSServer> server = creator ? creator->createServer(false, instance) : SOCmnNew<SODaSServer>();
  if (server) server->attach(this, std::move(comClient));
  return server;
}

SOCmnPointer<SODaSServer> SODaSEntry::connectClient(SODaSComClientLink comClient) {
  SOCmnPointer<SODaSServer> server = newServer(std::move(comClient));
  if (!server) return nullptr;
  std::lock_guard lock(mutex_);
  clients_.push_back(server);
  // Each connected client holds exactly one module lock.
  ++moduleLocks_;
  return server;
}

void SODaSEntry::releaseClient(const SOCmnPointer<SODaSServer>& server) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(clients_.begin(), clients_.end(), server);
    // A server that is not connected is ignored, so a second release drops no second lock.
    if (it == clients_.end()) return;
    clients_.erase(it);
  }
  unlockModule();
}

void SODaSEntry::lockModule() {
  std::lock_guard lock(mutex_);
  ++moduleLocks_;
}

void SODaSEntry::unlockModule() {
  // This serializes last-lock releases. It is recursive, so the handler's thread may enter again.
  std::lock_guard release(releaseMutex_);
  SOCmnPointer<SOSrvEventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    // After terminate the count is 0, and this does nothing.
    if (moduleLocks_ == 0) return;
    if (moduleLocks_ > 1) {
      --moduleLocks_;
      return;
    }
    handler = eventHandler_;
  }
  // The handler runs outside mutex_ while the count is still 1, so it can itself take or drop
  // locks.
  if (handler) handler->onLastClientReleased();
  std::lock_guard lock(mutex_);
  // The count is checked again because terminate may have zeroed it while the handler ran.
  if (moduleLocks_ > 0) --moduleLocks_;
}

long SODaSEntry::getModuleLockCount() const {
  std::lock_guard lock(mutex_);
  return moduleLocks_;
}

std::size_t SODaSEntry::getClientCount() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::vector<SOCmnPointer<SODaSServer>> SODaSEntry::getClientServers() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

void SODaSEntry::shutdownAllClients(const SOCmnString& reason) {
  // The list is a copy, so shutdown requests are sent without mutex_ held.
  for (const auto& server : getClientServers()) server->sendShutdownRequest(reason);
}

SOCmnPointer<SODaSServer> SODaSEntry::createServer() {
  SOCmnPointer<SODaSServer> server = newServer(nullptr);
  if (!server) return nullptr;
  std::lock_guard lock(mutex_);
  // The kit's own server gets no module lock and is not in clients_. It is held until terminate.
  ownServers_.push_back(server);
  return server;
}

SOCmnPointer<SODaSRequest> SODaSEntry::joinDeviceRead(const SOCmnPointer<SODaSTag>& tag, bool& isNew) {
  isNew = false;
  std::lock_guard lock(readMutex_);
  auto it = openReads_.find(tag.get());
  // Reads are keyed by tag address. A completed read is replaced by a new one.
  if (it != openReads_.end() && !it->second->isCompleted()) return it->second;
  SOCmnList<SODaSRequest>* queue = tag->getReadQueue();
  // A tag without a read queue gets no read, and isNew stays false.
  if (!queue) return nullptr;
  auto request = SOCmnNew<SODaSRequest>(SODaSRequest::read, tag);
  openReads_[tag.get()] = request;
  isNew = true;
  queue->add(request);
  // Setting the tag's read event signals that a request is waiting in its queue.
  if (plat::Event* event = tag->getReadEvent()) event->set();
  return request;
}
