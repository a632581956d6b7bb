#include "opckit/xmlda/operations.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "opckit/da/tag.h"

namespace xmlda {

namespace {

using SteadyClock = std::chrono::steady_clock;
const std::string kNs(kXmlDaNs);

// ---- reading requests -------------------------------------------------------

[[noreturn]] void fail(const std::string& code, const std::string& text) { throw Fault{code, text, false}; }

std::optional<bool> boolAttribute(const XmlElement& e, std::string_view name) {
  const std::string_view* v = e.attribute(name);
  if (!v) return std::nullopt;
  if (*v == "true" || *v == "1") return true;
  if (*v == "false" || *v == "0") return false;
  fail("E_FAIL", "The attribute " + std::string(name) + " is not a boolean.");
}

bool boolAttribute(const XmlElement& e, std::string_view name, bool fallback) {
  return boolAttribute(e, name).value_or(fallback);
}

std::optional<int> intAttribute(const XmlElement& e, std::string_view name) {
  const std::string_view* v = e.attribute(name);
  if (!v) return std::nullopt;
  std::int64_t value = 0;
  if (!socmn::parseInteger(*v, value) || value < INT32_MIN || value > INT32_MAX)
    fail("E_FAIL", "The attribute " + std::string(name) + " is not an integer.");
  return static_cast<int>(value);
}

std::optional<TimePoint> timeAttribute(const XmlElement& e, std::string_view name) {
  const std::string_view* v = e.attribute(name);
  if (!v) return std::nullopt;
  auto t = parseDateTime(*v);
  if (!t) fail("E_FAIL", "The attribute " + std::string(name) + " is not a date and time.");
  return t;
}

std::string textAttribute(const XmlElement& e, std::string_view name) {
  const std::string_view* v = e.attribute(name);
  return v ? std::string(*v) : std::string();
}

struct Options {
  bool returnErrorText = true;
  bool returnDiagnosticInfo = false;
  bool returnItemTime = false;
  bool returnItemPath = false;
  bool returnItemName = false;
  std::optional<TimePoint> deadline;
  std::string clientRequestHandle;
  std::optional<std::string> localeId;
};

Options readOptions(const XmlElement& request) {
  Options o;
  const XmlElement* e = request.child(kNs, "Options");
  if (!e) return o;
  o.returnErrorText = boolAttribute(*e, "ReturnErrorText", true);
  o.returnDiagnosticInfo = boolAttribute(*e, "ReturnDiagnosticInfo", false);
  o.returnItemTime = boolAttribute(*e, "ReturnItemTime", false);
  o.returnItemPath = boolAttribute(*e, "ReturnItemPath", false);
  o.returnItemName = boolAttribute(*e, "ReturnItemName", false);
  o.deadline = timeAttribute(*e, "RequestDeadline");
  o.clientRequestHandle = textAttribute(*e, "ClientRequestHandle");
  if (const std::string_view* locale = e->attribute("LocaleID")) o.localeId = *locale;
  return o;
}

// The steady-clock deadline of a request: the client's deadline, but never
// later than the server's own request time-out, so no client keeps a worker
// waiting longer. A deadline that passed before the request arrived fails
// the whole request.
SODaSDeadline deadlineOf(const Options& o, const Call& call) {
  SODaSDeadline serverDeadline = SteadyClock::now() + std::chrono::milliseconds(call.entry.getRequestTimeout());
  if (!o.deadline) return serverDeadline;
  if (*o.deadline <= call.received) fail("E_TIMEDOUT", "The request deadline passed before the request arrived.");
  return std::min(serverDeadline,
                  SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(*o.deadline - call.received));
}

// A ReqType: VT_EMPTY for none or anyType; `known` false for a type the
// kit does not convert to. `listType`: the item list's (resolved), for an
// item without one.
VARTYPE reqTypeOf(const XmlElement& e, std::string_view listType, bool& known) {
  std::string_view type = e.qnameAttribute("ReqType");
  if (type.empty() && !e.attribute("ReqType")) type = listType;
  known = true;
  if (type.empty()) return VT_EMPTY;
  VARTYPE vt = vartypeFromXsiType(type, &known);
  if (!known && type.size() >= 7 && type.substr(type.size() - 7) == "anyType") known = true;
  return vt;
}

// The text of an attribute, "" when absent; it lives as long as the message.
std::string_view attributeView(const XmlElement& e, std::string_view name) {
  const std::string_view* v = e.attribute(name);
  return v ? std::string_view(*v) : std::string_view();
}

// A request of more items than this is refused, so no reply grows past it.
constexpr std::size_t kMaxRequestItems = SODAS_MAX_SUBSCRIBED_ITEMS;

void checkItemCount(std::size_t count) {
  if (count > kMaxRequestItems)
    fail("E_OUTOFMEMORY", "The request names more than " + std::to_string(kMaxRequestItems) + " items.");
}

// ---- writing responses ------------------------------------------------------

// The most a reply may hold: twice its request, and kItemReply more for each
// item it answers (its value, quality and time stamp), at least kSmallReply.
// Past it the request fails, so that no request multiplies itself into a
// reply (a property of each of many items, a long value read many times).
// The elements of a Browse are bounded by its paging instead; their
// properties by this.
constexpr std::size_t kRepliesPerRequest = 2;
constexpr std::size_t kItemReply = 128;
constexpr std::size_t kSmallReply = 256 * 1024;

std::size_t replyLimit(const Call& call, std::size_t items) {
  std::size_t request = call.message ? call.message->messageSize() : 0;
  return std::max(kSmallReply, kRepliesPerRequest * request + kItemReply * items);
}

// Fails the request once its reply has grown past `limit`.
void checkReplySize(const XmlWriter& out, std::size_t limit) {
  if (out.size() > limit)
    fail("E_OUTOFMEMORY", "The reply would be larger than " + std::to_string(limit >> 10) +
                              " KiB, the most a request of this size may have: ask for fewer items or properties.");
}

std::string revisedLocale(const std::optional<std::string>& requested) {
  if (requested && (requested->empty() || *requested == "en" || requested->rfind("en-", 0) == 0)) return "";
  return "en";
}

void writeReplyBase(XmlWriter& out, std::string_view name, const Call& call, const std::string& clientHandle,
                    const std::optional<std::string>& locale) {
  out.open(name)
      .plainAttr("RcvTime", formatDateTimeText(call.received).view())
      .plainAttr("ReplyTime", formatDateTimeText(std::chrono::system_clock::now()).view())
      .attrIf(!clientHandle.empty(), "ClientRequestHandle", clientHandle);
  std::string revised = revisedLocale(locale);
  out.attrIf(!revised.empty(), "RevisedLocaleID", revised).plainAttr("ServerState", "running").closeEmpty();
}

// Collects the result names of a response for its Errors elements.
class ErrorList {
 public:
  std::string_view add(HRESULT hr) {
    std::string_view name = resultName(hr);
    if (!name.empty()) names_.emplace(name);
    return name;
  }
  void addName(const std::string& name) { names_.insert(name); }
  void write(XmlWriter& out, bool withText) const {
    if (!withText) return;
    for (const auto& name : names_) out.open("Errors").attr("ID", name).endAttrs().element("Text", resultText(name)).close("Errors");
  }

