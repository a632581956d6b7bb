#include "opckit/da/tag.h"

SODaSTag::SODaSTag() = default;

void SODaSTag::setNativeDatatype(VARTYPE datatype) {
  SOCmnPointer<SODaSCache> cache;
  {
    std::lock_guard lock(mutex_);
    nativeDatatype_ = datatype;
    cache = cache_;
  }
  if (cache) cache->setDatatype(datatype);
}

SOCmnPointer<SODaSCache> SODaSTag::getCache() {
  std::lock_guard lock(mutex_);
  if (!cache_) cache_ = SOCmnNew<SODaSCache>(nativeDatatype_);
  return cache_;
}

bool SODaSTag::hasCache() const {
  std::lock_guard lock(mutex_);
  return cache_.isNotNull();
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

