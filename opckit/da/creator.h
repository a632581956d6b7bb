#pragma once
// SODaSCreator: makes the kit's objects, so that an application can put its
// own classes in their place. A failed allocation throws the kit's
// "Out of memory" exception.
#include "opckit/core/object.h"
#include "opckit/da/node.h"
#include "opckit/da/server.h"
#include "opckit/da/tag.h"

class SODaSCreator : public SOCmnObject {
 public:
  // A server object for one client; `serverInstance` numbers the kit's
  // server instances (0 for the first).
  virtual SOCmnPointer<SODaSServer> createServer(bool publicGroups, unsigned serverInstance);
  virtual SOCmnPointer<SODaSTag> createTag(const SOCmnString& qualifier);
  virtual SOCmnPointer<SODaSNode> createNode(const SOCmnString& qualifier);
};
