#pragma once
// The eight OPC XML-DA operations: each reads its request element and
// writes the body of its response, or throws xmlda::Fault.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "opckit/da/entry.h"
#include "opckit/da/server.h"
#include "opckit/xmlda/xml_dom.h"
#include "opckit/xmlda/xml_writer.h"
#include "opckit/xmlda/xsd.h"

namespace xmlda {

// A failure of the whole request, sent as a SOAP fault. `code` is an XML-DA
// result name (E_FAIL ...) or, with `soapCode` set, a SOAP code (Client ...).
struct Fault {
  std::string code;
  std::string text;
  bool soapCode = false;
};

// The items of a reply that may be large, written a few at a time while the
// reply is sent, so that it is never held whole: `item` writes the i-th of
// `count` (in order), `end` what follows the last. An operation that sets
// them has written its reply up to its first item.
struct ReplyItems {
  std::size_t count = 0;
  std::function<void(XmlWriter&, std::size_t)> item;
  std::function<void(XmlWriter&)> end;
};

struct Call {
  SODaSEntry& entry;
  SODaSServer& server;
  TimePoint received;
  std::string peer;  // the client's network address
  // Set by an operation whose answer is to be sent no earlier than this.
  std::optional<SODaSDeadline> answerAt;
  // The request's message. An operation that has read all it needs out of
  // the request element may drop its tree (the names and values it took
  // stay valid) before it writes a large reply.
  XmlDocument* message = nullptr;
  // Set by an operation that leaves the items of its reply to be written
  // as it is sent.
  ReplyItems replyItems;
};

using Operation = void (*)(const XmlElement& request, Call& call, XmlWriter& out);

// The operation of a request element name, or null.
Operation findOperation(std::string_view name);

}  // namespace xmlda