 private:
  std::set<std::string> names_;
};

void writeValueElement(XmlWriter& out, const SOCmnVariant& value) {
  out.open("Value").plainAttr("xsi:type", xsdQualifiedTypeName(value.vt())).endAttrs();
  appendValue(out, value);
  out.close("Value");
}

void writeQuality(XmlWriter& out, WORD quality) {
  out.open("Quality");
  if ((quality & 0xFC) != OPC_QUALITY_GOOD) out.plainAttr("QualityField", qualityFieldName(quality));
  if (quality & 0x03) out.plainAttr("LimitField", limitFieldName(quality));
  if (quality & 0xFF00) out.plainAttr("VendorField", std::to_string(quality >> 8));
  out.closeEmpty();
}

// Names of an item as the request gave them (views into the message).
struct ItemInfo {
  std::string_view itemName;
  std::string_view itemPath;
  std::string_view clientHandle;
  bool named = false;  // ItemName was given (perhaps empty)
};

// The names of an item, in one pass over its attributes (the first of each
// wins, as with XmlElement::attribute); the item path is the list's
// (`listPath`) unless the item has its own.
ItemInfo itemInfo(const XmlElement& item, std::string_view listPath) {
  ItemInfo info;
  bool ownPath = false, handled = false;
  for (const XmlAttribute& a : item.attributes) {
    if (!a.ns.empty() && a.ns != item.ns) continue;
    if (a.local == "ItemName" && !info.named) {
      info.itemName = a.value;
      info.named = true;
    } else if (a.local == "ItemPath" && !ownPath) {
      info.itemPath = a.value;
      ownPath = true;
    } else if (a.local == "ClientItemHandle" && !handled) {
      info.clientHandle = a.value;
      handled = true;
    }
  }
  if (!ownPath) info.itemPath = listPath;
  return info;
}

// Whether an item's element carries its value: not at all, as far as it
// has one, or as an empty xsi:nil Value when it has none.
enum class ValueShown { no, known, nilWhenNone };

// One ItemValue element named `element`.
void writeItemValue(XmlWriter& out, std::string_view element, const ItemInfo& info, const SODaSItemResult& v,
                    const Options& o, ErrorList& errors, ValueShown shown = ValueShown::known) {
  out.open(element);
  out.attrIf(o.returnItemPath && !info.itemPath.empty(), "ItemPath", info.itemPath);
  out.attrIf(o.returnItemName, "ItemName", info.itemName);
  out.attrIf(!info.clientHandle.empty(), "ClientItemHandle", info.clientHandle);
  bool known = SUCCEEDED(v.result) && v.hasValue;
  bool timed = known && v.timeStamp != SODaSTime{};  // an item with no value yet has no time
  if (timed && o.returnItemTime) out.plainAttr("Timestamp", formatDateTimeText(v.timeStamp).view());
  std::string_view result = errors.add(v.result);
  if (!result.empty()) out.plainAttr("ResultID", result);
  out.endAttrs();
  if (o.returnDiagnosticInfo) out.element("DiagnosticInfo", "");
  bool withValue = shown != ValueShown::no;
  bool given = withValue && known && (v.quality & OPC_QUALITY_MASK) != OPC_QUALITY_BAD;
  if (given) writeValueElement(out, v.value);
  else if (withValue && (v.result == OPC_E_WRITEONLY || (shown == ValueShown::nilWhenNone && SUCCEEDED(v.result))))
    out.open("Value").plainAttr("xsi:nil", "true").closeEmpty();
  if (withValue && (known || FAILED(v.result))) writeQuality(out, known ? v.quality : OPC_QUALITY_BAD);
  out.close(element);
}

void openResponse(XmlWriter& out, std::string_view name) { out.open(name).attr("xmlns", kXmlDaNs); }

// A response that may carry item properties declares the prefix of their
// quality type (opc:OPCQuality) once, here.
void openPropertiesResponse(XmlWriter& out, std::string_view name) {
  openResponse(out, name);
  out.attr("xmlns:opc", kXmlDaNs);
}

// ---- GetStatus --------------------------------------------------------------

void getStatus(const XmlElement& request, Call& call, XmlWriter& out) {
  std::optional<std::string> locale;
  if (const std::string_view* l = request.attribute("LocaleID")) locale = *l;
  openResponse(out, "GetStatusResponse");
  out.endAttrs();
  writeReplyBase(out, "GetStatusResult", call, textAttribute(request, "ClientRequestHandle"), locale);
  out.open("Status")
      .attr("StartTime", formatDateTime(call.entry.getStartTime()))
      .attr("ProductVersion", call.entry.getProductVersion().str())
      .endAttrs();
  out.element("StatusInfo", "running");
  out.element("VendorInfo", call.entry.getVendorInfo().str());
  out.element("SupportedLocaleIDs", "en");
  out.element("SupportedInterfaceVersions", "XML_DA_Version_1_0");
  out.close("Status").close("GetStatusResponse");
}

// Leaves the items of a reply to be written as it is sent: `reply` holds
// what they are written from, and writes them (writeItem) and what follows
// the last (writeEnd).
template <class Reply>
void leaveItems(Call& call, std::size_t count, std::shared_ptr<Reply> reply) {
  call.replyItems = {count, [reply](XmlWriter& out, std::size_t i) { reply->writeItem(out, i); },
                     [reply](XmlWriter& out) { reply->writeEnd(out); }};
}

// Fails the request, before any of its reply goes out, when the items of
// `reply` would take the reply past `limit`: they are written once without
// being kept. (Left to be written as the reply goes out, they could no
// longer turn it into a fault.)
template <class Reply>
void checkReplyFits(const XmlWriter& out, std::size_t count, Reply& reply) {
  XmlWriter counter;
  counter.countOnly(out.size());
  for (std::size_t i = 0; i < count; ++i) reply.writeItem(counter, i);
}

// Ends a reply of an item list: the list, the errors met, the response.
void closeItemList(XmlWriter& out, const ErrorList& errors, bool withErrorText, std::string_view response) {
  out.close("RItemList");
  errors.write(out, withErrorText);
  out.close(response);
}

// The items of a Read, Write or Subscribe reply: the kit's records (and,
// of a read or write, their outcomes), the items refused as they were
// read, and the texts taken with them.
template <class Item>
struct AnsweredItems {
  std::vector<Item> records;
  std::vector<SODaSItemResult> outcomes;
  RefusedItems refused;
  SODaSItemTexts clientHandles;  // of the records
  SODaSItemTexts paths;          // of the items

