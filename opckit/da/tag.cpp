/*
 * Default tag behaviour: a cache created as VT_BSTR that follows the native datatype, and requests
 * completed at once. A queued write first stores its value, and report-mode updates go straight to
 * the cache.
 */
#include "opckit/da/tag.h"

SODaSTag::SODaSTag() : cache_(SOCmnNew<SODaSCache>(VT_BSTR)) {}

void SODaSTag::setNativeDatatype(VARTYPE datatype) {
  nativeDatatype_ = datatype;
  cache_->setDatatype(datatype);
}

void SODaSTag::handleRequest(SODaSRequest* request) {
  if (request->isWrite() && deviceIOMode_ == queue) {
    SOCmnVariant value;
    request->getWriteValue(value);
    if (!getCache()->setValue(value)) {
      request->complete(OPC_E_BADTYPE);
      return;
    }
  }
  request->complete(S_OK);
}

bool SODaSTag::updateConnectedItems(const SOCmnVariant& value, WORD quality, const SODaSTime* timeStamp) {
  return getCache()->set(value, quality, timeStamp);
}

