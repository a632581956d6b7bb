#include "server/plain_tags.h"

#include "platform/clock.h"

namespace {
// The pause between the tries of a raw request while its unit is busy.
constexpr std::uint32_t kBusyPauseMs = 10;
}  // namespace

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

RequestTag::RequestTag(const SOCmnString& deviceName, std::uint32_t busyLimitMs)
    : Tag(deviceName, "", "string"), m_busyLimitMs(busyLimitMs) {
  setAccessRights(OPC_WRITEABLE);
}

void RequestTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    reportDisconnected("RequestTag::handleRequest");
    completeRequest(request, S_OK);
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
  const std::uint64_t giveUp = plat::monotonic_ms() + m_busyLimitMs;
  while (gateway && gateway->sendCommand(m_deviceName, m_command, this) == CommandGateway::kBusy) {
    if (plat::monotonic_ms() >= giveUp) {
      TAG_TRACE(SOCMNTRACE_L_WRN, TG_MSC, "RequestTag::handleRequest", "Unit stayed busy; command %s not sent",
                m_command.c_str());
      completeRequest(request, E_FAIL);
      return;
    }
    plat::sleep_ms(kBusyPauseMs);
  }
  // Taken, or refused for another reason than being busy.
  completeRequest(request, S_OK);
}

ResponseTag::ResponseTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") { setUpdateMode(report); }

void ResponseTag::notifyEvent(const SOCmnString& value) {
  updateConnectedItems(SOCmnVariant(value.str()), OPC_QUALITY_GOOD);
  TAG_TRACE(SOCMNTRACE_L_INF, TG_CFG, "Tag::notifyEvent", "Value written tag %s, value %s", getItemID().c_str(),
            value.c_str());
}
