#pragma once
// DisplayTag: an item named "Display" below a weight kind's DisplayNode,
// which shows the kind's weight as one line of text, as a balance display
// would: sign or error mark, range, kind letter, motion mark, tare letter,
// value and unit (18 characters). DisplayTLQTag: the same for "TLQDisplay"
// items of balances on the ASCII protocol (value, then unit or a blank
// motion field; 14 characters).
//
// The result handler hands a display tag the raw reply of its command after
// the kind's items have stored their fields in the DisplayNode; the tag then
// composes its line from those fields.
#include "server/tag.h"

class DisplayNode;

class DisplayTag : public Tag {
 public:
  // What the line shows while the device is not connected, and for a reply
  // that holds no valid weight.
  static constexpr const char* kErrorLine = "E    ----------   ";

  DisplayTag(const SOCmnString& deviceName, const SOCmnString& command) : Tag(deviceName, command, "string") {}

  // As an item read; a disconnected device shows the error line, and a
  // write shows it too.
  void handleRequest(SODaSRequest* request) override;
  // Takes the weight kind from the tag's place (the branch above it).
  void afterInsert() override;
  // Composes the line for `reply` and writes it with its quality (or keeps
  // the last line): Net, Gross and NetHighRes show the error line for a
  // disconnected device or a reply without a valid weight; the other kinds
  // keep their line with quality 0 while disconnected (or when showsKind()
  // is false), and NetStable keeps it (quality 192) while the balance moves.
  void notifyEvent(const SOCmnString& reply) override;

  // The line from the DisplayNode's fields.
  SOCmnString buildDisplayLine() const;

 protected:
  ~DisplayTag() override = default;

  // The branch of the weight kind, or none.
  DisplayNode* displayNode() const;
  // The kind: the last part of the item id before `leafName` (the id of the
  // DisplayNode).
  void takePlace(std::string_view leafName);
  // Net, Gross and NetHighRes: the kinds whose line shows every reading.
  bool showsEveryReading() const;
  // The line of this tag's form.
  virtual SOCmnString composeLine() const { return buildDisplayLine(); }
  // Whether a kind other than those shows a line at all.
  virtual bool showsKind() const { return true; }

  SOCmnString m_kind;  // Net, Gross, Tare1, ...

 private:
  SOCmnString m_kindLetter = " ";
  SOCmnString m_tareLetter = " ";
};

class DisplayTLQTag : public DisplayTag {
 public:
  using DisplayTag::DisplayTag;

  void afterInsert() override;

  SOCmnString buildTLQDisplayLine() const;

 protected:
  ~DisplayTLQTag() override = default;
  SOCmnString composeLine() const override { return buildTLQDisplayLine(); }
  // Of the other kinds only NetStable shows a line.
  bool showsKind() const override;
};
