#pragma once
// Item values from balance replies. A reply (without its CR) is a key and
// fields, each after a ';'. Weight replies carry a status tail: the last 22
// characters, eleven status bytes as two upper-case hexadecimal digits each.
// Each item the server knows (by its name below the device, any case) has a
// rule that turns a reply into the item's value text and OPC quality; weight
// items also leave their result in their kind's DisplayNode.
//
// Every read stays inside the reply: a tail, byte or prefix that a short
// reply does not hold gives an empty value with quality 0.
#include <cstddef>
#include <string_view>

#include "opckit/core/cmnstring.h"
#include "opckit/da/results.h"

class DisplayNode;

// The six fields of a reply; the fields a key does not carry are empty.
//   "WS", "WGS": state, value, unit, status from field 3 on;
//   "TS", "T1S": value, unit, status from field 2 on;
//   "BI", "SI", "BS", "SV", "DI", "IO", "LO", "DS": rest.
struct ReplyFields {
  SOCmnString key;     // the text before the first ';' (the whole reply without one)
  SOCmnString state;   // "S" stable, "D" dynamic, ...
  SOCmnString value;   // the weight as the library formats it
  SOCmnString unit;
  SOCmnString status;  // the last 22 characters (fewer when the reply is short)
  SOCmnString rest;    // everything after the key's ';'
};

ReplyFields splitResponse(std::string_view reply);

// `a` and `b` equal without regard to ASCII case, over their first `count`
// characters (0: the whole texts).
bool sameText(std::string_view a, std::string_view b, std::size_t count = 0);

// True for an error reply of either class ("EF;..." a refused or failed
// command, "ED;..." a fault of the balance or its link).
bool isFailureReply(std::string_view reply);

// True for a reply that carries no answer of the balance: an empty one, an
// error reply, or only a key and an empty field ("SI;" of a failed telegram).
bool isUnanswered(std::string_view reply);

// The first two characters as a byte written in 0-9 and upper-case A-F.
bool parseHexByte(std::string_view text, unsigned& byte);

// True for a valid weight reading: not an "EF" or "ED;I" reply, and a status
// tail of 22 characters without ';' whose byte 7 parses with bit 0 clear.
bool statusByteFromResponse(std::string_view reply);

// The device error code an error reply carries: "EF" and "ED;I" replies give
// 0 and false, "ED;F" replies the number after the last ';' (0 without one)
// and false, every other reply 0 and true.
bool errorFromResponse(std::string_view reply, int& errorCode);

// For a text without ';': the low nibble of the byte that the 5th and 6th
// characters (the last two of the first six) write; 255 when they are no
// byte or the text holds a ';'.
unsigned infoNeeded(std::string_view text);

// True for the names the rules know (109 of them, any case).
bool isKnownItemName(std::string_view itemName);

// The value of the item `itemName` from a non-empty `reply`: returns its
// quality and sets `value`. Sets `keepLast` instead when the item takes no
// new value from this reply (the last error code; a stable weight read while
// the balance moves and no DisplayNode keeps it). `node` is the item's
// DisplayNode, none when it has none. An empty reply returns 12 (device not
// connected) and leaves `value` alone.
WORD itemValueFromReply(std::string_view itemName, std::string_view reply, DisplayNode* node, SOCmnString& value,
                        bool& keepLast);
