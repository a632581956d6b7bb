#include "opckit/xmlda/receiver.h"

#include <algorithm>
#include <memory>

#include "opckit/xmlda/operations.h"
#include "opckit/xmlda/xml_dom.h"
#include "opckit/xmlda/xml_writer.h"
#include "opckit/xmlda/xsd.h"

namespace xmlda {
namespace {

constexpr std::string_view kEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
    "<soap:Body>";
constexpr std::string_view kEnvelopeEnd = "</soap:Body></soap:Envelope>";

std::string faultEnvelope(const Fault& fault) {
  XmlWriter out(512);
  out.raw(kEnvelopeStart).open("soap:Fault").endAttrs();
  if (fault.soapCode) {
    out.element("faultcode", "soap:" + fault.code);
  } else {
    out.open("faultcode").attr("xmlns:q0", kXmlDaNs).endAttrs().text("q0:" + fault.code).close("faultcode");
  }
  out.element("faultstring", fault.text).open("detail").closeEmpty().close("soap:Fault").raw(kEnvelopeEnd);
  return out.take();
}

// The room made at once for the first piece of the reply to a request: four
// times the request (a Read's reply is two to four times its request), but
// no more than a piece; a larger reply goes on in further pieces.
std::size_t replyRoom(std::size_t request) { return std::clamp<std::size_t>(4 * request, 16384, XmlWriter::kPiece); }

// The fault envelope of the exception being handled (one of the kit's).
std::string faultOfCurrentException() {
  try {
    throw;
  } catch (const Fault& fault) {
    return faultEnvelope(fault);
  } catch (const std::bad_alloc&) {
    return faultEnvelope(Fault{"E_OUTOFMEMORY", std::string(resultText("E_OUTOFMEMORY")), false});
  } catch (const std::exception& e) {
    return faultEnvelope(Fault{"E_FAIL", e.what(), false});
  }
}

// A reply that grows past this goes out while it is written.
constexpr std::size_t kStreamedFrom = XmlWriter::kPiece;

// Writes the items of a reply from `next` on until the reply holds a full
// piece and `from` in all; then false. True once the reply is complete.
bool writeItems(XmlWriter& out, ReplyItems& items, std::size_t& next, std::size_t from) {
  while (next < items.count) {
    items.item(out, next++);
    if (out.hasFullPiece() && out.size() >= from) return false;
  }
  if (items.end) items.end(out);
  out.raw(kEnvelopeEnd);
  return true;
}

// The rest of a large reply, written piece by piece as the connection sends
// it. It keeps the request's message, whose names the items still to be
// written view.
class StreamedReply : public SOSrvHTTPBodyStream {
 public:
  StreamedReply(std::string body, XmlDocument message, std::unique_ptr<XmlWriter> out, ReplyItems items,
                std::size_t next)
      : body_(std::move(body)), message_(std::move(message)), out_(std::move(out)), items_(std::move(items)),
        next_(next) {}

  bool next(std::vector<std::string>& pieces) override {
    pieces.clear();
    if (complete_) return true;
    try {
      complete_ = writeItems(*out_, items_, next_, 0);
      pieces = complete_ ? out_->takePieces() : out_->takeFullPieces();
      return true;
    } catch (...) {
      failure_ = faultOfCurrentException();
      return false;
    }
  }
  std::string failure() const override { return failure_; }

