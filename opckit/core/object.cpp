/*
 * Implements the last-release delete, the address trace id and the out-of-memory throw of counted
 * objects.
 */
#include "opckit/core/object.h"

long SOCmnObject::release() const {
  long left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

SOCmnString SOCmnObject::getObjTraceId() const { return SOCmnString::formatted("[%p]", static_cast<const void*>(this)); }

void SOCmnThrowOutOfMemory() { throw SOCmnException(SOCMNEXCEPTION_ID_OUTOFMEMORY, "Out of memory"); }
