#include "opckit/xmlda/xml_dom.h"

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <type_traits>
#include <utility>

#include "opckit/xmlda/xsd.h"

namespace xmlda {

namespace {

constexpr char kSeparator = '|';
// Room for the tree of a message of some fifty items before the arena grows.
constexpr std::size_t kFirstArenaBlock = 16384;
// A message goes to expat in pieces of this size, so the parser's buffer
// holds one piece rather than a copy of the whole message.
constexpr std::size_t kParsePiece = 64 * 1024;
// What expat may hold while it parses a message: a small base and twice
// the message (a start tag with a huge number of attributes or namespace
// declarations costs expat many times its text; past this it is refused).
constexpr std::size_t kParserBase = 1u << 20;
// A thread keeps its parser for the next message only while the parser
// holds no more than this.
constexpr std::size_t kParserKeep = 256 * 1024;

// expat's memory, counted per thread (each thread has its own parser):
// what it holds, and how much it may hold for the message being parsed.
struct ParserMemory {
  std::size_t held = 0;
  std::size_t limit = SIZE_MAX;
};
thread_local ParserMemory parserMemory;

// Each block carries its size in front of it.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

void* countedAllocation(void* block, std::size_t size) {
  *static_cast<std::size_t*>(block) = size;
  parserMemory.held += size;
  return static_cast<char*>(block) + kBlockHeader;
}

bool withinLimit(std::size_t more) {
  return parserMemory.held <= parserMemory.limit && more <= parserMemory.limit - parserMemory.held;
}

void* parserMalloc(std::size_t size) {
  if (!withinLimit(size)) return nullptr;
  void* block = std::malloc(size + kBlockHeader);
  return block ? countedAllocation(block, size) : nullptr;
}

void parserFree(void* pointer) {
  if (!pointer) return;
  void* block = static_cast<char*>(pointer) - kBlockHeader;
  parserMemory.held -= *static_cast<std::size_t*>(block);
  std::free(block);
}

void* parserRealloc(void* pointer, std::size_t size) {
  if (!pointer) return parserMalloc(size);
  void* block = static_cast<char*>(pointer) - kBlockHeader;
  std::size_t old = *static_cast<std::size_t*>(block);
  if (size > old && !withinLimit(size - old)) return nullptr;
  void* moved = std::realloc(block, size + kBlockHeader);
  if (!moved) return nullptr;
  parserMemory.held -= old;
  return countedAllocation(moved, size);
}

const XML_Memory_Handling_Suite kParserMemorySuite{parserMalloc, parserRealloc, parserFree};

static_assert(std::is_trivially_destructible_v<XmlElement>, "the arena frees elements without destroying them");

// Copies of names, texts and element lists in the document's arena. They are
// cut from blocks of the arena here, a few per message, rather than one call
// of the arena per copy.
class ArenaCopies {
 public:
  explicit ArenaCopies(std::pmr::memory_resource* arena) : arena_(arena) {}

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* copy = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  template <class T>
  std::span<const T> keepAll(std::span<const T> items) {
    if (items.empty()) return {};
    T* copy = static_cast<T*>(allocate(items.size_bytes(), alignof(T)));
    std::uninitialized_copy(items.begin(), items.end(), copy);
    return {copy, items.size()};
  }

  XmlElement* newElement() { return new (allocate(sizeof(XmlElement), alignof(XmlElement))) XmlElement(); }

  // A namespace URI, stored once per message. Most names of a message are
  // in the namespace of the name before.
  std::string_view uri(std::string_view text) {
    if (text == lastUri_) return lastUri_;
    auto known = uris_.find(text);
    lastUri_ = known != uris_.end() ? *known : *uris_.insert(keep(text)).first;
    return lastUri_;
  }

 private:
  static constexpr std::size_t kBlock = 4096;

  void* allocate(std::size_t size, std::size_t alignment) {
    std::size_t pad = -reinterpret_cast<std::uintptr_t>(next_) & (alignment - 1);
    if (pad + size > static_cast<std::size_t>(end_ - next_)) {
      std::size_t block = std::max(size, kBlock);
      next_ = static_cast<char*>(arena_->allocate(block, alignof(std::max_align_t)));
      end_ = next_ + block;
      pad = 0;
    }
    void* at = next_ + pad;
    next_ += pad + size;
    return at;
  }