  // The records served, with what the request kept of all its items.
  AnsweredItems(std::vector<Item> served, std::vector<SODaSItemResult> results, RequestItems& items)
      : records(std::move(served)), outcomes(std::move(results)), refused(std::move(items.refused)),
        clientHandles(std::move(items.clientHandles)), paths(std::move(items.paths)) {}
};

// The `i`-th item of a reply: refused as it was read, or served from its
// record (then set).
template <class Item>
class ItemAnswer {
 public:
  const Item* record = nullptr;
  std::string_view name;
  std::string_view clientHandle;
  std::string_view path;
  HRESULT refusal = S_OK;

  ItemAnswer(const AnsweredItems<Item>& items, std::size_t i) : path(items.paths.of(i)), outcomes_(items.outcomes) {
    std::size_t at = 0;
    if (items.refused.find(i, refusal, at)) {
      name = items.refused.nameOf(i);
      clientHandle = items.refused.clientHandleOf(i);
    } else {
      record = &items.records[at];
      name = record->itemId;
      clientHandle = items.clientHandles.of(at);
    }
  }
  // Its names as the reply gives them back.
  ItemInfo info() const { return {name, path, clientHandle}; }
  // The outcome of an item of a read or write.
  const SODaSItemResult& outcome() {
    if (record && record->outcome != SODAS_NO_OUTCOME) return outcomes_[record->outcome];
    failed_.result = record ? record->result : refusal;
    return failed_;
  }

 private:
  const std::vector<SODaSItemResult>& outcomes_;
  SODaSItemResult failed_;
};

// The record of the `index`-th item of a request, made with its name and
// client handle; none when `refusal` (a failure) refuses the item.
template <class Record>
Record* recordOf(RequestItems& items, std::vector<Record>& records, std::size_t index, const ItemInfo& info,
                 HRESULT refusal) {
  if (FAILED(refusal)) {
    items.refused.add(index, refusal, info.itemName, info.clientHandle);
    return nullptr;
  }
  items.clientHandles.add(records.size(), info.clientHandle, {});
  Record& record = records.emplace_back();
  record.itemId = info.itemName;
  return &record;
}

// ---- Read -------------------------------------------------------------------

// What the items of a Read's reply are written from. The item names view
// the request's message, which the reply keeps.
struct ReadReply {
  Options o;
  AnsweredItems<SODaSReadItem> items;
  std::size_t limit;
  ErrorList errors;

  void writeItem(XmlWriter& out, std::size_t i) {
    checkReplySize(out, limit);
    ItemAnswer item(items, i);
    writeItemValue(out, "Items", item.info(), item.outcome(), o, errors);
  }
  void writeEnd(XmlWriter& out) { closeItemList(out, errors, o.returnErrorText, "ReadResponse"); }
};

// The `index`-th item of a Read, refused here or left to the kit.
void addRead(RequestItems& items, std::size_t index, const XmlElement& e) {
  const ItemListDefaults& list = items.list;
  ItemInfo info = itemInfo(e, list.path);
  bool known = true;
  VARTYPE reqType = reqTypeOf(e, list.reqType, known);
  int maxAge = intAttribute(e, "MaxAge").value_or(list.maxAge.value_or(0));
  items.paths.add(index, info.itemPath, list.path);
  HRESULT refusal = !info.itemPath.empty()  ? OPC_E_UNKNOWNPATH
                    : !info.named           ? OPC_E_INVALIDITEMID
                    : !known                ? OPC_E_BADTYPE
                    : info.itemName.empty() ? OPC_E_INVALIDITEMID  // as the kit would answer it
                                            : S_OK;
  if (SODaSReadItem* item = recordOf(items, items.reads, index, info, refusal)) {
    item->maxAge = maxAge;
    item->reqType = reqType;
  }
}

void read(const XmlElement& request, Call& call, XmlWriter& out) {
  Options o = readOptions(request);
  SODaSDeadline deadline = deadlineOf(o, call);
  call.items->requireItems();
  std::vector<SODaSReadItem> items = std::move(call.items->reads);
  if (call.message) call.message->dropTree();  // `request` is gone: what follows takes its room
  std::vector<SODaSItemResult> outcomes;
  if (HRESULT hr = call.server.read(items, outcomes, deadline); FAILED(hr))
    fail("E_SERVERSTATE", "The server is not ready.");
  openResponse(out, "ReadResponse");
  out.endAttrs();
  writeReplyBase(out, "ReadResult", call, o.clientRequestHandle, o.localeId);
  out.open("RItemList").endAttrs();
  std::size_t count = call.items->count(), limit = replyLimit(call, count);
  leaveItems(call, count,
             std::make_shared<ReadReply>(ReadReply{
                 std::move(o), AnsweredItems(std::move(items), std::move(outcomes), *call.items), limit}));
}

// ---- Write ------------------------------------------------------------------

struct WriteReply {
  SODaSServer& server;
  Options o;
  bool returnValues;
  AnsweredItems<SODaSWriteItem> items;  // with the values read back
  std::size_t limit;
  ErrorList errors;

