#pragma once
// The eight OPC XML-DA operations: each reads its request element and
// writes the body of its response, or throws xmlda::Fault.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// A text of each of a request's items that most of them share (their path,
// their client handle): only the items whose own text differs from the
// shared one take room.
class ItemTexts {
 public:
  // The text of the `item`-th item; `shared` that of most.
  void add(std::size_t item, std::string_view text, std::string_view shared);
  std::string_view of(std::size_t item) const;

 private:
  std::string_view shared_;
  std::vector<std::pair<std::size_t, std::string_view>> others_;  // by item, in order
};

// What an item list gives each of its items that has none of its own.
struct ItemListDefaults {
  std::string_view path;
  std::string_view reqType;  // resolved "URI|local"
  std::optional<int> maxAge;  // of a Read's list
  int samplingRate = -1;      // of a Subscribe's list (-1: none)
  bool buffering = false;     // of a Subscribe's list
};

// The items of a Read, Write or Subscribe, taken out of its message while
// it is parsed into the records the kit serves them from: a request of many
// items never holds them in its tree and in records at once. Only the list
// of the operation's own kind fills; the names view the message.
class RequestItems final : public XmlElementTaker {
 public:
  // `messageSize` bounds how many items the message can hold.
  explicit RequestItems(std::size_t messageSize);
  bool wants(std::span<const XmlElement* const> open, std::string_view ns, std::string_view local) override;
  void take(std::span<const XmlElement* const> open, const XmlElement& element) noexcept override;

  // Fails the request when it named no items, too many, or one that could
  // not be read (the first of these that holds).
  void requireItems() const;

  std::vector<SODaSReadItem> reads;
  std::vector<SODaSWriteItem> writes;
  std::vector<SODaSSubscribeItem> subscriptions;  // with their client handles
  ItemTexts handles;  // of the read or written items
  ItemTexts paths;
  ItemListDefaults list;  // read with the first item: a bad one fails the request before any item

 private:
  void add(std::string_view operation, const XmlElement& list, const XmlElement& item);

  static constexpr std::size_t kSmallestItem = 8;  // "<Items/>"
  std::size_t expected_;
  std::size_t taken_ = 0;
  std::exception_ptr failure_;  // the first item that could not be read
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
  // The items taken out of the message while it was parsed.
  RequestItems* items = nullptr;
};

using Operation = void (*)(const XmlElement& request, Call& call, XmlWriter& out);

// The operation of a request element name, or null.
Operation findOperation(std::string_view name);

}  // namespace xmlda
