#pragma once
// ResultSink: where a communication unit hands the outcome of every command
// it ran. The application's result dispatch implements it.
#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"
#include "server/tag.h"

class ResultSink {
 public:
  virtual ~ResultSink() = default;

  // One command's outcome: the device's name, the command, the reply without
  // its final CR, the library's result (-1 when no call was made), the error
  // code (0 none; 400 for a fatal reply that carries no number) and the tag
  // whose request the command served (may be null). Called on the unit's
  // thread, after the unit's lock is released.
  virtual void handleResult(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& reply,
                            int libraryResult, int errorCode, const SOCmnPointer<Tag>& requester) = 0;
  // The unit has ended a library call of its own (an open, a keep-alive);
  // a request it answered busy meanwhile may be offered again. Called on
  // the unit's thread, after the unit's lock is released.
  virtual void unitFreed() = 0;
};
