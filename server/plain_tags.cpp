/*
 * Request handlers of the tags that read no reply of their own command. Each handleRequest sets a
 * quality and completes the request, except that a RequestTag write hands its text to the gateway
 * through sendForRequest and stays open. ResponseTag's notifyEvent stores the quality of each
 * reply it shows, and its handleRequest serves that quality while the device is connected.
 */
#include "server/plain_tags.h"

#include "server/trace_handler.h"

PowerfailTag::PowerfailTag(const SOCmnString& deviceName) : Tag(deviceName, "", "int") { showConnection(); }

// Runs in the constructor and on each request, so the value follows the session state as of the
// last request.
void PowerfailTag::showConnection() { notifyEvent(isConnected() ? "0" : "1"); }

void PowerfailTag::handleRequest(SODaSRequest* request) {
  showConnection();
  setQuality(OPC_QUALITY_GOOD);
  completeRequest(request, S_OK);
}

MemTag::MemTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") {
  setDeviceIOMode(cache);
  setAccessRights(OPC_READABLE | OPC_WRITEABLE);
}

void MemTag::handleRequest(SODaSRequest* request) {
  setQuality(OPC_QUALITY_GOOD);
  completeRequest(request, S_OK);
}

RequestTag::RequestTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") {
  setAccessRights(OPC_WRITEABLE);
}

void RequestTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    reportDisconnected("RequestTag::handleRequest");
    // While disconnected a write fails, but a read still completes with S_OK.
    completeRequest(request, request->isWrite() ? E_FAIL : S_OK);
    return;
  }
  setQuality(OPC_QUALITY_GOOD);
  // Clears the shown value before anything is sent, so a read gives an empty text.
  notifyEvent("");
  if (request->isWrite()) {
    sendRaw(request);
    return;
  }
  completeRequest(request, S_OK);
}

void RequestTag::sendRaw(SODaSRequest* request) {
  m_command = writtenText(request);
  if (m_command.isEmpty()) {
    completeRequest(request, S_OK);
    TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, "ItemTag::handleRequest", "No command for current request");
    return;
  }
  // Taken: the request waits for the reply. Busy: it stays in the queue and
  // is offered again when the unit is free.
  const HRESULT answer = sendForRequest(request, "RequestTag::handleRequest");
  // When the send is accepted the request stays open for its reply; kBusy also leaves it open in
  // the queue. Every other result fails it at once.
  if (answer != S_OK && answer != CommandGateway::kBusy) completeRequest(request, E_FAIL);
}

ResponseTag::ResponseTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") { setUpdateMode(report); }

void ResponseTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    Tag::handleRequest(request);
    return;
  }
  // The quality the last reply set in notifyEvent, read from the atomic member.
  setQuality(m_replyQuality);
  completeRequest(request, S_OK);
}

void ResponseTag::notifyEvent(const SOCmnString& value) {
  // "SI;" or an "EF;..." reply gives quality bad, yet the reply text is still pushed to the
  // clients.
  m_replyQuality = isUnanswered(value.view()) ? OPC_QUALITY_BAD : OPC_QUALITY_GOOD;
  updateConnectedItems(SOCmnVariant(value.str()), m_replyQuality);
  TAG_TRACE(SOCMNTRACE_L_INF, TG_CFG, "Tag::notifyEvent", "Value written tag %s, value %s", getItemID().c_str(),
            escapedForTrace(value).c_str());
}
