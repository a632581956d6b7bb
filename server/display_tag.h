#pragma once
// DisplayTag: an item named "Display" below a weight kind's DisplayNode,
// which shows the kind's weight as one line of text. DisplayTLQTag: the
// same for "TLQDisplay" items of balances on the ASCII protocol.
#include "server/tag.h"

class DisplayTag : public Tag {
 public:
  // What the line shows while the device is not connected, and after a write.
  static constexpr const char* kErrorLine = "E    ----------   ";

  DisplayTag(const SOCmnString& deviceName, const SOCmnString& command) : Tag(deviceName, command, "string") {}

  // As an item read; a disconnected device shows the error line with
  // quality 12, and a write shows it with quality 192.
  void handleRequest(SODaSRequest* request) override;

 protected:
  ~DisplayTag() override = default;
};

class DisplayTLQTag : public DisplayTag {
 public:
  using DisplayTag::DisplayTag;

 protected:
  ~DisplayTLQTag() override = default;
};
