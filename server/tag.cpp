/*
 * Implements the base tag. Its queue, connection and command-state queries all go through the
 * command gateway singleton, and give none or false while no gateway exists. A device read goes
 * through sendForRequest, which holds the request under m_tagLock before the unit is asked, so the
 * result handler can finish it with completeTagRequest. notifyEvent writes the reply text into the
 * cache.
 */
#include "server/tag.h"

#include "server/config_repository.h"
#include "server/trace_handler.h"

VARTYPE nativeTypeFromName(const SOCmnString& datatype) {
  // Names match in any case: "Double" gives VT_R8, while "string" or an unknown name gives
  // VT_BSTR.
  if (datatype.equalsNoCase("double")) return VT_R8;
  if (datatype.equalsNoCase("int")) return VT_I4;
  return VT_BSTR;
}

Tag::Tag(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& datatype)
    : m_command(command), m_deviceName(deviceName) {
  setUpdateMode(poll);
  setDeviceIOMode(queue);
  setAccessRights(OPC_READABLE);
  setNativeDatatype(VT_BSTR);
  setNativeDatatype(nativeTypeFromName(datatype));
}

Tag::Tag() = default;

Tag::~Tag() = default;

SOCmnString Tag::getItemName() const {
  SOCmnString id = getItemID();
  // For the item id "Dev1.Weight" the name is "Weight", "A.B.C" gives "B.C", and an id with no dot
  // comes back whole.
  int dot = id.find('.');
  return dot < 0 ? id : id.mid(static_cast<std::size_t>(dot) + 1);
}

SOCmnList<SODaSRequest>* Tag::getReadQueue() {
  CommandGateway* gateway = CommandGateway::get();
  return gateway ? gateway->getRequestQueue() : nullptr;
}

plat::Event* Tag::getReadEvent() {
  CommandGateway* gateway = CommandGateway::get();
  return gateway ? gateway->getRequestEvent() : nullptr;
}

void Tag::handleRequest(SODaSRequest* request) {
  // The request completes at once with S_OK either way; only the cache's quality shows whether the
  // device was connected.
  if (isConnected()) setQuality(OPC_QUALITY_GOOD);
  else reportDisconnected("Tag::handleRequest");
  completeRequest(request, S_OK);
}

void Tag::setTagRequest(SODaSRequest* request) {
  SOCmnSingleLock lock(m_tagLock);
  // Setting the request that is already held again neither completes it nor takes another
  // reference.
  if (m_request == request) return;
  TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, "Tag::setTagRequest", "current request for tag: %s : %d; new request: %d",
            getName().c_str(), traceNumber(m_request.get()), traceNumber(request));
  completeTagRequest(S_OK);
  // Takes a reference of its own, which is dropped when completeTagRequest or releaseTagRequest
  // clears m_request.
  m_request.setWithAddRef(request);
}

void Tag::releaseTagRequest(SODaSRequest* request) {
  SOCmnSingleLock lock(m_tagLock);
  // Only the held request is cleared; a request that replaced it in the meantime stays held.
  if (m_request == request) m_request = nullptr;
}

void Tag::completeTagRequest(HRESULT result) {
  SOCmnSingleLock lock(m_tagLock);
  if (!m_request) return;
  completeRequest(m_request.get(), result);
  TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, "Tag::completeTagRequest", "request %d completed; refCount after completion: %d",
            traceNumber(m_request.get()), static_cast<int>(m_request->getRefCount()));
  m_request = nullptr;
}

void Tag::notifyEvent(const SOCmnString& value) {
  // exchange reads and clears the flag in one step, so a set flag swallows one notification,
  // whatever its value.
  if (m_skipNotify.exchange(0)) return;
  VARTYPE type = getNativeDatatype();
  bool numeric = type == VT_I4 || type == VT_R8;
  // Numeric tags store the leading number of the text, so "12.5 kg" gives 12.5; other types store
  // the whole text.
  getCache()->setValue(numeric ? SOCmnVariant(SOCmnVariant::leadingNumber(value.view())) : SOCmnVariant(value.str()));
  TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, "Tag::notifyEvent", "Value written tag %s, value %s", getItemID().c_str(),
            escapedForTrace(value).c_str());
}

WORD Tag::valueFromResponse(const SOCmnString& reply, int, SOCmnString& value) {
  value = reply;
  return 0;
}

void Tag::splitResponse(const SOCmnString&, ReplyFields& fields) { fields = ReplyFields(); }

bool Tag::errorFromResponse(const SOCmnString&, int& errorCode) {
  errorCode = 0;
  return false;
}

bool Tag::setQuality(WORD quality) { return getCache()->setQuality(quality); }

bool Tag::isConnected() const {
  CommandGateway* gateway = CommandGateway::get();
  return gateway && gateway->isConnected(m_deviceName);
}

bool Tag::isCmdActive() const {
  CommandGateway* gateway = CommandGateway::get();
  return gateway && gateway->isCmdActive(m_deviceName);
}

void Tag::setCmdActive(int value) {
  if (CommandGateway* gateway = CommandGateway::get()) gateway->setCmdActive(m_deviceName, value);
}

void Tag::getErrorText(int errorCode, SOCmnString& text) {
  // Code 0 gives a single blank; other codes are looked up in the configuration repository's error
  // strings.
  if (errorCode == 0) text = " ";
  else ConfigRepository::instance().getErrorString(errorCode, text);
}

void Tag::completeRequest(SODaSRequest* request, HRESULT result) {
  request->complete(result, false, OPC_QUALITY_UNCERTAIN, false, true);
}

SOCmnString Tag::writtenText(const SODaSRequest* request) {
  SOCmnVariant written;
  // A read request has no write value, so the text is empty.
  return request->getWriteValue(written) ? SOCmnString(written.toString()) : SOCmnString();
}

void Tag::reportDisconnected(const char* sourceId) {
  TAG_TRACE(SOCMNTRACE_L_ERR, TG_MSC, sourceId, "CommUnit disconnected");
  setQuality(OPC_QUALITY_DEVICE_FAILURE);
}

void Tag::readFromDevice(SODaSRequest* request) {
  // While a command write runs, the read completes at once with bad quality and nothing is sent.
  if (isCmdActive()) {
    setQuality(OPC_QUALITY_BAD);
    completeRequest(request, S_OK);
    return;
  }
  // Any answer other than E_FAIL returns here: S_OK left the request pending, and other answers
  // leave it uncompleted.
  if (sendForRequest(request, "ItemTag::handleRequest") != E_FAIL) return;
  // The session is gone: the cache no longer shows the last value as good.
  if (!isConnected()) reportDisconnected("ItemTag::handleRequest");
  completeRequest(request, E_FAIL);
}

HRESULT Tag::sendForRequest(SODaSRequest* request, const char* sourceId) {
  // Held before the unit can answer, so a fast result finds it.
  setTagRequest(request);
  CommandGateway* gateway = CommandGateway::get();
  HRESULT answer = gateway ? gateway->sendCommand(m_deviceName, m_command, this) : E_INVALIDARG;
  if (answer == S_OK) {
    request->pending();
    TAG_TRACE(SOCMNTRACE_L_INF, TG_MSC, sourceId, "request %d isPending: %d; isCompleted: %d; refCount: %d",
              traceNumber(request), request->isPending() ? 1 : 0, request->isCompleted() ? 1 : 0,
              static_cast<int>(request->getRefCount()));
    return S_OK;
  }
  // Not taken: the hold is dropped again without completing, which leaves the request to the
  // caller or the queue.
  releaseTagRequest(request);
  return answer;
}
