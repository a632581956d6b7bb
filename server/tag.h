#pragma once
// Tag: the base of every leaf the server places below a device's branch.
// A tag that needs the balance asks the device's communication unit, through
// the command gateway, to send its command string, and holds the client's
// request until the result handler has written the reply's value into the
// tag's cache and completes it. Values go into the cache as text through
// notifyEvent(); the quality is set on its own with setQuality().
//
// Tags serve their requests in the queue: the kit appends each read and
// write to the gateway's request queue and sets its event, and the thread
// serving the queue calls handleRequest().
#include <atomic>
#include <cstdint>

#include "opckit/core/cmnstring.h"
#include "opckit/core/sync.h"
#include "opckit/core/trace.h"
#include "opckit/da/tag.h"
#include "server/command_gateway.h"
#include "server/item_values.h"
#include "server/trace_groups.h"

// The native datatype of a datatype name (any case): "string" VT_BSTR,
// "double" VT_R8, "int" VT_I4, any other VT_BSTR.
VARTYPE nativeTypeFromName(const SOCmnString& datatype);

class Tag : public SODaSTag, public virtual SOCmnElementListAdditional {
 public:
  // A queued tag of the device: update mode poll, read access, the datatype
  // of the name.
  Tag(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& datatype);
  // A tag with empty strings and the kit's defaults (the kit's creator makes these).
  Tag();

  const SOCmnString& getDeviceName() const { return m_deviceName; }
  const SOCmnString& getCommand() const { return m_command; }
  // The item's name below the device: the item id after its first '.'.
  SOCmnString getItemName() const;

  // The queue interface: the gateway's request queue and event.
  SOCmnList<SODaSRequest>* getReadQueue() override;
  plat::Event* getReadEvent() override;
  SOCmnList<SODaSRequest>* getWriteQueue() override { return getReadQueue(); }
  plat::Event* getWriteEvent() override { return getReadEvent(); }

  // Quality 192 while the device is connected, else 12; completes.
  void handleRequest(SODaSRequest* request) override;

  // Holds `request` until completeTagRequest(); a request held before is
  // completed first with what the cache holds.
  virtual void setTagRequest(SODaSRequest* request);
  // Called once after the tag is placed in the address space.
  virtual void afterInsert() {}
  // Writes `value` into the cache, converted to the tag's datatype (the
  // leading decimal number of the text for numeric tags). While m_skipNotify
  // is set it only clears it.
  virtual void notifyEvent(const SOCmnString& value);
  // The value of the tag from a reply and its OPC quality. Here: the reply
  // itself, quality 0.
  virtual WORD valueFromResponse(const SOCmnString& reply, int libraryResult, SOCmnString& value);
  // The fields of a reply. Here: all empty.
  virtual void splitResponse(const SOCmnString& reply, ReplyFields& fields);
  // The device error code an error reply carries. Here: code 0, false.
  virtual bool errorFromResponse(const SOCmnString& reply, int& errorCode);
  // Called after the result of the tag's command was handled.
  virtual void finish() {}
  // Called when `request`, left waiting by a busy unit, was withdrawn at its
  // deadline and will never be sent.
  virtual void withdrawn(const SODaSRequest* /*request*/) {}

  // Sets the cache's quality; false when it was not taken.
  bool setQuality(WORD quality);
  bool isConnected() const;
  bool isCmdActive() const;
  void setCmdActive(int value);
  // Completes the held request (if any) with `result` and holds none.
  void completeTagRequest(HRESULT result);
  // The error text of a code from the configuration ("" for 0 is one blank).
  static void getErrorText(int errorCode, SOCmnString& text);

 protected:
  ~Tag() override;

  // Completes a kit request with `result` as every tag does (0, 64, 0, 1).
  static void completeRequest(SODaSRequest* request, HRESULT result);
  // The value of a write request as text (empty for a read).
  static SOCmnString writtenText(const SODaSRequest* request);
  // The read of an item that its device answers: quality 0 at once while a
  // command write runs; else sent (sendForRequest), and completed with
  // E_FAIL when the unit cannot send.
  void readFromDevice(SODaSRequest* request);
  // Holds the request and asks the unit to send m_command for it; returns
  // the unit's answer. Taken: the request waits (pending) for the result.
  // Otherwise the tag lets it go again, uncompleted, so that it stays in the
  // queue (busy, no unit) or the caller completes it (E_FAIL). `sourceId`
  // names the caller in the trace.
  HRESULT sendForRequest(SODaSRequest* request, const char* sourceId);
  // Traces "CommUnit disconnected" for `sourceId` and sets quality 12.
  void reportDisconnected(const char* sourceId);

  SOCmnString m_command;
  const SOCmnString m_deviceName;
  SOCmnPointer<SODaSRequest> m_request;  // guarded by m_tagLock
  std::atomic<int> m_skipNotify{0};
  SOCmnSync m_tagLock;

 private:
  // Lets `request` go when it is the one held, without completing it.
  void releaseTagRequest(SODaSRequest* request);
};

// Writes a trace line of the tags; the arguments are evaluated only when
// the level and group are traced.
#define TAG_TRACE(level, group, sourceId, ...)                                   \
  do {                                                                           \
    SOCmnTrace& tagTrace = SOCmnTrace::instance();                               \
    if (tagTrace.isTraced(level, group)) tagTrace.trace(level, group, sourceId, __VA_ARGS__); \
  } while (0)

// A kit object's number in the trace lines.
inline int traceNumber(const void* object) {
  return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object)));
}
