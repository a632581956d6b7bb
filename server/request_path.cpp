#include "server/request_path.h"

#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

#include "server/cmd_tag.h"
#include "server/plain_tags.h"
#include "server/trace_groups.h"

namespace {

// Held by handleResult for the whole distribution of one reply, so the
// replies of different units are handed out one after another.
std::mutex gResultLock;

constexpr int kFirstFatalCode = 300;

// The command index's key of a device's command. The two are joined by the
// unit separator, which no XML file can carry, so no other device and
// command ("ScaleT" and "S", "Scale" and "TS") can make the same key.
SOCmnString indexKey(const SOCmnString& deviceName, const SOCmnString& command) {
  return deviceName + "\x1F" + command;
}

// The value of a status item of a command whose reply carries a device
// error code (1 to 299): the code, its text, or nothing with quality 0.
WORD statusValue(const SOCmnString& itemName, int errorCode, SOCmnString& value) {
  if (itemName.equalsNoCase("Status.ErrorCode") || itemName.equalsNoCase("Status.LastErrorCode")) {
    value.format("%d", errorCode);
    return OPC_QUALITY_GOOD;
  }
  if (itemName.equalsNoCase("Status.ErrorString")) {
    Tag::getErrorText(errorCode, value);
    return OPC_QUALITY_GOOD;
  }
  value.clear();
  return OPC_QUALITY_BAD;
}

}  // namespace

bool Command_Namespace::holds(const Tag& tag) const {
  const SOCmnString id = tag.getItemID();
  for (const SOCmnList<Tag>* list : {&m_itemTags, &m_displayTags, &m_tlqDisplayTags})
    if (list->findKey(id).get() == &tag) return true;
  return false;
}

RequestPath::RequestPath(SODaSEntry& entry) : m_entry(entry) {}

RequestPath::~RequestPath() {
  stopIoThread();
  stopCommsUnits();
  destroyCommsUnits();
}

// ---- address space ----

void RequestPath::buildCommandIndex() {
  for (const SOCmnPointer<Tag>& tag : m_tags) {
    if (tag->getCommand().isEmpty()) continue;
    const SOCmnString key = indexKey(tag->getDeviceName(), tag->getCommand());
    SOCmnPointer<Command_Namespace> entry = m_commandIndex.findKey(key);
    if (!entry) {
      entry = SOCmnNew<Command_Namespace>(tag->getCommand());
      m_commandIndex.add(entry, key);
    }
    const SOCmnString& name = tag->getName();
    SOCmnList<Tag>& list = name == "Display"      ? entry->getDisplayTags()
                           : name == "TLQDisplay" ? entry->getTlqDisplayTags()
                                                  : entry->getItemTags();
    list.add(tag, tag->getItemID());
  }
}

SOCmnPointer<Command_Namespace> RequestPath::findCommand(const SOCmnString& deviceName,
                                                        const SOCmnString& command) const {
  return m_commandIndex.findKey(indexKey(deviceName, command));
}

SOCmnPointer<Tag> RequestPath::findTagByPath(const SOCmnString& itemId) const {
  return m_entry.getNameSpaceRoot()->findTag(itemId.view()).cast<Tag>();
}

// ---- communication units ----

template <class Use>
bool RequestPath::withUnit(const SOCmnString& deviceName, Use use) {
  std::shared_lock lock(m_unitsLock);
  auto found = m_commsUnits.find(deviceName);
  if (found == m_commsUnits.end()) return false;
  use(*found->second);
  return true;
}

void RequestPath::addCommsUnit(std::unique_ptr<CommsUnit> unit) {
  const SOCmnString name = unit->getDeviceName();
  CommsUnit* added = unit.get();
  {
    std::unique_lock lock(m_unitsLock);
    if (!m_commsUnits.try_emplace(name, std::move(unit)).second) added = nullptr;
  }
  // Started outside the lock; units are destroyed only by destroyCommsUnits().
  if (added) added->start();
  else
    SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, "CServerApp::addCommsUnit",
                                 "A communication unit for device '%s' exists already", name.c_str());
}

void RequestPath::stopCommsUnits() {
  std::vector<CommsUnit*> units;
  {
    std::shared_lock lock(m_unitsLock);
    for (const auto& [name, unit] : m_commsUnits) units.push_back(unit.get());
  }
  // Outside the lock: a unit's thread may be handing out a result that asks
  // for it. Every unit is asked first, so the stop waits for the longest
  // library call that runs, not for their sum.
  for (CommsUnit* unit : units) unit->getStopEvent()->set();
  for (CommsUnit* unit : units) unit->stop();
}

void RequestPath::destroyCommsUnits() {
  std::map<SOCmnString, std::unique_ptr<CommsUnit>> units;
  {
    std::unique_lock lock(m_unitsLock);
    units.swap(m_commsUnits);
  }
}

bool RequestPath::isConnected(const SOCmnString& deviceName) {
  bool connected = false;
  withUnit(deviceName, [&](CommsUnit& unit) { connected = unit.isConnected(); });
  return connected;
}

