#pragma once
// CmdTag: a command item ("Cmd." and "DraftShield.Cmd." items): a client
// writes a value and the tag sends the command it stands for.
#include "server/tag.h"

class CmdTag : public Tag {
 public:
  explicit CmdTag(const SOCmnString& deviceName) : Tag(deviceName, "", "string") {
    setAccessRights(OPC_READABLE | OPC_WRITEABLE);
  }

 protected:
  ~CmdTag() override = default;
};
