#pragma once
// RequestPath: the road of a client's request through the server. The kit
// appends every read and write of a queued tag to the request queue and sets
// the request event; the I/O thread hands each new request to its tag; a tag
// that needs the balance asks, through sendCommand(), its device's
// communication unit to send its command; the unit hands the reply to
// handleResult(), which gives it to every tag fed by that device and command
// (the command index), completes their requests and wakes the I/O thread
// again when a request was left waiting because a unit was busy. The I/O
// thread takes each request off the queue as it hands it over; one that
// found its unit busy waits with its device's other waiting requests for
// that unit's next result, so a result costs the requests of its own
// device, never the whole queue.
//
// The application object owns one RequestPath and installs it as the tags'
// command gateway:
//
//   RequestPath path(entry);
//   CommandGateway::set(&path);
//   CNode::addDeviceBranch(entry.getNameSpaceRoot(), device, path.getTags());  // per device
//   path.buildCommandIndex();
//   path.startIoThread();
//   path.addCommsUnit(std::make_unique<CommsUnit>(name, port, modus, library, path));  // per device
//   ...
//   path.stopCommsUnits();   // no more results
//   path.stopIoThread();     // after the kit entry has stopped
//   path.destroyCommsUnits();
//   CommandGateway::set(nullptr);
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "opckit/core/cmnstring.h"
#include "opckit/core/list.h"
#include "opckit/core/object.h"
#include "opckit/da/cmn_thread.h"
#include "opckit/da/entry.h"
#include "server/command_gateway.h"
#include "server/comms_unit.h"
#include "server/result_sink.h"
#include "server/tag.h"

// The tags that one command of one device feeds, keyed by item identifier:
// the display lines ("Display", "TLQDisplay") apart from the other items.
class Command_Namespace : public SOCmnObject {
 public:
  explicit Command_Namespace(const SOCmnString& command) : m_command(command) {}

  const SOCmnString& getCommand() const { return m_command; }
  SOCmnList<Tag>& getItemTags() { return m_itemTags; }
  SOCmnList<Tag>& getDisplayTags() { return m_displayTags; }
  SOCmnList<Tag>& getTlqDisplayTags() { return m_tlqDisplayTags; }
  // True when `tag` is one of the entry's tags.
  bool holds(const Tag& tag) const;

 protected:
  ~Command_Namespace() override = default;

 private:
  const SOCmnString m_command;
  SOCmnList<Tag> m_itemTags;
  SOCmnList<Tag> m_displayTags;
  SOCmnList<Tag> m_tlqDisplayTags;
};

class RequestPath final : public CommandGateway, public ResultSink {
 public:
  // `entry` holds the address space in which findTagByPath() looks.
  explicit RequestPath(SODaSEntry& entry);
  // Stops the I/O thread, then stops and destroys the units.
  ~RequestPath();
  RequestPath(const RequestPath&) = delete;
  RequestPath& operator=(const RequestPath&) = delete;

  // ---- address space ----
  // Every tag placed in the address space (the placement fills it).
  SOCmnList<Tag>& getTags() { return m_tags; }
  // Groups the tags of m_tags that have a command by device and command.
  // Called once, after every tag is placed.
  void buildCommandIndex();
  // The index entry of a device's command, or none.
  SOCmnPointer<Command_Namespace> findCommand(const SOCmnString& deviceName, const SOCmnString& command) const;
  // The tag of a full item identifier, or none.
  SOCmnPointer<Tag> findTagByPath(const SOCmnString& itemId) const;

  // ---- communication units ----
  // Starts the unit's thread and keeps it under its device's name; a second
  // unit for a name already served is traced and dropped.
  void addCommsUnit(std::unique_ptr<CommsUnit> unit);
  // Asks every unit's thread to stop, then waits for them; the units stay.
  void stopCommsUnits();
  // Destroys every unit (closing its session and deleting its library copy).
  void destroyCommsUnits();

  // ---- I/O thread ----
  // Creates the request event when there is none and starts the thread;
  // false when it could not be started.
  bool startIoThread();
  // Stops the thread, forgets the request event, empties the queue and
  // completes with E_FAIL every request a tag still holds; false when the
  // thread did not end.
  bool stopIoThread();

  // ---- CommandGateway ----
  // The unit's answer; kBusy leaves the request for the walk after the next
  // result. E_INVALIDARG for an empty device name or a device without a unit.
  HRESULT sendCommand(const SOCmnString& deviceName, const SOCmnString& command, Tag* tag) override;
  bool isConnected(const SOCmnString& deviceName) override;
  bool isCmdActive(const SOCmnString& deviceName) override;
  void setCmdActive(const SOCmnString& deviceName, int value) override;
  SOCmnList<SODaSRequest>* getRequestQueue() override { return &m_requestQueue; }
  plat::Event* getRequestEvent() override;

  // ---- ResultSink ----
  // Distributes one reply under the process-wide result lock, then wakes
  // the I/O thread for the requests that wait for this device's unit.
  void handleResult(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& reply,
                    int libraryResult, int errorCode, const SOCmnPointer<Tag>& requester) override;
  // Wakes the I/O thread for every waiting request (which unit ended its
  // call is not known).
  void unitFreed() override;

 private:
  using Waiting = std::deque<SOCmnPointer<SODaSRequest>>;

  // Runs `use` on the device's unit under the units' lock; false when there is none.
  template <class Use>
  bool withUnit(const SOCmnString& deviceName, Use use);
  void ioThreadMain();
  void walkRequestQueue();
  // Offers again the requests that wait for the units freed since the last walk.
  void offerWaitingRequests(bool traced);
  void offerWaitingOf(Waiting& waiting, bool traced);
  // Takes each new request off the kit's queue and offers it.
  void offerNewRequests(bool traced);
  // Hands one request to its tag; true when it is left waiting for its unit.
  bool offer(const SOCmnPointer<SODaSRequest>& request, bool traced);
  void keepWaiting(const SOCmnPointer<SODaSRequest>& request);
  // Notes a unit whose call ended and wakes the I/O thread when requests wait.
  void noteFreed(const SOCmnString* deviceName);
  void failHeldRequests();
  // The reply of a command that only item reads share.
  void distribute(Command_Namespace& entry, const SOCmnString& reply, int libraryResult, int errorCode);
  void showRawResponse(const SOCmnString& deviceName, const SOCmnString& reply);

  SODaSEntry& m_entry;
  SOCmnThread m_ioThread;
  std::atomic<int> m_requestEvent{-1};
  SOCmnList<SODaSRequest> m_requestQueue;
  mutable std::shared_mutex m_unitsLock;
  std::map<SOCmnString, std::unique_ptr<CommsUnit>> m_commsUnits;
  SOCmnList<Command_Namespace> m_commandIndex;
  SOCmnList<Tag> m_tags;
  // Requests may wait for a busy unit.
  std::atomic<bool> m_unfinishedRequests{false};
  // The requests busy units left, by device, in their order (I/O thread only).
  std::map<SOCmnString, Waiting> m_waiting;
  // The units whose calls ended since the I/O thread's last walk; all of
  // them when one ended a call of its own.
  std::mutex m_freedLock;
  std::set<SOCmnString> m_freedUnits;
  bool m_allFreed = false;
};
