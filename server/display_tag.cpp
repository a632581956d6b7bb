/*
 * Turns the weight fields that item tags stored in a DisplayNode into one fixed-width display
 * line. afterInsert() must run first: takePlace() reads the kind from the item id, and the kind
 * picks the kind and tare letters. notifyEvent() then decides, per kind, whether to publish a
 * fresh line, publish the error line or keep the last one, and it sets the quality. DisplayTLQTag
 * overrides composeLine and showsKind to use the shorter layout.
 */
#include "server/display_tag.h"

#include <string>

#include "server/item_values.h"
#include "server/node.h"

namespace {

// `text` right-aligned in `width` characters, or its first `width` characters.
std::string rightAligned(const std::string& text, std::size_t width) {
  // For example, "12.5" in width 10 gives six blanks and then "12.5", while a 12-character text
  // keeps its first 10.
  return text.size() >= width ? text.substr(0, width) : std::string(width - text.size(), ' ') + text;
}

// `text` padded with blanks on the right to `width` characters, or cut to them.
std::string leftAligned(const std::string& text, std::size_t width) {
  std::string line = text.substr(0, width);
  line.resize(width, ' ');
  return line;
}

// Zero, underload, overload, an error (no value), or a blank.
std::string signMark(const DisplayNode* node) {
  if (!node) return " ";
  const SOCmnString& sign = node->getSign();
  // The node's sign codes "0", "3" and "4" become Z, U and O; any other code becomes E only when
  // no value is stored.
  if (sign == "0") return "Z";
  if (sign == "3") return "U";
  if (sign == "4") return "O";
  return node->getValue().isEmpty() ? "E" : " ";
}

std::string motionMark(const DisplayNode* node) { return node && node->getStandStill() == "0" ? "M" : " "; }

std::string unitPart(const DisplayNode* node) { return node ? leftAligned(node->getUnit().str(), 3) : "   "; }

// The value in 10 characters, a sign in front of the digits.
std::string tlqValuePart(const DisplayNode* node) {
  if (!node) return std::string(10, ' ');
  std::string value = node->getValue().str();
  if (value.size() >= 10) return value.substr(0, 10);
  if (value.empty() || (value[0] != '+' && value[0] != '-')) return rightAligned(value, 10);
  const char sign = value[0];
  // For example, "-12.5" becomes "-" followed by "12.5" right-aligned in 9 columns, so the sign
  // sits in the first column; std::erase drops every copy of the sign character.
  std::erase(value, sign);
  return sign + rightAligned(value, 9);
}

bool keepsLastStableLine(const SOCmnString& kind, const DisplayNode* node) {
  // True only for NetStable while the kept stand-still flag is "0", which motionMark also shows as
  // moving.
  return kind == "NetStable" && node && node->getStandStillKept() == "0";
}

}  // namespace

// ---- DisplayTag ----

void DisplayTag::handleRequest(SODaSRequest* request) {
  if (!isConnected()) {
    reportDisconnected("DisplayTag::handleRequest");
    notifyEvent(kErrorLine);
    completeRequest(request, S_OK);
  } else if (request->isWrite()) {
    setQuality(OPC_QUALITY_GOOD);
    notifyEvent(kErrorLine);
    completeRequest(request, S_OK);
  } else {
    readFromDevice(request);
  }
}

void DisplayTag::afterInsert() {
  takePlace(".Display");
  // The first matching test wins: any kind containing "Tare" gets T, and an unknown kind keeps the
  // blank.
  if (m_kind == "Gross") m_kindLetter = "G";
  else if (m_kind.find("Tare") >= 0) m_kindLetter = "T";
  else if (m_kind == "Net") m_kindLetter = "N";
  else if (m_kind == "NetHighRes") m_kindLetter = "n";
  else if (m_kind == "NetStable") m_kindLetter = "s";
  if (m_kind == "Tare2") m_tareLetter = "a";
  else if (m_kind == "Tare3") m_tareLetter = "b";
}

void DisplayTag::takePlace(std::string_view leafName) {
  const SOCmnString id = getItemID();
  const int leaf = id.find(leafName);
  // For example, id "Dev.Weight.Net.Display" gives path "Dev.Weight.Net" and kind "Net". When the
  // leaf is missing the whole id is used, and when there is no dot reverseFind's -1 plus one keeps
  // the whole path.
  const SOCmnString path = leaf < 0 ? id : id.left(static_cast<std::size_t>(leaf));
  m_kind = path.mid(static_cast<std::size_t>(path.reverseFind('.') + 1));
}

DisplayNode* DisplayTag::displayNode() const {
  // The parent branch lives as long as the tag placed below it.
  return dynamic_cast<DisplayNode*>(getParentBranch().get());
}

bool DisplayTag::showsEveryReading() const { return m_kind == "Net" || m_kind == "Gross" || m_kind == "NetHighRes"; }

SOCmnString DisplayTag::buildDisplayLine() const {
  const DisplayNode* node = displayNode();
  const std::string sign = signMark(node);
  std::string line = sign;
  // An error line shows range 1; without a node the range adds nothing.
  line += sign == "E" ? "1" : node ? node->getRange().str() : "";
  line += m_kindLetter.str() + motionMark(node) + m_tareLetter.str();
  if (!node) line += std::string(10, ' ');
  else line += sign == "E" ? "----------" : rightAligned(node->getValue().str(), 10);
  line += unitPart(node);
  return line;
}

void DisplayTag::notifyEvent(const SOCmnString& reply) {
  if (showsEveryReading()) {
    // A reply is valid only when its status tail is usable and bit 0 of status byte 7 is clear;
    // even the error line is published with good quality.
    const bool valid = isConnected() && statusByteFromResponse(reply.view());
    Tag::notifyEvent(valid ? composeLine() : SOCmnString(kErrorLine));
    setQuality(OPC_QUALITY_GOOD);
    return;
  }
  if (!isConnected() || !showsKind()) {
    setQuality(OPC_QUALITY_BAD);
    return;
  }
  if (!keepsLastStableLine(m_kind, displayNode())) Tag::notifyEvent(composeLine());
  setQuality(OPC_QUALITY_GOOD);
}

// ---- DisplayTLQTag ----

void DisplayTLQTag::afterInsert() { takePlace(".TLQDisplay"); }

SOCmnString DisplayTLQTag::buildTLQDisplayLine() const {
  const DisplayNode* node = displayNode();
  const std::string motion = motionMark(node);
  // While the balance moves, four blanks stand in for the blank and the unit, so the line keeps 14
  // characters either way.
  return tlqValuePart(node) + (motion == "M" ? std::string("    ") : ' ' + unitPart(node));
}

bool DisplayTLQTag::showsKind() const { return m_kind == "NetStable"; }
