/*
 * Passes an ItemTag's replies to the shared reply rules by item name; the parent DisplayNode
 * stores weight fields for display lines and read-backs.
 */
#include "server/item_tag.h"

#include "server/node.h"

void ItemTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    reportDisconnected("ItemTag::handleRequest");
    completeRequest(request, S_OK);
  } else if (request->isWrite()) {
    completeRequest(request, S_OK);
  } else {
    readFromDevice(request);
  }
}

WORD ItemTag::valueFromResponse(const SOCmnString& reply, int, SOCmnString& value) {
  bool keepLast = false;
  WORD quality = itemValueFromReply(getItemName().view(), reply.view(), displayNode(), value, keepLast);
  // An empty reply returns here, so it does not use up the first-response flag.
  if (reply.isEmpty()) return quality;
  if (keepLast) m_skipNotify = 1;
  // exchange(0) returns 1 only once, so only the first non-empty reply is marked bad, whichever
  // thread gets it.
  if (m_firstResponse.exchange(0)) quality = OPC_QUALITY_BAD;
  return quality;
}

void ItemTag::splitResponse(const SOCmnString& reply, ReplyFields& fields) { fields = ::splitResponse(reply.view()); }

bool ItemTag::errorFromResponse(const SOCmnString& reply, int& errorCode) {
  return ::errorFromResponse(reply.view(), errorCode);
}

DisplayNode* ItemTag::displayNode() const {
  // The parent branch lives as long as the tag placed below it.
  return dynamic_cast<DisplayNode*>(getParentBranch().get());
}