  std::pmr::memory_resource* arena_;
  char* next_ = nullptr;  // the free part of the current block
  char* end_ = nullptr;
  std::set<std::string_view, std::less<>> uris_;
  std::string_view lastUri_;
};

void splitName(ArenaCopies& copies, const char* name, std::string_view& ns, std::string_view& local) {
  std::string_view full(name);
  std::size_t bar = full.find(kSeparator);
  if (bar == std::string_view::npos) {
    ns = {};
    local = copies.keep(full);
  } else {
    ns = copies.uri(full.substr(0, bar));
    local = copies.keep(full.substr(bar + 1));
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \n\t\r";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

struct Builder {
  // An element whose end tag is still to come.
  struct Open {
    XmlElement* element;
    std::size_t firstChild;  // its children's place in `children`
  };

  Builder(XML_Parser p, std::pmr::memory_resource* arena, const XmlLimits& l) : parser(p), copies(arena), limits(l) {}

  XML_Parser parser;
  ArenaCopies copies;
  XmlLimits limits;
  XmlElement* root = nullptr;
  std::vector<Open> open;
  std::vector<const XmlElement*> children;  // the children of the open elements, in order
  std::vector<std::string> texts;  // the character data of each open element, by depth
  std::vector<XmlAttribute> attributes;  // scratch for the element being started
  std::vector<std::pair<std::string_view, std::string_view>> qnames;  // likewise
  // The namespace declarations in scope: each prefix's URIs, innermost last.
  std::map<std::string, std::vector<std::string>, std::less<>> scope;
  std::size_t elements = 0;
  std::size_t attributeCount = 0;
  std::string error;

  void fail(const char* why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }

  std::string resolve(std::string_view qname) const {
    std::size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    auto bound = scope.find(prefix);
    if (bound != scope.end() && !bound->second.empty()) return bound->second.back() + kSeparator + std::string(local);
    if (prefix.empty()) return std::string(local);
    return std::string(prefix) + kSeparator + std::string(local);  // unbound prefix: keep it visible
  }

  void start(const char* name, const char** atts) {
    if (open.size() >= limits.maxDepth) return fail("the message is nested too deeply");
    if (++elements > limits.maxElements) return fail("the message has too many elements");
    if (open.empty() && root) return fail("the message has more than one root element");
    XmlElement* element = copies.newElement();
    splitName(copies, name, element->ns, element->local);
    attributes.clear();
    qnames.clear();
    for (const char** a = atts; a && *a; a += 2) {
      if (++attributeCount > limits.maxAttributes) return fail("the message has too many attributes");
      XmlAttribute& attribute = attributes.emplace_back();
      splitName(copies, a[0], attribute.ns, attribute.local);
      attribute.value = copies.keep(a[1]);
      if (attribute.ns == kXsiNs) {
        if (attribute.local == "type") element->xsiType = copies.keep(resolve(attribute.value));
        if (attribute.local == "nil") element->xsiNil = attribute.value == "true" || attribute.value == "1";
      } else if (attribute.local == "ReqType" || attribute.local == "ValueTypeQualifier") {
        qnames.emplace_back(attribute.local, copies.keep(resolve(attribute.value)));
      }
    }
    element->attributes = copies.keepAll<XmlAttribute>(attributes);
    element->qnameAttributes = copies.keepAll<std::pair<std::string_view, std::string_view>>(qnames);
    if (open.empty()) root = element;
    else children.push_back(element);
    if (texts.size() <= open.size()) texts.emplace_back();
    texts[open.size()].clear();
    open.push_back({element, children.size()});
  }

  void text(std::string_view data) {
    if (!open.empty()) texts[open.size() - 1].append(data);
  }

  void end() {
    if (open.empty()) return;
    auto [element, firstChild] = open.back();
    std::string_view text = texts[open.size() - 1];
    bool layout = firstChild < children.size() && trimmed(text).empty();  // blanks between children
    element->text = layout ? std::string_view() : copies.keep(text);
    if (element->local == "PropertyNames") element->textQName = copies.keep(resolve(trimmed(text)));
    element->children = copies.keepAll<const XmlElement*>(std::span(children).subspan(firstChild));
    children.resize(firstChild);
    open.pop_back();
  }
};

void XMLCALL onStart(void* data, const char* name, const char** atts) {
  static_cast<Builder*>(data)->start(name, atts);
}
void XMLCALL onEnd(void* data, const char*) { static_cast<Builder*>(data)->end(); }
void XMLCALL onText(void* data, const char* text, int len) {
  if (len > 0) static_cast<Builder*>(data)->text(std::string_view(text, static_cast<std::size_t>(len)));
}
void XMLCALL onNamespaceStart(void* data, const char* prefix, const char* uri) {
  static_cast<Builder*>(data)->scope[prefix ? prefix : ""].emplace_back(uri ? uri : "");
}
void XMLCALL onNamespaceEnd(void* data, const char* prefix) {
  auto& uris = static_cast<Builder*>(data)->scope[prefix ? prefix : ""];
  if (!uris.empty()) uris.pop_back();
}
void XMLCALL onDoctype(void* data, const char*, const char*, const char*, int) {
  static_cast<Builder*>(data)->fail("document type declarations are not accepted");
}
void XMLCALL onEntityDecl(void* data, const char*, int, const char*, int, const char*, const char*, const char*,
                          const char*) {
  static_cast<Builder*>(data)->fail("entity declarations are not accepted");
}

}  // namespace

const std::string_view* XmlElement::attribute(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.local == name && (a.ns.empty() || a.ns == ns)) return &a.value;
  }
  return nullptr;
}

const XmlElement* XmlElement::child(std::string_view childNs, std::string_view childLocal) const {
  for (const XmlElement* c : children) {
    if (c->local == childLocal && c->ns == childNs) return c;
  }
  return nullptr;
}

std::vector<const XmlElement*> XmlElement::childrenNamed(std::string_view childNs, std::string_view childLocal) const {
  std::vector<const XmlElement*> found;
  for (const XmlElement* c : children) {
    if (c->local == childLocal && c->ns == childNs) found.push_back(c);
  }
  return found;
}

std::string_view XmlElement::qnameAttribute(std::string_view name) const {
  for (const auto& [attributeName, resolved] : qnameAttributes) {
    if (attributeName == name) return resolved;
  }
  return {};
}

namespace {

// Creating a parser costs more than a small message; each thread keeps one.
thread_local std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> reusedParser(nullptr, XML_ParserFree);

// The thread's parser, ready for a message of `size` bytes.
XML_Parser threadParser(std::size_t size) {
  // Its hash salt is drawn once per thread: expat would otherwise ask the
  // system for entropy at every message.
  thread_local const unsigned long salt = std::random_device()() | 1u;
  parserMemory.limit = SIZE_MAX;
  if (!reusedParser || !XML_ParserReset(reusedParser.get(), nullptr))
    reusedParser.reset(XML_ParserCreate_MM(nullptr, &kParserMemorySuite, &kSeparator));
  if (!reusedParser) return nullptr;
  parserMemory.limit = parserMemory.held + kParserBase + 2 * size;
  XML_SetHashSalt(reusedParser.get(), salt);
  return reusedParser.get();
}

// Lets go of the thread's parser when a message made it grow past its keep.
void trimThreadParser() {
  parserMemory.limit = SIZE_MAX;
  if (parserMemory.held > kParserKeep) reusedParser.reset();
}

}  // namespace

XmlDocument parseXml(std::string_view text, std::string& error, const XmlLimits& limits) {
  XML_Parser parser = threadParser(text.size());
  if (!parser) {
    error = "Out of memory";
    return {};
  }
  auto arena = std::make_unique<std::pmr::monotonic_buffer_resource>(kFirstArenaBlock);
  Builder builder(parser, arena.get(), limits);
  XML_SetUserData(parser, &builder);
  XML_SetElementHandler(parser, onStart, onEnd);
  XML_SetCharacterDataHandler(parser, onText);
  XML_SetNamespaceDeclHandler(parser, onNamespaceStart, onNamespaceEnd);
  XML_SetStartDoctypeDeclHandler(parser, onDoctype);
  XML_SetEntityDeclHandler(parser, onEntityDecl);
  XML_Status status = XML_STATUS_OK;
  std::size_t at = 0;
  do {
    std::string_view piece = text.substr(at, kParsePiece);
    at += piece.size();
    status = XML_Parse(parser, piece.data(), static_cast<int>(piece.size()), at == text.size() ? XML_TRUE : XML_FALSE);
  } while (status == XML_STATUS_OK && at < text.size());
  if (status != XML_STATUS_OK && builder.error.empty()) {
    XML_Error code = XML_GetErrorCode(parser);
    builder.error = code == XML_ERROR_NO_MEMORY ? "the message needs too much memory to parse"
                                                 : std::string("malformed XML at line ") +
                                                       std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                                                       XML_ErrorString(code);
  }
  trimThreadParser();
  if (!builder.error.empty() || !builder.root) {
    error = builder.error.empty() ? "the message is empty" : builder.error;
    return {};
  }
  return XmlDocument(std::move(arena), builder.root);
}

}  // namespace xmlda