  void writeItem(XmlWriter& out, std::size_t i) {
    ItemAnswer item(items, i);
    SODaSItemResult v = item.outcome();
    if (returnValues && SUCCEEDED(v.result) && !v.hasValue) {
      SOCmnPointer<SODaSTag> tag = server.findTag(SOCmnString(item.name));
      if (tag && !(tag->getAccessRights() & OPC_READABLE)) v.result = OPC_E_WRITEONLY;  // as the standard asks
    }
    checkReplySize(out, limit);
    writeItemValue(out, "Items", item.info(), v, o, errors,
                   returnValues || FAILED(v.result) ? ValueShown::known : ValueShown::no);
  }
  void writeEnd(XmlWriter& out) { closeItemList(out, errors, o.returnErrorText, "WriteResponse"); }
};

// The value of a written item; false when it has none the kit can take.
bool writtenValue(const XmlElement& item, SOCmnVariant& value) {
  const XmlElement* v = item.child(kNs, "Value");
  if (!v || v->xsiNil()) return false;
  bool known = false;
  VARTYPE vt = vartypeFromXsiType(v->xsiType(), &known);
  return known && parseTypedValue(vt, v->text, value);
}

// The `index`-th item of a Write, refused here or left to the kit.
void addWrite(RequestItems& items, std::size_t index, const XmlElement& e) {
  const std::string_view listPath = items.list.path;
  ItemInfo info = itemInfo(e, listPath);
  items.paths.add(index, info.itemPath, listPath);
  HRESULT refusal = !info.itemPath.empty()  ? OPC_E_UNKNOWNPATH
                    : info.itemName.empty() ? OPC_E_INVALIDITEMID  // as the kit would answer it
                                            : S_OK;
  SODaSWriteItem* item = recordOf(items, items.writes, index, info, refusal);
  if (!item) return;
  item->withQuality = e.child(kNs, "Quality") != nullptr;
  item->withTimeStamp = e.attribute("Timestamp") != nullptr;
  SOCmnVariant value;
  if (!writtenValue(e, value)) return;
  item->value = static_cast<std::uint32_t>(items.writtenValues.size());
  items.writtenValues.push_back(std::move(value));
}

void write(const XmlElement& request, Call& call, XmlWriter& out) {
  Options o = readOptions(request);
  SODaSDeadline deadline = deadlineOf(o, call);
  bool returnValues = boolAttribute(request, "ReturnValuesOnReply", false);
  call.items->requireItems();
  std::vector<SODaSWriteItem> items = std::move(call.items->writes);
  if (call.message) call.message->dropTree();  // `request` is gone: what follows takes its room
  std::vector<SODaSItemResult> outcomes;
  HRESULT hr = call.server.write(items, call.items->writtenValues, returnValues, outcomes, deadline);
  std::vector<SOCmnVariant>().swap(call.items->writtenValues);  // written: the reply does without them
  if (FAILED(hr)) fail("E_SERVERSTATE", "The server is not ready.");
  openResponse(out, "WriteResponse");
  out.endAttrs();
  writeReplyBase(out, "WriteResult", call, o.clientRequestHandle, o.localeId);
  out.open("RItemList").endAttrs();
  std::size_t count = call.items->count(), limit = replyLimit(call, count);
  leaveItems(call, count,
             std::make_shared<WriteReply>(WriteReply{call.server, std::move(o), returnValues,
                                                     AnsweredItems(std::move(items), std::move(outcomes), *call.items),
                                                     limit}));
}

// ---- Subscribe --------------------------------------------------------------

struct SubscribeReply {
  SODaSServer& server;
  Options o;
  bool returnValues;
  SOCmnString handle;
  int listRevised;  // the sampling rate of the list, which its items leave out
  AnsweredItems<SODaSSubscribeItem> items;
  std::vector<SODaSItemResult> initial;  // of the items that succeeded, in order
  std::size_t limit;
  std::size_t nextInitial = 0;
  ErrorList errors;

