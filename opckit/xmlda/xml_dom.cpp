#include "opckit/xmlda/xml_dom.h"

#include <expat.h>

#include <climits>
#include <random>
#include <utility>

namespace xmlda {

namespace {

constexpr char kSeparator = '|';

// Namespace URIs of one tree, each stored once.
class Interned {
 public:
  Interned() : uris_(std::make_shared<std::deque<std::string>>()) {}
  std::string_view get(std::string_view uri) {
    for (const auto& known : *uris_)
      if (known == uri) return known;
    uris_->emplace_back(uri);
    return uris_->back();
  }
  std::shared_ptr<std::deque<std::string>> storage() const { return uris_; }

 private:
  std::shared_ptr<std::deque<std::string>> uris_;
};

void splitName(Interned& interned, const char* name, std::string_view& ns, std::string& local) {
  std::string_view full(name);
  std::size_t bar = full.find(kSeparator);
  if (bar == std::string_view::npos) {
    ns = {};
    local.assign(full);
  } else {
    ns = interned.get(full.substr(0, bar));
    local.assign(full.substr(bar + 1));
  }
}

struct Builder {
  XML_Parser parser = nullptr;
  Interned interned;
  XmlLimits limits;
  std::unique_ptr<XmlElement> root;
  std::vector<XmlElement*> stack;
  std::vector<std::pair<std::string, std::string>> scope;  // prefix, URI
  std::size_t elements = 0;
  std::string error;

  void fail(const char* why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }

  std::string resolve(std::string_view qname) const {
    std::size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
      if (it->first == prefix) return it->second + kSeparator + std::string(local);
    }
    if (prefix.empty()) return std::string(local);
    return std::string(prefix) + kSeparator + std::string(local);  // unbound prefix: keep it visible
  }

  void start(const char* name, const char** atts) {
    if (stack.size() >= limits.maxDepth) return fail("the message is nested too deeply");
    if (++elements > limits.maxElements) return fail("the message has too many elements");
    auto element = std::make_unique<XmlElement>();
    splitName(interned, name, element->ns, element->local);
    for (const char** a = atts; a && *a; a += 2) {
      XmlAttribute attribute;
      splitName(interned, a[0], attribute.ns, attribute.local);
      attribute.value = a[1];
      if (attribute.ns == "http://www.w3.org/2001/XMLSchema-instance") {
        if (attribute.local == "type") element->xsiType = resolve(attribute.value);
        if (attribute.local == "nil") element->xsiNil = attribute.value == "true" || attribute.value == "1";
      } else if (attribute.local == "ReqType" || attribute.local == "ValueTypeQualifier") {
        element->qnameAttributes.emplace_back(attribute.local, resolve(attribute.value));
      }
      element->attributes.push_back(std::move(attribute));
    }
    XmlElement* raw = element.get();
    if (stack.empty()) {
      if (root) return fail("the message has more than one root element");
      root = std::move(element);
    } else {
      stack.back()->children.push_back(std::move(element));
    }
    stack.push_back(raw);
  }

  void end() {
    if (stack.empty()) return;
    XmlElement* element = stack.back();
    if (element->local == "PropertyNames") {
      std::string_view text = element->text;
      while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t' ||
                               text.front() == '\r'))
        text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                               text.back() == '\r'))
        text.remove_suffix(1);
      element->textQName = resolve(text);
    }
    stack.pop_back();
  }
};

void XMLCALL onStart(void* data, const char* name, const char** atts) {
  static_cast<Builder*>(data)->start(name, atts);
}
void XMLCALL onEnd(void* data, const char*) { static_cast<Builder*>(data)->end(); }
void XMLCALL onText(void* data, const char* text, int len) {
  auto* b = static_cast<Builder*>(data);
  if (!b->stack.empty() && len > 0) b->stack.back()->text.append(text, static_cast<std::size_t>(len));
}
void XMLCALL onNamespaceStart(void* data, const char* prefix, const char* uri) {
  static_cast<Builder*>(data)->scope.emplace_back(prefix ? prefix : "", uri ? uri : "");
}
void XMLCALL onNamespaceEnd(void* data, const char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->scope.empty()) b->scope.pop_back();
}
void XMLCALL onDoctype(void* data, const char*, const char*, const char*, int) {
  static_cast<Builder*>(data)->fail("document type declarations are not accepted");
}
void XMLCALL onEntityDecl(void* data, const char*, int, const char*, int, const char*, const char*, const char*,
                          const char*) {
  static_cast<Builder*>(data)->fail("entity declarations are not accepted");
}

}  // namespace

const std::string* XmlElement::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.local == name && (a.ns.empty() || a.ns == ns)) return &a.value;
  }
  return nullptr;
}

const XmlElement* XmlElement::child(std::string_view childNs, std::string_view childLocal) const {
  for (const auto& c : children) {
    if (c->local == childLocal && c->ns == childNs) return c.get();
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::childrenNamed(std::string_view childNs, std::string_view childLocal) const {
  std::vector<const XmlElement*> found;
  for (const auto& c : children) {
    if (c->local == childLocal && c->ns == childNs) found.push_back(c.get());
  }
  return found;
}

std::string XmlElement::qnameAttribute(std::string_view name) const {
  for (const auto& [attributeName, resolved] : qnameAttributes) {
    if (attributeName == name) return resolved;
  }
  return {};
}

std::unique_ptr<XmlElement> parseXml(std::string_view text, std::string& error, const XmlLimits& limits) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    error = "the message is too large";
    return nullptr;
  }
  // Creating a parser costs more than a small message; each thread keeps one.
  thread_local std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> reused(nullptr, XML_ParserFree);
  // Its hash salt is drawn once per thread: expat would otherwise ask the
  // system for entropy at every message.
  thread_local const unsigned long salt = std::random_device()() | 1u;
  if (!reused || !XML_ParserReset(reused.get(), nullptr)) reused.reset(XML_ParserCreateNS(nullptr, kSeparator));
  if (reused) XML_SetHashSalt(reused.get(), salt);
  Builder builder;
  builder.limits = limits;
  builder.parser = reused.get();
  if (!builder.parser) {
    error = "Out of memory";
    return nullptr;
  }
  XML_SetUserData(builder.parser, &builder);
  XML_SetElementHandler(builder.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(builder.parser, onText);
  XML_SetNamespaceDeclHandler(builder.parser, onNamespaceStart, onNamespaceEnd);
  XML_SetStartDoctypeDeclHandler(builder.parser, onDoctype);
  XML_SetEntityDeclHandler(builder.parser, onEntityDecl);
  XML_Status status = XML_Parse(builder.parser, text.data(), static_cast<int>(text.size()), XML_TRUE);
  if (status != XML_STATUS_OK && builder.error.empty()) {
    builder.error = std::string("malformed XML at line ") +
                    std::to_string(XML_GetCurrentLineNumber(builder.parser)) + ": " +
                    XML_ErrorString(XML_GetErrorCode(builder.parser));
  }
  if (!builder.error.empty() || !builder.root) {
    error = builder.error.empty() ? "the message is empty" : builder.error;
    return nullptr;
  }
  builder.root->namespaces = builder.interned.storage();
  return std::move(builder.root);
}

}  // namespace xmlda
