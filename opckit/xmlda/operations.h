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

// What an item list gives each of its items that has none of its own.
struct ItemListDefaults {
  std::string_view path;
  std::string_view reqType;  // resolved "URI|local"
  std::optional<int> maxAge;  // of a Read's list
  int samplingRate = -1;      // of a Subscribe's list (-1: none)
  bool buffering = false;     // of a Subscribe's list
};

// The items of a request refused as they were read (without a name, of a
// path or a type the server does not know): each one's result, name and
// client handle, by item. Only the others have records for the kit, in the
// same order, so a request of many refused items takes little room: items
// in a row refused for one reason take one entry, and only those with a
// name or handle keep it.
class RefusedItems {
 public:
  // Adds the `item`-th item (items in order).
  void add(std::size_t item, HRESULT result, std::string_view name, std::string_view clientHandle);
  // Whether the `item`-th item was refused (`result` set); if not,
  // `record` is set to its place among the records.
  bool find(std::size_t item, HRESULT& result, std::size_t& record) const;
  std::string_view nameOf(std::size_t item) const { return names_.of(item); }
  std::string_view clientHandleOf(std::size_t item) const { return clientHandles_.of(item); }

 private:
  // Items in a row refused for one reason: from `first`, `count` of them,
  // with `before` refused items before the first.
  struct Run {
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t before;
    HRESULT result;
  };
  std::vector<Run> runs_;  // in order
  SODaSItemTexts names_;  // of those that have one
  SODaSItemTexts clientHandles_;
};

// The items of a Read, Write or Subscribe (and the item ids of a
// GetProperties), taken out of its message while it is parsed into the
// records they are served from: a request of many items never holds them
// in its tree and in records at once. Only the list of the operation's own
// kind fills; the names view the message.
class RequestItems final : public XmlElementTaker {
 public:
  // `messageSize` bounds how many items the message can hold.
  explicit RequestItems(std::size_t messageSize);
  bool wants(std::span<const XmlElement* const> open, std::string_view ns, std::string_view local) override;
  void take(std::span<const XmlElement* const> open, const XmlElement& element) noexcept override;

  // Fails the request when it named no items, too many, or one that could
  // not be read (the first of these that holds).
  void requireItems() const;
  // Fails the request when it named too many items.
  void checkCount() const;

  // How many items the request named.
  std::size_t count() const { return taken_; }

  std::vector<SODaSReadItem> reads;
  std::vector<SODaSWriteItem> writes;
  std::vector<SOCmnVariant> writtenValues;  // of the written items that have one
  std::vector<SODaSSubscribeItem> subscriptions;
  std::vector<std::string_view> propertyItems;  // the names of a GetProperties' item ids
  RefusedItems refused;  // of a Read, Write or Subscribe
  SODaSItemTexts clientHandles;  // of the records
  SODaSItemTexts paths;  // of the items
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