 private:
  std::string body_;
  XmlDocument message_;
  std::unique_ptr<XmlWriter> out_;
  ReplyItems items_;
  std::size_t next_;
  bool complete_ = false;
  std::string failure_;
};

[[noreturn]] void soapFault(const std::string& code, const std::string& text) { throw Fault{code, text, true}; }

std::string_view trimQuotes(std::string_view action) {
  while (!action.empty() && (action.front() == ' ' || action.front() == '"')) action.remove_prefix(1);
  while (!action.empty() && (action.back() == ' ' || action.back() == '"')) action.remove_suffix(1);
  return action;
}

// Whether a SOAPAction is the XML-DA namespace followed by `operation`.
bool namesOperation(std::string_view action, std::string_view operation) {
  return action.size() == kXmlDaNs.size() + operation.size() && action.substr(0, kXmlDaNs.size()) == kXmlDaNs &&
         action.substr(kXmlDaNs.size()) == operation;
}

// The operation element of a SOAP envelope.
const XmlElement& operationElement(const XmlElement& envelope) {
  if (envelope.ns != kSoapNs || envelope.local != "Envelope")
    soapFault("VersionMismatch", "The message is not a SOAP 1.1 envelope.");
  if (const XmlElement* header = envelope.child(kSoapNs, "Header")) {
    for (const auto& entry : header->children) {
      for (const auto& a : entry->attributes)
        if (a.ns == kSoapNs && a.local == "mustUnderstand" && (a.value == "1" || a.value == "true"))
          soapFault("MustUnderstand", "The header " + std::string(entry->local) + " is not understood.");
    }
  }
  const XmlElement* body = envelope.child(kSoapNs, "Body");
  if (!body || body->children.empty()) soapFault("Client", "The envelope has no body.");
  return *body->children.front();
}

}  // namespace
}  // namespace xmlda

SOXmlDaReceiver::SOXmlDaReceiver(SODaSEntry& entry, const SOCmnString& path)
    : entry_(entry), server_(entry.createServer()) {
  setURL(path);
  setMethodMask(SOSRVHTTP_METHOD_POST);
}

WORD SOXmlDaReceiver::handleHTTPRequest(SOSrvHTTPHandler* handler, SOSrvHTTPRequest* request) {
  Answer answer = serve(request->getHeader("SOAPAction").str(), request->takeBody(), request->getPeerAddress());
  if (answer.notBefore) handler->answerNotBefore(request, *answer.notBefore);
  constexpr const char* kContentType = "text/xml; charset=utf-8";
  if (answer.rest) handler->sendStream(request, answer.status, kContentType, std::move(answer.rest));
  else handler->sendPieces(request, answer.status, kContentType, std::move(answer.body));
  return static_cast<WORD>(answer.status);
}

SOXmlDaReceiver::Answer SOXmlDaReceiver::serve(const std::string& soapAction, std::string body,
                                               const std::string& peer) {
  using namespace xmlda;
  try {
    Call call{entry_, *server_, std::chrono::system_clock::now(), peer};
    std::string error;
    RequestItems items(body.size());
    XmlDocument envelope = parseXml(body, error, {}, &items);
    if (!envelope) soapFault("Client", "The message was refused: " + error + ".");
    call.message = &envelope;
    call.items = &items;
    const XmlElement& request = operationElement(*envelope);
    Operation operation = request.ns == kXmlDaNs ? findOperation(request.local) : nullptr;
    std::string name(request.local);
    if (!operation) soapFault("Client", "The operation " + name + " is not an OPC XML-DA operation.");
    std::string_view action = trimQuotes(soapAction);
    if (!action.empty() && !namesOperation(action, request.local))
      soapFault("Client", "The SOAPAction " + std::string(action) + " does not name the operation " + name + ".");
    auto out = std::make_unique<XmlWriter>(replyRoom(body.size()));
    out->raw(kEnvelopeStart);
    operation(request, call, *out);
    std::size_t next = 0;
    if (writeItems(*out, call.replyItems, next, kStreamedFrom)) return {200, out->takePieces(), call.answerAt};
    auto rest = std::make_shared<StreamedReply>(std::move(body), std::move(envelope), std::move(out),
                                                std::move(call.replyItems), next);
    return {200, {}, call.answerAt, std::move(rest)};
  } catch (...) {
    return {500, {faultOfCurrentException()}, {}};
  }
}

bool SODaSEntry::addXMLDAReceiver(const SOCmnString& path) {
  return addHTTPReceiver(SOCmnNew<SOXmlDaReceiver>(*this, path));
}
