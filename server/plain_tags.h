#pragma once
// The tags of a device that hold no reply of their own command:
// "Status.PowerFail" (PowerfailTag), "Mem." items (MemTag), the raw request
// "System.Config.Request" (RequestTag) and its reply
// "System.Config.Response" (ResponseTag).
#include <atomic>

#include "server/tag.h"

// Reads "1" while the device's session is closed and "0" while it is open.
// Built before the units exist, so a new tag holds "1".
class PowerfailTag : public Tag {
 public:
  explicit PowerfailTag(const SOCmnString& deviceName);
  void handleRequest(SODaSRequest* request) override;

 protected:
  ~PowerfailTag() override = default;

 private:
  void showConnection();
};

// A memory cell for clients: the kit keeps what is written in the tag's
// cache and serves reads from it at once; the device is never asked.
class MemTag : public Tag {
 public:
  explicit MemTag(const SOCmnString& deviceName);
  void handleRequest(SODaSRequest* request) override;

 protected:
  ~MemTag() override = default;
};

// A write sends the written text to the balance as it is and completes when
// its reply has come, with E_FAIL when it could not be sent (the device is
// not connected) or the balance did not answer it (an error reply, an empty
// one); the reply reaches the device's ResponseTag. An empty write sends nothing. Reads give an empty text. While the unit is
// busy the write stays in the request queue, like a read.
class RequestTag : public Tag {
 public:
  explicit RequestTag(const SOCmnString& deviceName);
  void handleRequest(SODaSRequest* request) override;

 protected:
  ~RequestTag() override = default;

 private:
  void sendRaw(SODaSRequest* request);
};

// Shows the reply of the last raw request; the value is pushed to the
// cache (and so to reads and subscriptions) with quality 192, or with
// quality 0 when it carries no answer of the balance.
class ResponseTag : public Tag {
 public:
  explicit ResponseTag(const SOCmnString& deviceName);
  // Not connected: quality 12; else the quality of the last reply.
  void handleRequest(SODaSRequest* request) override;
  void notifyEvent(const SOCmnString& value) override;

 protected:
  ~ResponseTag() override = default;

 private:
  std::atomic<WORD> m_replyQuality{OPC_QUALITY_GOOD};
};