  void writeItem(XmlWriter& out, std::size_t i) {
    if (out.size() > limit) server.cancelSubscription(handle);  // refused: the client never learns of it
    checkReplySize(out, limit);
    ItemAnswer item(items, i);
    SODaSItemResult v;
    v.result = item.record ? item.record->result : item.refusal;
    if (SUCCEEDED(v.result) && nextInitial < initial.size()) v = initial[nextInitial++];
    if (!returnValues && SUCCEEDED(v.result)) return;
    out.open("Items");
    if (SUCCEEDED(v.result) && item.record->revisedSamplingRate != listRevised)
      out.attr("RevisedSamplingRate", std::to_string(item.record->revisedSamplingRate));
    out.endAttrs();
    writeItemValue(out, "ItemValue", item.info(), v, o, errors, ValueShown::nilWhenNone);
    out.close("Items");
  }
  void writeEnd(XmlWriter& out) { closeItemList(out, errors, o.returnErrorText, "SubscribeResponse"); }
};

// The `index`-th item of a Subscribe, refused here or left to the kit.
void addSubscription(RequestItems& items, std::size_t index, const XmlElement& e) {
  const ItemListDefaults& list = items.list;
  ItemInfo info = itemInfo(e, list.path);
  int samplingRate = intAttribute(e, "RequestedSamplingRate").value_or(-1);
  bool buffering = boolAttribute(e, "EnableBuffering", list.buffering);
  bool known = true;
  VARTYPE reqType = reqTypeOf(e, list.reqType, known);
  items.paths.add(index, info.itemPath, list.path);
  HRESULT refusal = !info.itemPath.empty()  ? OPC_E_UNKNOWNPATH
                    : !known                ? OPC_E_BADTYPE
                    : info.itemName.empty() ? OPC_E_INVALIDITEMID  // as the kit would answer it
                                            : S_OK;
  if (SODaSSubscribeItem* item = recordOf(items, items.subscriptions, index, info, refusal)) {
    item->samplingRate = samplingRate;
    item->buffering = buffering;
    item->reqType = reqType;
  }
}

void subscribe(const XmlElement& request, Call& call, XmlWriter& out) {
  Options o = readOptions(request);
  deadlineOf(o, call);
  bool returnValues = boolAttribute(request, "ReturnValuesOnReply", false);
  int pingRate = intAttribute(request, "SubscriptionPingRate").value_or(0);
  call.items->requireItems();
  int listRate = call.items->list.samplingRate;
  std::vector<SODaSSubscribeItem> items = std::move(call.items->subscriptions);
  if (call.message) call.message->dropTree();  // `request` is gone: what follows takes its room
  std::vector<SODaSItemResult> initial;
  initial.reserve(items.size());  // made once, not grown by doubling
  SOCmnString handle;
  HRESULT hr =
      call.server.subscribe(items, call.items->clientHandles, listRate, pingRate, returnValues, initial, handle, call.peer);
  if (hr == E_OUTOFMEMORY) fail("E_OUTOFMEMORY", "The server keeps no more subscriptions or subscribed items.");
  if (FAILED(hr)) fail("E_SERVERSTATE", "The server is not ready.");
  int listRevised = 0;
  for (const auto& item : items)
    if (SUCCEEDED(item.result)) {
      listRevised = item.revisedSamplingRate;
      break;
    }
  openResponse(out, "SubscribeResponse");
  out.attr("ServerSubHandle", handle.str()).endAttrs();
  writeReplyBase(out, "SubscribeResult", call, o.clientRequestHandle, o.localeId);
  out.open("RItemList").attr("RevisedSamplingRate", std::to_string(listRevised)).endAttrs();
  std::size_t count = call.items->count(), limit = replyLimit(call, count);
  leaveItems(call, count,
             std::make_shared<SubscribeReply>(SubscribeReply{
                 call.server, std::move(o), returnValues, std::move(handle), listRevised,
                 AnsweredItems(std::move(items), {}, *call.items), std::move(initial), limit}));
}

// ---- SubscriptionPolledRefresh ----------------------------------------------

const std::string_view* eitherAttribute(const XmlElement& e, std::string_view a, std::string_view b) {
  const std::string_view* v = e.attribute(a);
  return v ? v : e.attribute(b);
}

void polledRefresh(const XmlElement& request, Call& call, XmlWriter& out) {
  Options o = readOptions(request);
  deadlineOf(o, call);
  SODaSPollOptions poll;
  if (const std::string_view* hold = eitherAttribute(request, "HoldTime", "Holdtime")) {
    auto t = parseDateTime(*hold);
    if (!t) fail("E_FAIL", "The attribute HoldTime is not a date and time.");
    poll.hasHoldTime = true;
    poll.holdTime = *t;
  }
  if (const std::string_view* wait = eitherAttribute(request, "WaitTime", "Waittime")) {
    std::int64_t value = 0;
    if (!socmn::parseInteger(*wait, value) || value < 0 || value > INT32_MAX)
      fail("E_FAIL", "The attribute WaitTime is not a number of milliseconds.");
    poll.waitTime = static_cast<int>(value);
  }
  poll.returnAllItems = boolAttribute(request, "ReturnAllItems", false);
  // Waiting polls hold HTTP workers: at most half of them may wait, so
  // the other half keeps serving.
  poll.maxWaitingPolls = call.entry.getHTTPWorkerCount() / 2;
  for (const XmlElement* h : request.childrenNamed(kNs, "ServerSubHandles")) poll.handles.emplace_back(h->text);
  if (poll.handles.empty()) fail("E_NOSUBSCRIPTION", "The request names no subscription.");
  SODaSPollResult result = call.server.poll(poll);
  if (result.result == SODAS_E_BUSY) fail("E_BUSY", std::string(resultText("E_BUSY")));
  if (result.result == SODAS_E_INVALIDHOLDTIME) fail("E_INVALIDHOLDTIME", std::string(resultText("E_INVALIDHOLDTIME")));
  if (FAILED(result.result)) fail("E_SERVERSTATE", "The server is not ready.");
  call.answerAt = result.answerAt;
  openResponse(out, "SubscriptionPolledRefreshResponse");
  out.attrIf(result.bufferOverflow, "DataBufferOverflow", "true").endAttrs();
  writeReplyBase(out, "SubscriptionPolledRefreshResult", call, o.clientRequestHandle, o.localeId);
  ErrorList errors;
  for (const auto& handle : result.invalidHandles) out.element("InvalidServerSubHandles", handle.str());
  if (!result.invalidHandles.empty()) errors.addName("E_NOSUBSCRIPTION");
  for (const auto& list : result.lists) {
    out.open("RItemList").attr("SubscriptionHandle", list.handle.str()).endAttrs();
    for (const auto& item : list.items) {
      ItemInfo info{item.value.itemId.view(), "", item.clientHandle.view()};
      writeItemValue(out, "Items", info, item.value, o, errors);
    }
    out.close("RItemList");
  }
  errors.write(out, o.returnErrorText);
  out.close("SubscriptionPolledRefreshResponse");
}

// ---- SubscriptionCancel -----------------------------------------------------

void subscriptionCancel(const XmlElement& request, Call& call, XmlWriter& out) {
  std::string handle = textAttribute(request, "ServerSubHandle");
  if (!call.server.cancelSubscription(SOCmnString(handle)))
    fail("E_NOSUBSCRIPTION", std::string(resultText("E_NOSUBSCRIPTION")));
  std::string clientHandle = textAttribute(request, "ClientRequestHandle");
  openResponse(out, "SubscriptionCancelResponse");
  out.attrIf(!clientHandle.empty(), "ClientRequestHandle", clientHandle).closeEmpty();
}

// ---- properties (Browse, GetProperties) -------------------------------------

const char* kPropertyNames[] = {"dataType", "value", "quality", "timestamp", "accessRights", "scanRate", "euType"};
const char* kPropertyDescriptions[] = {"Item Canonical DataType", "Item Value", "Item Quality", "Item Timestamp",
                                       "Item Access Rights", "Server Scan Rate", "Item EU Type"};

// A property a request names: the index of one of kPropertyNames, or
// (which < 0) an unknown one, answered with its local name (a view into
// the message) and E_INVALIDPID.
struct PropertyName {
  const char* local;
  std::uint32_t size;
  std::int32_t which;
  std::string_view localName() const { return {local, size}; }
};

PropertyName propertyNamed(const XmlQName& name) {
  PropertyName named{name.local.data(), static_cast<std::uint32_t>(name.local.size()), -1};
  if (!name.ns.empty() && name.ns != kNs) return named;
  for (std::size_t i = 0; i < std::size(kPropertyNames); ++i)
    if (name.local == kPropertyNames[i]) named.which = static_cast<std::int32_t>(i);
  return named;
}

struct PropertyRequest {
  bool all = false;
  bool values = false;
  std::vector<PropertyName> names;
};

PropertyRequest readPropertyRequest(const XmlElement& request) {
  PropertyRequest p;
  p.all = boolAttribute(request, "ReturnAllProperties", false);
  p.values = boolAttribute(request, "ReturnPropertyValues", false);
  for (const XmlElement* n : request.childrenNamed(kNs, "PropertyNames")) p.names.push_back(propertyNamed(n->textQName()));
  return p;
}

void writePropertyValue(XmlWriter& out, std::size_t which, const SOCmnPointer<SODaSTag>& tag) {
  SODaSValue reading = tag->getCache()->get();
  switch (which) {
    case 0:
      out.open("Value").attr("xsi:type", "xsd:QName").endAttrs();
      out.text(xsdQualifiedTypeName(tag->getNativeDatatype())).close("Value");
      break;
    case 1: {
      bool ok = false;
      SOCmnVariant value = reading.value.converted(tag->getNativeDatatype(), &ok);
      if (ok) writeValueElement(out, value);
      break;
    }
    case 2:
      out.open("Value").plainAttr("xsi:type", "opc:OPCQuality");
      if ((reading.quality & 0xFC) != OPC_QUALITY_GOOD) out.attr("QualityField", qualityFieldName(reading.quality));
      out.closeEmpty();
      break;
    case 3:
      out.open("Value").attr("xsi:type", "xsd:dateTime").endAttrs().text(formatDateTime(reading.timeStamp)).close("Value");
      break;
    case 4: {
      DWORD rights = tag->getAccessRights() & (OPC_READABLE | OPC_WRITEABLE);
      const char* text = rights == 3 ? "readWritable" : rights == OPC_WRITEABLE ? "writable" : rights ? "readable" : "unknown";
      out.open("Value").attr("xsi:type", "xsd:string").endAttrs().text(text).close("Value");
      break;
    }
    case 5: {
      bool sampled = tag->getDeviceIOMode() == SODaSTag::queue && tag->getUpdateMode() == SODaSTag::poll;
      out.open("Value").attr("xsi:type", "xsd:float").endAttrs().text(sampled ? "100" : "0").close("Value");
      break;
    }
    default:
      out.open("Value").attr("xsi:type", "xsd:string").endAttrs().text("noEnum").close("Value");
      break;
  }
}

void writeProperty(XmlWriter& out, std::size_t which, const SOCmnPointer<SODaSTag>& tag, bool values,
                   ErrorList& errors) {
  out.open("Properties").attr("Name", kPropertyNames[which]).attr("Description", kPropertyDescriptions[which]);
  bool valueOfWriteOnly = which == 1 && !(tag->getAccessRights() & OPC_READABLE);
  if (values && valueOfWriteOnly) {  // the value of a write-only item is never given out
    errors.addName("E_WRITEONLY");
    out.attr("ResultID", "E_WRITEONLY").closeEmpty();
    return;
  }
  if (!values) {
    out.closeEmpty();
    return;
  }
  out.endAttrs();
  writePropertyValue(out, which, tag);
  out.close("Properties");
}

void writeProperties(XmlWriter& out, const PropertyRequest& p, const SOCmnPointer<SODaSTag>& tag, ErrorList& errors,
                     bool allWhenNoneNamed, std::size_t limit) {
  checkReplySize(out, limit);
  if (p.all || (allWhenNoneNamed && p.names.empty())) {
    for (std::size_t i = 0; i < std::size(kPropertyNames); ++i) writeProperty(out, i, tag, p.values, errors);
    return;
  }
  for (const auto& name : p.names) {
    checkReplySize(out, limit);
    if (name.which >= 0) {
      writeProperty(out, static_cast<std::size_t>(name.which), tag, p.values, errors);
      continue;
    }
    out.open("Properties").attr("Name", name.localName());
    out.attr("ResultID", "E_INVALIDPID").closeEmpty();
    errors.addName("E_INVALIDPID");
  }
}

// ---- Browse -----------------------------------------------------------------

// Continuation points are "<offset>:<digest of the request's filters>".
std::string filterDigest(const XmlElement& request) {
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](std::string_view text) {
    for (char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0xFF) * 1099511628211ull;
  };
  for (const char* a : {"ItemPath", "ItemName", "BrowseFilter", "ElementNameFilter", "VendorFilter",
                        "ReturnAllProperties", "ReturnPropertyValues", "MaxElementsReturned"})
    mix(textAttribute(request, a));
  for (const XmlElement* n : request.childrenNamed(kNs, "PropertyNames")) {
    XmlQName name = n->textQName();
    mix(name.ns.empty() ? std::string(name.local) : std::string(name.ns) + '|' + std::string(name.local));
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(h));
  return buffer;
}

std::size_t continuationOffset(const std::string& point, const std::string& digest, std::size_t count) {
  std::size_t colon = point.find(':');
  std::uint64_t offset = 0;
  if (colon == std::string::npos || point.substr(colon + 1) != digest ||
      !socmn::parseUnsigned(point.substr(0, colon), offset) || offset > count)
    fail("E_INVALIDCONTINUATIONPOINT", std::string(resultText("E_INVALIDCONTINUATIONPOINT")));
  return static_cast<std::size_t>(offset);
}

SODaSBrowseFilter browseFilterOf(const XmlElement& request) {
  std::string filter = textAttribute(request, "BrowseFilter");
  if (filter.empty() || filter == "all") return SODaSBrowseFilter::all;
  if (filter == "branch") return SODaSBrowseFilter::branch;
  if (filter == "item") return SODaSBrowseFilter::item;
  fail("E_INVALIDFILTER", std::string(resultText("E_INVALIDFILTER")));
}

// What the elements of a Browse's reply are written from: the elements
// from `first` on.
struct BrowseReply {
  PropertyRequest p;
  std::vector<SODaSBrowseElement> elements;
  std::size_t first;
  bool withErrorText;
  std::size_t limit;
  ErrorList errors;

