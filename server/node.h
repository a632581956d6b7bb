#pragma once
// The server's branches of the address space and the placement of one
// configured item: below the kit's root one CNode per active device, below it
// a branch per part of the item id and the item's tag as the leaf. The branch
// of a weight kind (the part after "Weight") is a DisplayNode, which keeps
// what the kind's items last read for the display lines.
#include "opckit/core/cmnstring.h"
#include "opckit/core/list.h"
#include "opckit/da/node.h"
#include "server/config_records.h"
#include "server/tag.h"

class CNode : public SODaSNode {
 public:
  CNode() = default;
  explicit CNode(const SOCmnString& name) : SODaSNode(name) {}

  // The tag of the item's class (by its id), not yet placed.
  static SOCmnPointer<Tag> createKelvaringTag(const SOCmnString& deviceName, const ItemConfig& item);
  // Places `tag` below `deviceBranch` at the item id's parts (each part but the
  // last a branch, the last the tag's name) and registers it in `tags`. An
  // id without a leaf name (empty, or ending in '.') or a leaf already there
  // is traced and refused (none). afterInsert() runs for a placed tag only.
  static SOCmnPointer<Tag> placeTag(const SOCmnPointer<SODaSNode>& deviceBranch, const ItemConfig& item,
                                    const SOCmnPointer<Tag>& tag, SOCmnList<Tag>& tags);
  // Both: places one configured item of the device.
  static SOCmnPointer<Tag> addKelvaringTag(const SOCmnPointer<SODaSNode>& deviceBranch,
                                           const SOCmnString& deviceName, const ItemConfig& item,
                                           SOCmnList<Tag>& tags);
  // The device's branch below `root` with one tag per item of its type. A
  // name holding '.' would split into several branches, where the device's
  // items would not be found: it is traced and the device left out (none).
  static SOCmnPointer<CNode> addDeviceBranch(const SOCmnPointer<SODaSNode>& root, const DeviceConfig& device,
                                             SOCmnList<Tag>& tags);

 protected:
  ~CNode() override = default;
};

// The fields of one weight kind. Written and read only under the result
// handler's lock (the items fill them from a reply, the display tags read
// them for the same reply). A setter given an empty text stores its
// replacement instead ("----------" for the value, " " for the others).
class DisplayNode : public CNode {
 public:
  using CNode::CNode;

  const SOCmnString& getSign() const { return m_sign; }
  const SOCmnString& getRange() const { return m_range; }
  const SOCmnString& getStandStill() const { return m_standStill; }
  const SOCmnString& getValue() const { return m_value; }
  const SOCmnString& getUnit() const { return m_unit; }
  const SOCmnString& getHeader() const { return m_header; }
  const SOCmnString& getVerified() const { return m_verified; }
  const SOCmnString& getStandStillKept() const { return m_standStillKept; }
  const SOCmnString& getDecimals() const { return m_decimals; }
  const SOCmnString& getSignKept() const { return m_signKept; }
  const SOCmnString& getInterval() const { return m_interval; }
  const SOCmnString& getTimeStamp() const { return m_timeStamp; }
  int getHeaderKnown() const { return m_headerKnown; }

  void setSign(const SOCmnString& text) { m_sign = orBlank(text); }
  void setRange(const SOCmnString& text) { m_range = orBlank(text); }
  void setStandStill(const SOCmnString& text) { m_standStill = orBlank(text); }
  void setValue(const SOCmnString& text) { m_value = text.isEmpty() ? SOCmnString("----------") : text; }
  void setUnit(const SOCmnString& text) { m_unit = orBlank(text); }
  void setHeader(const SOCmnString& text) { m_header = orBlank(text); }
  void setVerified(const SOCmnString& text) { m_verified = orBlank(text); }
  void setStandStillKept(const SOCmnString& text) { m_standStillKept = orBlank(text); }
  void setDecimals(const SOCmnString& text) { m_decimals = orBlank(text); }
  void setSignKept(const SOCmnString& text) { m_signKept = orBlank(text); }
  void setInterval(const SOCmnString& text) { m_interval = orBlank(text); }
  void setTimeStamp(const SOCmnString& text) { m_timeStamp = orBlank(text); }
  void setHeaderKnown(int known) { m_headerKnown = known; }

 protected:
  ~DisplayNode() override = default;

 private:
  static SOCmnString orBlank(const SOCmnString& text) { return text.isEmpty() ? SOCmnString(" ") : text; }

  SOCmnString m_sign;
  SOCmnString m_range;
  SOCmnString m_standStill;
  SOCmnString m_value;
  SOCmnString m_unit;
  SOCmnString m_header;
  SOCmnString m_verified;
  SOCmnString m_standStillKept;
  SOCmnString m_decimals;
  SOCmnString m_signKept;
  SOCmnString m_interval;
  SOCmnString m_timeStamp;
  int m_headerKnown = 0;
};

// Adds `node` below `parent` unless a branch of its name is there already;
// returns the branch now in the tree (none for an empty name).
SOCmnPointer<SODaSNode> addBranch(const SOCmnPointer<SODaSNode>& parent, const SOCmnPointer<SODaSNode>& node);
// Adds `tag` below `parent` and registers it in `tags` under its name; none
// for an empty name or a name a leaf there has already.
SOCmnPointer<Tag> addLeaf(const SOCmnPointer<SODaSNode>& parent, const SOCmnPointer<Tag>& tag,
                          SOCmnList<Tag>& tags);
