#pragma once
// The eight OPC XML-DA operations: each reads its request element and
// writes the body of its response, or throws xmlda::Fault.
#include <chrono>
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
};

using Operation = void (*)(const XmlElement& request, Call& call, XmlWriter& out);

// The operation of a request element name, or null.
Operation findOperation(std::string_view name);

}  // namespace xmlda
