#include "server/display_tag.h"

void DisplayTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    reportDisconnected("DisplayTag::handleRequest");
    notifyEvent(kErrorLine);
    completeRequest(request, S_OK);
  } else if (request->isWrite()) {
    setQuality(OPC_QUALITY_GOOD);
    notifyEvent(kErrorLine);
    completeRequest(request, S_OK);
  } else {
    readFromDevice(request);
  }
}
