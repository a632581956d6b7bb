#pragma once
// SOSrvEventHandler: the kit calls the application back through it.
#include "opckit/core/object.h"

class SOSrvEventHandler : public SOCmnObject {
 public:
  // The last connected client has released the server (the count of
  // connected clients is 0 when this runs).
  virtual void onLastClientReleased() {}
};