  void writeItem(XmlWriter& out, std::size_t i) {
    const auto& e = elements[first + i];
    out.open("Elements").attr("Name", e.name.str()).attr("ItemName", e.itemId.str());
    out.attr("IsItem", e.isItem ? "true" : "false").attr("HasChildren", e.hasChildren ? "true" : "false");
    if (!e.isItem || (!p.all && p.names.empty())) {
      out.closeEmpty();
      return;
    }
    out.endAttrs();
    writeProperties(out, p, e.tag, errors, false, limit);
    out.close("Elements");
  }
  void writeEnd(XmlWriter& out) {
    errors.write(out, withErrorText);
    out.close("BrowseResponse");
  }
};

void browse(const XmlElement& request, Call& call, XmlWriter& out) {
  std::optional<std::string> locale;
  if (const std::string_view* l = request.attribute("LocaleID")) locale = *l;
  PropertyRequest p = readPropertyRequest(request);
  if (!textAttribute(request, "ItemPath").empty())
    fail("E_UNKNOWNITEMPATH", std::string(resultText("E_UNKNOWNITEMPATH")));
  SODaSBrowseFilter filter = browseFilterOf(request);
  int maxElements = intAttribute(request, "MaxElementsReturned").value_or(0);
  SOCmnString itemName(textAttribute(request, "ItemName")), nameFilter(textAttribute(request, "ElementNameFilter"));
  std::string digest = filterDigest(request);
  std::string point = textAttribute(request, "ContinuationPoint");
  std::string clientHandle = textAttribute(request, "ClientRequestHandle");
  bool withErrorText = boolAttribute(request, "ReturnErrorText", false);
  if (call.message) call.message->dropTree();  // `request` is gone: the reply takes its room
  std::vector<SODaSBrowseElement> elements;
  HRESULT hr = call.server.browse(itemName, filter, nameFilter, elements);
  if (hr == OPC_E_UNKNOWNITEMID) fail("E_UNKNOWNITEMNAME", std::string(resultText("E_UNKNOWNITEMNAME")));
  if (hr == OPC_E_INVALIDFILTER) fail("E_INVALIDFILTER", std::string(resultText("E_INVALIDFILTER")));
  if (FAILED(hr)) fail("E_SERVERSTATE", "The server is not ready.");
  std::size_t first = 0;
  if (!point.empty()) first = continuationOffset(point, digest, elements.size());
  // A larger branch is browsed in several replies, as if the client had
  // asked for fewer elements.
  std::size_t last = std::min(elements.size(), first + kMaxRequestItems);
  if (maxElements > 0) last = std::min(last, first + static_cast<std::size_t>(maxElements));
  bool more = last < elements.size();
  openPropertiesResponse(out, "BrowseResponse");
  out.attrIf(more, "ContinuationPoint", std::to_string(last) + ":" + digest);
  out.attr("MoreElements", more ? "true" : "false").endAttrs();
  writeReplyBase(out, "BrowseResult", call, clientHandle, locale);
  auto reply = std::make_shared<BrowseReply>(
      BrowseReply{std::move(p), std::move(elements), first, withErrorText, replyLimit(call, 0)});
  checkReplyFits(out, last - first, *reply);
  leaveItems(call, last - first, std::move(reply));
}

// ---- GetProperties ----------------------------------------------------------

// An item id of a GetProperties (a view into the message).
void addPropertyItem(RequestItems& items, const XmlElement& e) {
  ItemInfo info = itemInfo(e, items.list.path);
  items.propertyItems.push_back(info.itemName);
  items.paths.add(items.propertyItems.size() - 1, info.itemPath, items.list.path);
}

// What the property lists of a GetProperties reply are written from.
struct PropertiesReply {
  SODaSServer& server;
  PropertyRequest p;
  std::vector<std::string_view> names;
  SODaSItemTexts paths;
  bool withErrorText;
  std::size_t limit;
  ErrorList errors;

