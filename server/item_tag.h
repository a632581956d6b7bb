#pragma once
// ItemTag: an item whose value comes from a balance reply (weights, status,
// information). A read asks the device's unit for the item's command; the
// reply becomes the value by the item's rule. The first value after start-up
// carries quality 0.
#include <atomic>

#include "server/tag.h"

class DisplayNode;

class ItemTag : public Tag {
 public:
  ItemTag(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& datatype)
      : Tag(deviceName, command, datatype) {}
  ItemTag() = default;

  // Not connected: quality 12. A write completes at once (the balance is not
  // touched). A read goes to the device.
  void handleRequest(SODaSRequest* request) override;
  WORD valueFromResponse(const SOCmnString& reply, int libraryResult, SOCmnString& value) override;
  void splitResponse(const SOCmnString& reply, ReplyFields& fields) override;
  bool errorFromResponse(const SOCmnString& reply, int& errorCode) override;

 protected:
  ~ItemTag() override = default;

 private:
  // The DisplayNode the tag lives below, or none.
  DisplayNode* displayNode() const;

  std::atomic<int> m_firstResponse{1};
};
