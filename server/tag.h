#pragma once
// Tag: the base of every leaf the server places below a device's branch.
// A communication unit holds the tag whose request its running command serves
// and asks it for the error code of the reply.
#include "opckit/core/cmnstring.h"
#include "opckit/da/tag.h"

class Tag : public SODaSTag {
 public:
  // The device error code an error reply carries. The base knows no error
  // replies: code 0, false.
  virtual bool errorFromResponse(const SOCmnString& reply, int& errorCode) {
    (void)reply;
    errorCode = 0;
    return false;
  }

 protected:
  ~Tag() override = default;
};