  void writeItem(XmlWriter& out, std::size_t i) {
    checkReplySize(out, limit);
    std::string_view itemName = names[i], path = paths.of(i);
    SOCmnString name(itemName);
    out.open("PropertyLists").attrIf(!path.empty(), "ItemPath", path).attr("ItemName", itemName);
    SOCmnPointer<SODaSTag> tag = path.empty() ? server.findTag(name) : nullptr;
    if (!tag) {
      bool branch = path.empty() && server.findNode(name);
      std::string result = branch ? "" : path.empty() ? "E_UNKNOWNITEMNAME" : "E_UNKNOWNITEMPATH";
      if (!result.empty()) errors.addName(result);
      out.attrIf(!result.empty(), "ResultID", result).closeEmpty();
      return;
    }
    out.endAttrs();
    writeProperties(out, p, tag, errors, true, limit);
    out.close("PropertyLists");
  }
  void writeEnd(XmlWriter& out) {
    errors.write(out, withErrorText);
    out.close("GetPropertiesResponse");
  }
};

void getProperties(const XmlElement& request, Call& call, XmlWriter& out) {
  std::optional<std::string> locale;
  if (const std::string_view* l = request.attribute("LocaleID")) locale = *l;
  PropertyRequest p = readPropertyRequest(request);
  call.items->checkCount();
  std::vector<std::string_view> names = std::move(call.items->propertyItems);
  std::string clientHandle = textAttribute(request, "ClientRequestHandle");
  bool withErrorText = boolAttribute(request, "ReturnErrorText", false);
  if (call.message) call.message->dropTree();  // `request` is gone: the reply takes its room
  if (call.server.waitForNameSpaceStartup() != 0) fail("E_SERVERSTATE", "The server is not ready.");
  openPropertiesResponse(out, "GetPropertiesResponse");
  out.endAttrs();
  writeReplyBase(out, "GetPropertiesResult", call, clientHandle, locale);
  std::size_t count = names.size();
  auto reply = std::make_shared<PropertiesReply>(PropertiesReply{
      call.server, std::move(p), std::move(names), std::move(call.items->paths), withErrorText, replyLimit(call, 0)});
  checkReplyFits(out, count, *reply);
  leaveItems(call, count, std::move(reply));
}

}  // namespace