bool RequestPath::isCmdActive(const SOCmnString& deviceName) {
  bool active = false;
  withUnit(deviceName, [&](CommsUnit& unit) { active = unit.isCmdActive() != 0; });
  return active;
}

void RequestPath::setCmdActive(const SOCmnString& deviceName, int value) {
  withUnit(deviceName, [&](CommsUnit& unit) { unit.setCmdActive(value); });
}

// ---- request path ----

HRESULT RequestPath::sendCommand(const SOCmnString& deviceName, const SOCmnString& command, Tag* tag) {
  if (deviceName.isEmpty()) {
    SOCmnTrace::instance().trace(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "invalid CommsUnit");
    return E_INVALIDARG;
  }
  // Only item reads share a command: every other reply belongs to its own request.
  SOCmnPointer<Command_Namespace> entry = tag ? findCommand(tag->getDeviceName(), tag->getCommand()) : nullptr;
  const bool exclusive = !entry || !entry->holds(*tag);
  HRESULT answer = E_INVALIDARG;
  const bool found = withUnit(deviceName, [&](CommsUnit& unit) {
    // Marked before the unit is asked: its running command may end, and its
    // result look for waiting requests, before a busy answer gets back here.
    const bool waitingBefore = m_unfinishedRequests.exchange(true);
    answer = unit.sendCommand(command, SOCmnPointer<Tag>::share(tag), exclusive);
    if (answer != kBusy && !waitingBefore) m_unfinishedRequests = false;
  });
  if (!found)
    SOCmnTrace::instance().trace(SOCMNTRACE_L_WRN, TG_SND, "sendCommand", "invalid comms device <%s>",
                                 deviceName.c_str());
  return answer;
}

void RequestPath::handleResult(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& reply,
                               int libraryResult, int errorCode, const SOCmnPointer<Tag>& requester) {
  const SOCmnString requesterId = requester ? requester->getItemID() : SOCmnString();
  {
    std::lock_guard lock(gResultLock);
    if (dynamic_cast<RequestTag*>(requester.get())) {
      // The reply of a raw request is shown apart; the request fails when the balance did not answer it.
      showRawResponse(deviceName, reply);
      requester->completeTagRequest(isUnanswered(reply.view()) ? E_FAIL : S_OK);
    } else if (dynamic_cast<CmdTag*>(requester.get())) {
      // A command write completes with an empty value; it fails when the balance did not do it.
      requester->finish();
      requester->notifyEvent("");
      requester->completeTagRequest(isUnanswered(reply.view()) ? E_FAIL : S_OK);
    } else if (SOCmnPointer<Command_Namespace> entry = findCommand(deviceName, command)) {
      distribute(*entry, reply, libraryResult, errorCode);
    }
  }
  noteFreed(&deviceName);
  TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, "CServerApp::handleResult", "End Handle Result for tag %s", requesterId.c_str());
}

void RequestPath::unitFreed() { noteFreed(nullptr); }

void RequestPath::noteFreed(const SOCmnString* deviceName) {
  {
    std::lock_guard lock(m_freedLock);
    if (deviceName) m_freedUnits.insert(*deviceName);
    else m_allFreed = true;
  }
  plat::Event* event = getRequestEvent();
  if (m_unfinishedRequests && event) event->set();
}

void RequestPath::showRawResponse(const SOCmnString& deviceName, const SOCmnString& reply) {
  if (SOCmnPointer<Tag> response = findTagByPath(SOCmnString::formatted("%s.%s", deviceName.c_str(),
                                                                        "System.Config.Response")))
    response->notifyEvent(reply);
}

void RequestPath::distribute(Command_Namespace& entry, const SOCmnString& reply, int libraryResult, int errorCode) {
  for (const SOCmnPointer<Tag>& tag : entry.getItemTags()) {
    SOCmnString value;
    WORD quality = OPC_QUALITY_BAD;
    if (errorCode == 0) {
      quality = tag->valueFromResponse(reply, libraryResult, value);
    } else if (errorCode >= kFirstFatalCode) {
      tag->setQuality(OPC_QUALITY_DEVICE_FAILURE);  // the session is gone: the value stays, not good
      tag->completeTagRequest(E_FAIL);
      continue;
    } else {
      quality = statusValue(tag->getItemName(), errorCode, value);
    }
    tag->notifyEvent(value);
    tag->setQuality(quality);
    tag->completeTagRequest(S_OK);
  }
  for (SOCmnList<Tag>* displays : {&entry.getDisplayTags(), &entry.getTlqDisplayTags()}) {
    for (const SOCmnPointer<Tag>& tag : *displays) {
      tag->notifyEvent(reply);
      tag->completeTagRequest(S_OK);
    }
  }
}

// ---- I/O thread ----

plat::Event* RequestPath::getRequestEvent() {
  const int index = m_requestEvent;
  return index < 0 ? nullptr : m_ioThread.getEvent(index);
}

bool RequestPath::startIoThread() {
  if (m_requestEvent < 0) m_requestEvent = m_ioThread.createEvent();
  if (m_ioThread.isRunning()) return true;
  return m_ioThread.start([this] { ioThreadMain(); });
}

