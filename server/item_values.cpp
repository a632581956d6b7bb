/*
 * Maps balance replies to item values. A reply is a ';'-separated telegram led by its key.
 * splitResponse cuts it by key into state, value, unit, a 22-character status tail of eleven hex
 * bytes, or a rest. Each item name is looked up without regard to case in a rule table built once.
 * Weight rules decode the tail and store their text in the DisplayNode for display lines and
 * NetStable read-backs; status and information rules read the tail or the rest. itemValueFromReply
 * chooses among these paths.
 */
#include "server/item_values.h"

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_map>

#include "server/node.h"
#include "server/tag.h"

namespace {

// Eleven status bytes at two hex digits each.
constexpr std::size_t kTailLength = 22;

// The text after the n-th ';' of the reply (empty without one).
std::string_view fromField(std::string_view reply, int n) {
  // For example, fromField("WS;S;12.5;g", 2) is "12.5;g", and n = 0 gives the whole reply.
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    start = reply.find(';', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  return reply.substr(start);
}

// Field n: the text between the n-th ';' of the reply and the next one;
// empty when no ';' follows it.
std::string_view field(std::string_view reply, int n) {
  // For example, field 3 of "WS;S;12.5;g" is empty because no ';' follows "g".
  std::string_view rest = fromField(reply, n);
  std::size_t end = rest.find(';');
  return end == std::string_view::npos ? std::string_view() : rest.substr(0, end);
}

std::string_view lastChars(std::string_view text, std::size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

std::string_view keyOf(std::string_view reply) { return reply.substr(0, reply.find(';')); }

// An "EF" key in any case, or a reply that starts exactly with "ED;I", is an error; "ED;F" replies
// are not.
bool isErrorReply(std::string_view reply) { return sameText(keyOf(reply), "EF") || reply.substr(0, 4) == "ED;I"; }

// The eleven status bytes of a tail, read only where the tail holds them.
class StatusTail {
 public:
  explicit StatusTail(std::string_view text) : text_(text) {}
  // A tail cut from a short reply has fewer characters and is never complete.
  bool complete() const { return text_.size() == kTailLength; }
  bool hasSemicolon() const { return text_.find(';') != std::string_view::npos; }
  // A tail holding a ';' reaches into earlier fields, so most rules do not read its bytes.
  bool usable() const { return complete() && !hasSemicolon(); }
  // Byte n (1 ... 11).
  bool byte(int n, unsigned& value) const {
    // Byte n starts at character 2(n-1); for example, byte 7 is characters 12 and 13, and a tail
    // too short for the byte gives false.
    std::size_t at = 2 * static_cast<std::size_t>(n - 1);
    return at + 2 <= text_.size() && parseHexByte(text_.substr(at), value);
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

bool bit(unsigned byte, int n) { return (byte >> n) & 1u; }
SOCmnString flag(bool set) { return set ? "1" : "0"; }
SOCmnString decimal(unsigned n) { return SOCmnString(std::to_string(n)); }

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// What the rules compute.
enum class Rule {
  // The order matters: isWeightRule takes every rule up to timeStamp, and isInformationRule every
  // rule from infoRest on.
  value, unit, decimals, interval, header, range, verified, sign, standStill, timeStamp,  // weight items
  approvedWeight, errorCode, errorString, lastErrorCode, deviceStat, flagActive, adjustmentStatus,
  displayDifference,  // status items
  infoRest, infoRanges, markedDigits, draftShieldBit,
};
enum class Kind { none, net, netHighRes, netStable, gross, tare1, tare2 };

struct ItemRule {
  Rule rule;
  Kind kind = Kind::none;
  int bit = 0;  // of the draft-shield status byte
};

bool isWeightRule(Rule rule) { return rule <= Rule::timeStamp; }

std::string lowerCase(std::string_view text) { return SOCmnString(text).toLower().str(); }

using RuleTable = std::unordered_map<std::string, ItemRule>;

// Keys are lower-cased so lookups ignore case, and emplace keeps the first rule when a name
// repeats. For example, "Weight.Net.Value" is stored as "weight.net.value" with rule value and
// kind net.
RuleTable buildRules() {
  RuleTable rules;
  auto add = [&rules](const std::string& name, ItemRule rule) { rules.emplace(lowerCase(name), rule); };
  const std::pair<const char*, Kind> kinds[] = {{"Net", Kind::net},     {"NetHighRes", Kind::netHighRes},
                                                {"NetStable", Kind::netStable}, {"Gross", Kind::gross},
                                                {"Tare1", Kind::tare1}, {"Tare2", Kind::tare2}};
  const std::pair<const char*, Rule> weightFields[] = {
      {"Value", Rule::value},       {"Unit", Rule::unit},         {"Decimals", Rule::decimals},
      {"Interval", Rule::interval}, {"Header", Rule::header},     {"Range", Rule::range},
      {"FlagVerified", Rule::verified}, {"FlagSign", Rule::sign}, {"FlagStandStill", Rule::standStill},
      {"TimeStamp", Rule::timeStamp}};
  for (const auto& [kindName, kind] : kinds)
    for (const auto& [fieldName, rule] : weightFields)
      add(std::string("Weight.") + kindName + "." + fieldName, {rule, kind});
  const std::pair<const char*, Rule> status[] = {
      {"FlagApprovedWeight", Rule::approvedWeight}, {"ErrorCode", Rule::errorCode},
      {"ErrorString", Rule::errorString},           {"LastErrorCode", Rule::lastErrorCode},
      {"DeviceStat", Rule::deviceStat},             {"FlagActive", Rule::flagActive},
      {"AdjustmentStatus", Rule::adjustmentStatus}, {"DisplayDifference", Rule::displayDifference}};
  for (const auto& [name, rule] : status) add(std::string("Status.") + name, {rule});
  for (int range = 1; range <= 4; ++range) {
    std::string prefix = "Info.Range" + std::to_string(range) + ".";
    // Names such as "Info.Range2.Min" take the reply's rest unchanged, like the plain Info names.
    for (const char* name : {"Min", "Max", "e", "d"}) add(prefix + name, {Rule::infoRest});
    add(prefix + "MarkedDigits", {Rule::markedDigits});
  }
  for (const char* name : {"Manufacturer", "SerNo", "Model", "AmbientConditions", "Version", "WeighingPlatformVersion",
                           "ControlUnitVersion", "ID", "WeightSetNo", "WeighingSeriesNo", "DraftShield", "Ionizer",
                           "Logging"})
    add(std::string("Info.") + name, {Rule::infoRest});
  add("Info.Ranges", {Rule::infoRanges});
  const std::pair<const char*, int> doors[] = {{"MotorActive", 0}, {"DoorLeft", 1}, {"DoorTop", 2}, {"DoorRight", 3},
                                               {"Error", 4},       {"Manual", 5},   {"IonActive", 7}};
  // Each door item reads one bit of the hex byte at the start of the reply's rest; for example,
  // DoorTop reads bit 2.
  for (const auto& [name, bitNumber] : doors)
    add(std::string("DraftShield.Status.") + name, {Rule::draftShieldBit, Kind::none, bitNumber});
  return rules;
}

const ItemRule* findRule(std::string_view itemName) {
  static const RuleTable rules = buildRules();
  auto it = rules.find(lowerCase(itemName));
  return it == rules.end() ? nullptr : &it->second;
}

// A value text and its quality.
struct Reading {
  SOCmnString text;
  WORD quality = OPC_QUALITY_GOOD;
};

// A tail or rest too short to decode gives empty text with bad quality.
const Reading kShort{"", OPC_QUALITY_BAD};

// The tail rules of the weight items (the tail is complete).
SOCmnString weightTailValue(Rule rule, const StatusTail& tail) {
  unsigned b1 = 0, b2 = 0, b3 = 0, b7 = 0, b8 = 0, b11 = 0;
  bool usable = tail.usable();
  switch (rule) {
    case Rule::decimals:
      // Decimals is the high nibble of byte 1; for example, 0x3A gives 3.
      return usable && tail.byte(1, b1) ? decimal(b1 >> 4) : "";
    case Rule::interval: {
      static const char* const kIntervals[] = {"1", "2", "5", "10", "20", "50"};
      if (!usable || !tail.byte(1, b1)) return "";
      // The low nibble indexes the interval list, so 0x32 gives "5" and 0x3A, with 10 out of
      // range, gives "00".
      return (b1 & 0xF) < 6 ? kIntervals[b1 & 0xF] : "00";
    }
    case Rule::header:
      // Header reads the tail even when it is not usable; infoNeeded gives 255 for a tail holding
      // a ';'.
      return decimal(infoNeeded(tail.text()));
    case Rule::range:
      // Bits 4 and 5 of byte 3, plus one; for example, 0x20 gives 3.
      return usable && tail.byte(3, b3) ? decimal(((b3 >> 4) & 3) + 1) : "";
    case Rule::verified: {
      if (!usable || !tail.byte(3, b3)) return "";
      unsigned low = b3 & 0xF;
      // A low nibble of 0 or 13 to 15 gives "3", and 10 or 12 gives "2"; otherwise bit 7 is the
      // flag, so 0x85 gives "1".
      if (low == 0 || low >= 13) return "3";
      if (low == 10 || low == 12) return "2";
      return flag(bit(b3, 7));
    }
    case Rule::sign:
      if (!usable || !tail.byte(7, b7)) return "";
      // Bit 1 of byte 7 gives "4" and bit 2 gives "3" before byte 2 is read: bit 5 gives "0", then
      // bit 7 gives "1", else "2".
      if (bit(b7, 1)) return "4";
      if (bit(b7, 2)) return "3";
      if (!tail.byte(2, b2)) return "";
      return bit(b2, 5) ? "0" : bit(b2, 7) ? "1" : "2";
    case Rule::standStill:
      if (!usable || !tail.byte(8, b8)) return "";
      // Bit 5 of byte 8 gives "2" before bit 6 of byte 3 is read as the flag.
      if (bit(b8, 5)) return "2";
      if (!tail.byte(3, b3)) return "";
      return flag(bit(b3, 6));
    case Rule::timeStamp:
      return usable && tail.byte(11, b11) ? decimal(b11) : "";
    default:
      return "";
  }
}

Reading weightValue(const ItemRule& rule, std::string_view reply, const ReplyFields& fields) {
  // For Net, NetHighRes and Gross a failed status check empties the value and makes every field
  // but stand-still bad; other kinds report good quality regardless.
  bool netKind = rule.kind == Kind::net || rule.kind == Kind::netHighRes || rule.kind == Kind::gross;
  bool valid = statusByteFromResponse(reply);
  WORD kindQuality = !netKind || valid ? OPC_QUALITY_GOOD : OPC_QUALITY_BAD;
  switch (rule.rule) {
    case Rule::value: {
      if (!netKind) return {fields.value, OPC_QUALITY_GOOD};
      if (!valid) return {"", OPC_QUALITY_BAD};
      // Blanks around the number are cut, and a value that is blank afterwards is bad.
      SOCmnString value(trimmed(fields.value.view()));
      return {value, value.isEmpty() ? OPC_QUALITY_BAD : OPC_QUALITY_GOOD};
    }
    case Rule::unit:
      return {fields.unit, kindQuality};
    case Rule::standStill:
      return {weightTailValue(rule.rule, StatusTail(fields.status.view())), OPC_QUALITY_GOOD};
    default:
      return {weightTailValue(rule.rule, StatusTail(fields.status.view())), kindQuality};
  }
}

// The DisplayNode field a weight rule keeps its text in (the second copy
// for sign and stand-still, which a read-back takes).
SOCmnString keptText(const DisplayNode& node, Rule rule) {
  switch (rule) {
    case Rule::value: return node.getValue();
    case Rule::unit: return node.getUnit();
    case Rule::decimals: return node.getDecimals();
    case Rule::interval: return node.getInterval();
    case Rule::header: return node.getHeader();
    case Rule::range: return node.getRange();
    case Rule::verified: return node.getVerified();
    case Rule::sign: return node.getSignKept();
    case Rule::standStill: return node.getStandStillKept();
    default: return node.getTimeStamp();
  }
}

// Sign and stand-still go to both copies, so the display and a later read-back see the same text.
void keep(DisplayNode& node, Rule rule, const SOCmnString& text) {
  switch (rule) {
    case Rule::value: node.setValue(text); break;
    case Rule::unit: node.setUnit(text); break;
    case Rule::decimals: node.setDecimals(text); break;
    case Rule::interval: node.setInterval(text); break;
    case Rule::header: node.setHeader(text); break;
    case Rule::range: node.setRange(text); break;
    case Rule::verified: node.setVerified(text); break;
    case Rule::sign:
      node.setSign(text);
      node.setSignKept(text);
      break;
    case Rule::standStill:
      node.setStandStill(text);
      node.setStandStillKept(text);
      break;
    default: node.setTimeStamp(text); break;
  }
}

WORD weightItem(const ItemRule& rule, std::string_view reply, const ReplyFields& fields, DisplayNode* node,
                SOCmnString& value, bool& keepLast) {
  // An incomplete tail gives kShort for every weight field, and that empty text is still stored in
  // the node.
  bool complete = StatusTail(fields.status.view()).complete();
  Reading reading = complete ? weightValue(rule, reply, fields) : kShort;
  // Every field takes the node's kept text, and the value is also marked bad. With no node there
  // is nothing to read back, so keepLast tells the caller to leave the item as it is.
  if (complete && rule.kind == Kind::netStable && fields.state == "D") {
    // The balance moves: a stable item shows what it read last.
    if (rule.rule == Rule::value) reading.quality = OPC_QUALITY_BAD;
    if (!node) {
      keepLast = true;
      return reading.quality;
    }
    reading.text = keptText(*node, rule.rule);
  } else if (complete && node && rule.rule == Rule::header) {
    node->setHeaderKnown(1);
  }
  // Storing kept text writes it back unchanged, so NetStable's copy survives while the balance
  // moves.
  if (node) keep(*node, rule.rule, reading.text);
  value = reading.text;
  return reading.quality;
}

Reading statusValue(Rule rule, const StatusTail& tail) {
  if (!tail.complete()) return kShort;
  unsigned b3 = 0, b4 = 0, b6 = 0, b7 = 0, b9 = 0;
  bool usable = tail.usable();
  switch (rule) {
    case Rule::approvedWeight:
      // {} is empty text with good quality, so an unreadable field reads as empty but not bad.
      if (!usable || !tail.byte(3, b3) || !tail.byte(6, b6)) return {};
      // Both bit 7 of byte 3 and bit 6 of byte 6 must be set.
      return {flag(bit(b3, 7) && bit(b6, 6))};
    case Rule::errorCode:
      if (!usable || !tail.byte(6, b6) || !bit(b6, 4) || !tail.byte(4, b4)) return {};
      // The error code appears only with bit 4 of byte 6 set, as byte 4 in lower-case hex; for
      // example, 0x1B gives "1b".
      return {SOCmnString::formatted("%x", b4)};
    case Rule::errorString: {
      if (!usable || !tail.byte(6, b6) || !bit(b6, 4)) return {};
      // A blank when byte 4 cannot be read; otherwise the text that Tag::getErrorText gives for
      // the code.
      if (!tail.byte(4, b4)) return {" "};
      SOCmnString text;
      Tag::getErrorText(static_cast<int>(b4), text);
      return {text};
    }
    case Rule::deviceStat:
      if (!usable || !tail.byte(6, b6)) return {};
      return {bit(b6, 1) ? "0" : bit(b6, 0) ? "2" : "1"};
    case Rule::flagActive:
      if (!usable || !tail.byte(7, b7)) return {};
      return {flag(bit(b7, 6))};
    case Rule::adjustmentStatus:
      // These two rules skip the usable check, so a complete tail holding a ';' is still read
      // wherever the hex digits parse.
      if (!tail.byte(6, b6)) return {};
      return {flag(bit(b6, 3))};
    default:  // displayDifference
      if (!tail.byte(9, b9)) return {};
      return {flag(bit(b9, 0))};
  }
}

bool isInformationRule(Rule rule) { return rule >= Rule::infoRest; }

Reading otherValue(const ItemRule& rule, std::string_view reply, const ReplyFields& fields) {
  std::string_view rest = fields.rest.view();
  // An information reply without text ("SI;" of a failed telegram) tells nothing.
  if (isInformationRule(rule.rule) && rest.empty()) return kShort;
  switch (rule.rule) {
    case Rule::infoRest:
      return {fields.rest};
    case Rule::infoRanges:
      // The last character of the whole reply; the rest is non-empty here, so the reply is too.
      return {SOCmnString(reply.substr(reply.size() - 1))};
    case Rule::markedDigits: {
      std::size_t semicolon = rest.find(';');
      // The text before the first ';' of the rest, or empty when the rest has none.
      return {SOCmnString(semicolon == std::string_view::npos ? std::string_view() : rest.substr(0, semicolon))};
    }
    case Rule::draftShieldBit: {
      // Fewer than two characters is bad; two characters that are not upper-case hex give empty
      // text with good quality.
      if (rest.size() < 2) return kShort;
      unsigned state = 0;
      if (!parseHexByte(rest, state)) return {};
      return {flag(bit(state, rule.bit))};
    }
    default:
      // Status items read the tail, so a reply whose key fills no tail gives kShort.
      return statusValue(rule.rule, StatusTail(fields.status.view()));
  }
}

}  // namespace

bool sameText(std::string_view a, std::string_view b, std::size_t count) {
  // Count 0 compares the whole texts without regard to case; otherwise only the first count
  // characters are compared, and a text shorter than count never matches.
  if (count != 0) {
    if (a.size() < count || b.size() < count) return false;
    a = a.substr(0, count);
    b = b.substr(0, count);
  }
  return SOCmnString(a).equalsNoCase(b);
}

ReplyFields splitResponse(std::string_view reply) {
  ReplyFields fields;
  std::string_view key = keyOf(reply);
  fields.key = SOCmnString(key);
  auto keyIs = [key](auto... keys) { return (sameText(key, keys) || ...); };
  // Replies are key;state;value;unit…, and the tail is the last 22 characters from the unit on, so
  // "WS;S;12.5;g;" followed by 22 hex digits gives exactly those digits.
  if (keyIs("WS", "WGS")) {
    fields.state = SOCmnString(field(reply, 1));
    fields.value = SOCmnString(field(reply, 2));
    fields.unit = SOCmnString(field(reply, 3));
    fields.status = SOCmnString(lastChars(fromField(reply, 3), kTailLength));
  } else if (keyIs("TS", "T1S")) {
    fields.value = SOCmnString(field(reply, 1));
    fields.unit = SOCmnString(field(reply, 2));
    fields.status = SOCmnString(lastChars(fromField(reply, 2), kTailLength));
  } else if (keyIs("BI", "SI", "BS", "SV", "DI", "IO", "LO", "DS")) {
    // The rest is everything after the key's ';'; any other key fills only the key.
    fields.rest = SOCmnString(fromField(reply, 1));
  }
  return fields;
}

bool isFailureReply(std::string_view reply) {
  std::string_view key = keyOf(reply);
  return sameText(key, "EF") || sameText(key, "ED");
}

bool isUnanswered(std::string_view reply) {
  // A reply that is its key plus one character, such as "SI;", also counts.
  return reply.empty() || isFailureReply(reply) || reply.size() == keyOf(reply).size() + 1;
}

bool parseHexByte(std::string_view text, unsigned& byte) {
  // Only the first two characters are read, upper-case only: "3F" gives 63 and "3f" fails.
  if (text.size() < 2) return false;
  unsigned value = 0;
  for (char c : text.substr(0, 2)) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    value = value * 16 + digit;
  }
  byte = value;
  return true;
}

bool statusByteFromResponse(std::string_view reply) {
  if (isErrorReply(reply)) return false;
  // The tail is the last 22 characters after the key, and a set bit 0 of byte 7 makes the reply
  // invalid.
  StatusTail tail(lastChars(reply.substr(keyOf(reply).size()), kTailLength));
  unsigned b7 = 0;
  return tail.usable() && tail.byte(7, b7) && !bit(b7, 0);
}

bool errorFromResponse(std::string_view reply, int& errorCode) {
  errorCode = 0;
  if (isErrorReply(reply)) return false;
  // Any reply other than an error reply or "ED;F…" gives true; error replies give false with code
  // 0, and "ED;F" gives false with its trailing number.
  if (reply.substr(0, 4) != "ED;F") return true;
  // The number after the last ';' as atoi reads it, saturated.
  std::string_view number = reply.substr(reply.rfind(';') + 1);
  number = number.substr(std::min(number.find_first_not_of(" \t"), number.size()));
  bool negative = !number.empty() && number.front() == '-';
  if (!number.empty() && (number.front() == '-' || number.front() == '+')) number.remove_prefix(1);
  long long value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') break;
    // Digits are capped at INT_MAX + 1, so "-2147483648" reaches INT_MIN while larger positive
    // values stop at INT_MAX; the first non-digit ends the number.
    value = std::min<long long>(value * 10 + (c - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  value = negative ? -value : std::min<long long>(value, INT_MAX);
  errorCode = static_cast<int>(value);
  return false;
}

unsigned infoNeeded(std::string_view text) {
  // 255 stands for unknown. Otherwise the result is the low nibble of the last byte in the first
  // six characters; for example, "0A1B3C…" reads "3C" and gives 12.
  if (text.find(';') != std::string_view::npos) return 255;
  std::string_view first = text.substr(0, 6);
  unsigned byte = 0;
  if (first.size() < 2 || !parseHexByte(first.substr(first.size() - 2), byte)) return 255;
  return byte & 0xF;
}

bool isKnownItemName(std::string_view itemName) { return findRule(itemName) != nullptr; }

WORD itemValueFromReply(std::string_view itemName, std::string_view reply, DisplayNode* node, SOCmnString& value,
                        bool& keepLast) {
  keepLast = false;
  // No reply gives device-failure quality and leaves the value untouched.
  if (reply.empty()) return OPC_QUALITY_DEVICE_FAILURE;
  const ItemRule* rule = findRule(itemName);
  if (!rule) {
    // Unknown names pass the raw reply through unless it starts with "EF" (case-sensitive here) or
    // "ED;I".
    bool refused = reply.substr(0, 2) == "EF" || reply.substr(0, 4) == "ED;I";
    value = refused ? SOCmnString() : SOCmnString(reply);
    return refused ? OPC_QUALITY_BAD : OPC_QUALITY_GOOD;
  }
  ReplyFields fields = splitResponse(reply);
  if (isWeightRule(rule->rule)) return weightItem(*rule, reply, fields, node, value, keepLast);
  if (rule->rule == Rule::lastErrorCode) {
    // LastErrorCode never reads the reply: keepLast is set and the value is left as it was.
    keepLast = true;
    return OPC_QUALITY_GOOD;
  }
  // A refused or failed command leaves no status or information value.
  if (isFailureReply(reply)) {
    value.clear();
    return OPC_QUALITY_BAD;
  }
  Reading reading = otherValue(*rule, reply, fields);
  value = reading.text;
  return reading.quality;
}