RequestItems::RequestItems(std::size_t messageSize) : expected_(std::min(kMaxRequestItems, messageSize / kSmallestItem)) {}

// The Items of the first ItemList of a Read, Write or Subscribe, and the
// ItemIDs of a GetProperties, that is the first element of the first SOAP
// body: those the operation serves.
bool RequestItems::wants(std::span<const XmlElement* const> open, std::string_view ns, std::string_view local) {
  if (open.size() < 3 || ns != kNs) return false;
  const XmlElement &envelope = *open[0], &body = *open[1], &operation = *open[2];
  if (envelope.ns != kSoapNs || envelope.local != "Envelope" || envelope.child(kSoapNs, "Body") != &body ||
      body.children.front() != &operation || operation.ns != kNs)
    return false;
  if (open.size() == 3) return operation.local == "GetProperties" && local == "ItemIDs";
  return open.size() == 4 && local == "Items" &&
         (operation.local == "Read" || operation.local == "Write" || operation.local == "Subscribe") &&
         operation.child(kNs, "ItemList") == open[3];
}

void RequestItems::take(std::span<const XmlElement* const> open, const XmlElement& element) noexcept {
  if (++taken_ > kMaxRequestItems || failure_) return;  // the request fails: nothing more is kept
  try {
    add(open[2]->local, *open.back(), element);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

namespace {

// The defaults an operation's list (a GetProperties: the request itself)
// gives, in the order its attributes were read before the items.
ItemListDefaults listDefaults(std::string_view operation, const XmlElement& list) {
  ItemListDefaults defaults;
  if (operation == "Read") defaults.maxAge = intAttribute(list, "MaxAge");
  if (operation == "Subscribe") {
    defaults.samplingRate = intAttribute(list, "RequestedSamplingRate").value_or(-1);
    defaults.buffering = boolAttribute(list, "EnableBuffering", false);
  }
  defaults.path = attributeView(list, "ItemPath");
  if (operation != "GetProperties") defaults.reqType = list.qnameAttribute("ReqType");
  return defaults;
}

}  // namespace

void RequestItems::add(std::string_view operation, const XmlElement& list, const XmlElement& item) {
  // Made once, with the first record, for as many items as the message can
  // hold (within the most a request may name), not grown by doubling: room
  // not written to takes no memory.
  auto reserve = [this](auto& records) {
    if (records.size() == 1) records.reserve(expected_);
  };
  if (taken_ == 1) this->list = listDefaults(operation, list);
  const std::size_t index = taken_ - 1;
  if (operation == "Read") {
    addRead(*this, index, item);
    reserve(reads);
  } else if (operation == "Write") {
    addWrite(*this, index, item);
    reserve(writes);
    reserve(writtenValues);
  } else if (operation == "GetProperties") {
    addPropertyItem(*this, item);
    reserve(propertyItems);
  } else {
    addSubscription(*this, index, item);
    reserve(subscriptions);
  }
}

void RequestItems::requireItems() const {
  if (taken_ == 0) fail("E_FAIL", "The request names no items.");
  checkCount();
}

void RequestItems::checkCount() const {
  checkItemCount(taken_);
  if (failure_) std::rethrow_exception(failure_);
}

void RefusedItems::add(std::size_t item, HRESULT result, std::string_view name, std::string_view clientHandle) {
  auto at = static_cast<std::uint32_t>(item);
  if (runs_.empty() || runs_.back().first + runs_.back().count != at || runs_.back().result != result) {
    std::uint32_t before = runs_.empty() ? 0 : runs_.back().before + runs_.back().count;
    runs_.push_back({at, 0, before, result});
  }
  ++runs_.back().count;
  names_.add(item, name, {});
  clientHandles_.add(item, clientHandle, {});
}

bool RefusedItems::find(std::size_t item, HRESULT& result, std::size_t& record) const {
  auto after = std::upper_bound(runs_.begin(), runs_.end(), item,
                                [](std::size_t wanted, const Run& run) { return wanted < run.first; });
  std::size_t refusedBefore = 0;
  if (after != runs_.begin()) {
    const Run& run = *std::prev(after);
    if (item < std::size_t{run.first} + run.count) {
      result = run.result;
      return true;
    }
    refusedBefore = std::size_t{run.before} + run.count;
  }
  record = item - refusedBefore;
  return false;
}

Operation findOperation(std::string_view name) {
  static constexpr std::pair<std::string_view, Operation> kOperations[] = {
      {"GetStatus", getStatus},
      {"Read", read},
      {"Write", write},
      {"Subscribe", subscribe},
      {"SubscriptionPolledRefresh", polledRefresh},
      {"SubscriptionCancel", subscriptionCancel},
      {"Browse", browse},
      {"GetProperties", getProperties},
  };
  for (const auto& [opName, op] : kOperations)
    if (opName == name) return op;
  return nullptr;
}

}  // namespace xmlda