bool RequestPath::stopIoThread() {
  const bool stopped = m_ioThread.stop();
  m_requestEvent = -1;
  m_requestQueue.removeAll();
  m_waiting.clear();
  failHeldRequests();
  return stopped;
}

// A unit that stops just after it has taken a command never runs it, so the
// requests its tags hold for it would never be answered; and a tag and the
// request it holds refer to each other, so neither would ever be freed.
void RequestPath::failHeldRequests() {
  for (const SOCmnPointer<Tag>& tag : m_tags) tag->completeTagRequest(E_FAIL);
}

void RequestPath::ioThreadMain() {
  for (;;) {
    const int event = m_ioThread.waitForEvents();
    if (event == m_requestEvent) walkRequestQueue();
    if (event == SOCmnThread::kStopEventIndex) return;
  }
}

// Offers again what waits for the units freed since the last walk, then
// hands every new request to its tag; what a busy unit leaves waits, with
// its device's other waiting requests, for that unit's next result. So a
// result costs the requests of its own device, never the whole queue.
void RequestPath::walkRequestQueue() {
  const bool traced = SOCmnTrace::instance().isTraced(SOCMNTRACE_L_INF, TG_MSC);
  offerWaitingRequests(traced);
  offerNewRequests(traced);
  m_unfinishedRequests = !m_waiting.empty();
  bool freedMeanwhile = false;
  {
    std::lock_guard lock(m_freedLock);
    freedMeanwhile = m_allFreed || !m_freedUnits.empty();
  }
  // A unit freed while the flag was clear woke no one: walk again for it.
  plat::Event* event = getRequestEvent();
  if (m_unfinishedRequests && freedMeanwhile && event) event->set();
  if (!traced) return;
  SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, TG_MSC, "ioThreadMain", "Do we have unfinished requests? %d",
                               m_unfinishedRequests ? 1 : 0);
  SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, TG_MSC, "ioThreadMain", "Done with this set of requests");
}

void RequestPath::offerWaitingRequests(bool traced) {
  std::set<SOCmnString> freed;
  bool all = false;
  {
    std::lock_guard lock(m_freedLock);
    freed.swap(m_freedUnits);
    all = std::exchange(m_allFreed, false);
  }
  if (all) {
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
      offerWaitingOf(it->second, traced);
      it = it->second.empty() ? m_waiting.erase(it) : std::next(it);
    }
    return;
  }
  for (const SOCmnString& device : freed) {
    auto it = m_waiting.find(device);
    if (it == m_waiting.end()) continue;
    offerWaitingOf(it->second, traced);
    if (it->second.empty()) m_waiting.erase(it);
  }
}

// Offers a device's waiting requests in their order. Once the unit has
// answered one request busy, the others of the same command and kind of tag
// would get the same answer in this pass: they keep waiting unasked. A
// command write withdrawn at its deadline while it waited is never sent:
// its tag lets go of the marks its busy offer left (as when the device is
// lost), unless a newer write marked them since.
void RequestPath::offerWaitingOf(Waiting& waiting, bool traced) {
  Waiting offered;
  offered.swap(waiting);
  std::set<std::pair<SOCmnString, std::type_index>> busy;
  for (const SOCmnPointer<SODaSRequest>& request : offered) {
    const SOCmnPointer<SODaSTag> tag = request->getItemTag();
    Tag* own = dynamic_cast<Tag*>(tag.get());
    const auto kind = std::make_pair(own ? own->getCommand() : SOCmnString(), std::type_index(typeid(*tag)));
    const bool skipped = busy.count(kind) != 0;
    if (skipped ? !request->isCompleted() : offer(request, traced)) {
      busy.insert(kind);
      waiting.push_back(request);
    } else if (own && request->isWithdrawn()) {
      own->withdrawn(request.get());
    }
  }
}

void RequestPath::offerNewRequests(bool traced) {
  SOCmnPointer<SODaSRequest> request;
  while (m_requestQueue.removeHead(&request))
    if (offer(request, traced)) keepWaiting(request);
}

bool RequestPath::offer(const SOCmnPointer<SODaSRequest>& request, bool traced) {
  if (traced)
    SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, TG_MSC, "ioThreadMain",
                                 "Current req analysed in requestQueue: %d. isPending: %d; isCompleted: %d; refCount %d",
                                 traceNumber(request.get()), request->isPending() ? 1 : 0,
                                 request->isCompleted() ? 1 : 0, static_cast<int>(request->getRefCount()));
  // Completed (or withdrawn at its deadline) or held by its tag: nothing to hand over.
  if (!request->beginHandOff()) return false;
  SOCmnPointer<SODaSTag> tag = request->getItemTag();
  if (traced)
    SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, TG_MSC, "ioThreadMain", "Handle Request for tag %s",
                                 tag->getItemID().c_str());
  tag->handleRequest(request.get());
  return request->endHandOff();
}

void RequestPath::keepWaiting(const SOCmnPointer<SODaSRequest>& request) {
  const Tag* tag = dynamic_cast<const Tag*>(request->getItemTag().get());
  m_waiting[tag ? tag->getDeviceName() : SOCmnString()].push_back(request);
}
