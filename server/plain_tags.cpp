#include "server/plain_tags.h"

PowerfailTag::PowerfailTag(const SOCmnString& deviceName) : Tag(deviceName, "", "int") { showConnection(); }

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
    completeRequest(request, request->isWrite() ? E_FAIL : S_OK);
    return;
  }
  setQuality(OPC_QUALITY_GOOD);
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
  CommandGateway* gateway = CommandGateway::get();
  const HRESULT answer = gateway ? gateway->sendCommand(m_deviceName, m_command, this) : E_INVALIDARG;
  // Busy: the request stays in the queue and is offered again when the unit is free.
  if (answer == CommandGateway::kBusy) return;
  completeRequest(request, answer == S_OK ? S_OK : E_FAIL);
}

ResponseTag::ResponseTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") { setUpdateMode(report); }

void ResponseTag::notifyEvent(const SOCmnString& value) {
  updateConnectedItems(SOCmnVariant(value.str()), OPC_QUALITY_GOOD);
  TAG_TRACE(SOCMNTRACE_L_INF, TG_CFG, "Tag::notifyEvent", "Value written tag %s, value %s", getItemID().c_str(),
            value.c_str());
}
