#include "opckit/xmlda/xml_dom.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "opckit/xmlda/xsd.h"

namespace xmlda {

namespace {

constexpr char kSeparator = '|';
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

static_assert(std::is_trivially_destructible_v<XmlElement> && std::is_trivially_destructible_v<XmlTypes> &&
                  std::is_trivially_destructible_v<dom::Shape>,
              "the arena frees elements without destroying them");
static_assert(std::is_standard_layout_v<XmlElement>, "each member of an element reads the same stored node");

}  // namespace

namespace dom {

// Memory cut into pieces for a message's tree or for its copies, in blocks
// that grow from 4 KiB to 64 KiB and then stay at that size, so the part of
// the last block that stays unused is small next to a large message; a
// piece larger than a quarter of that gets a block of its own.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (last_) ::operator delete(std::exchange(last_, last_->before));
  }

  // Where the arena stands: what is allocated after it can be given back.
  struct Mark {
    void* last;
    char* next;
    char* end;
    std::size_t block;
  };
  Mark mark() const { return {last_, next_, end_, block_}; }
  // Frees what was allocated since `at` (which must be the newest mark still
  // in use).
  void release(const Mark& at) {
    while (last_ && last_ != at.last) ::operator delete(std::exchange(last_, last_->before));
    next_ = at.next;
    end_ = at.end;
    block_ = at.block;
  }

  void* allocate(std::size_t size, std::size_t alignment) {
    std::size_t pad = -reinterpret_cast<std::uintptr_t>(next_) & (alignment - 1);
    if (pad + size > static_cast<std::size_t>(end_ - next_)) {
      if (size > kLargestBlock / 4) return newBlock(size);
      next_ = newBlock(block_);
      end_ = next_ + block_;
      block_ = std::min(2 * block_, kLargestBlock);
      pad = 0;
    }
    void* at = next_ + pad;
    next_ += pad + size;
    return at;
  }

 private:
  static constexpr std::size_t kFirstBlock = 4096;
  static constexpr std::size_t kLargestBlock = 64 * 1024;

  // What starts each block: the block made before it.
  struct alignas(std::max_align_t) Block {
    Block* before;
  };

  char* newBlock(std::size_t size) {
    last_ = new (::operator new(sizeof(Block) + size)) Block{last_};
    return reinterpret_cast<char*>(last_ + 1);
  }

  Block* last_ = nullptr;  // the newest block
  char* next_ = nullptr;  // the free part of the current block
  char* end_ = nullptr;
  std::size_t block_ = kFirstBlock;  // the size of the next block
};

// A message's tree: its elements and what they refer to, and its texts.
struct Tree {
  Arena arena;
  Texts texts;
};

}  // namespace dom

namespace {

// The pieces of a message's tree (elements, their lists) in the tree's arena,
// and the copies of names and texts in the arena of copies.
class ArenaCopies {
 public:
  ArenaCopies(dom::Arena& tree, dom::Arena& copies) : tree_(tree), copies_(copies) {}

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    char* copy = static_cast<char*>(copies_.allocate(text.size(), 1));
    std::memcpy(copy, text.data(), text.size());
    return {copy, text.size()};
  }

  template <class T>
  std::span<const T> keepAll(std::span<const T> items) {
    return keepAllIn(tree_, items);
  }
  template <class T>
  T* make(const T& value = T()) {
    return makeIn(tree_, value);
  }

  // As keepAll and make, among the copies: kept while the message lives,
  // when the tree is dropped or an element taken out of it is given back.
  template <class T>
  std::span<const T> keepAllLasting(std::span<const T> items) {
    return keepAllIn(copies_, items);
  }
  template <class T>
  T* makeLasting(const T& value) {
    return makeIn(copies_, value);
  }

  // A resolved QName ("URI|local"): most are one of a few types given
  // again and again, so the first few different ones
  // are stored once per message (and the others as they come).
  std::string_view qname(std::string_view text) {
    auto known = qnames_.find(text);
    if (known != qnames_.end()) return *known;
    if (qnames_.size() >= kSharedQNames) return keep(text);
    return *qnames_.insert(keep(text)).first;
  }

  // A namespace URI, stored once per message. Most names of a message are
  // in the namespace of the name before.
  std::string_view uri(std::string_view text) {
    if (text == lastUri_) return lastUri_;
    auto known = uris_.find(text);
    lastUri_ = known != uris_.end() ? *known : *uris_.insert(keep(text)).first;
    return lastUri_;
  }

 private:
  template <class T>
  static std::span<const T> keepAllIn(dom::Arena& arena, std::span<const T> items) {
    if (items.empty()) return {};
    T* copy = static_cast<T*>(arena.allocate(items.size_bytes(), alignof(T)));
    std::uninitialized_copy(items.begin(), items.end(), copy);
    return {copy, items.size()};
  }
  template <class T>
  static T* makeIn(dom::Arena& arena, const T& value) {
    return new (arena.allocate(sizeof(T), alignof(T))) T(value);
  }

  dom::Arena& tree_;
  dom::Arena& copies_;
  std::set<std::string_view, std::less<>> uris_;
  std::string_view lastUri_;
  static constexpr std::size_t kSharedQNames = 64;
  std::unordered_set<std::string_view> qnames_;
};

// Whether two texts are the same; most names compared are views of the
// same text (a namespace URI stored once), which is told without reading it.
bool sameChars(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || a == b);
}

bool sameName(const dom::Name& a, const dom::Name& b) { return sameChars(a.local, b.local) && sameChars(a.ns, b.ns); }

bool sameTypes(const XmlTypes* a, const XmlTypes* b) {
  if (!a || !b) return a == b;
  return a->xsiType == b->xsiType && a->textQNameNs == b->textQNameNs && a->xsiNil == b->xsiNil &&
         std::ranges::equal(a->qnameAttributes, b->qnameAttributes);
}

bool sameShape(const dom::Shape& a, const dom::Shape& b) {
  return sameName(a.name, b.name) && std::ranges::equal(a.attributes, b.attributes, sameName) &&
         sameTypes(a.types, b.types);
}

// The shapes of a message's elements: the first few dozen different ones
// are stored once per message, the others for each element that has one.
// A message has few: most elements have the shape of their sibling before
// them, the others mostly one met not long before.
class Shapes {
 public:
  explicit Shapes(ArenaCopies& copies) : copies_(copies) {}

  // A stored shape like `wanted` (whose lists may be gone once this
  // returns), tried first against `likely` (if not null).
  const dom::Shape* find(const dom::Shape& wanted, const dom::Shape* likely) {
    if (likely && sameShape(*likely, wanted)) return likely;
    for (std::size_t i = count_; i-- > 0;) {
      if (sameShape(*shared_[i], wanted)) return shared_[i];
    }
    return stored(wanted);
  }

 private:
  // Shapes outlive the elements taken out of the tree while it is built.
  const dom::Shape* stored(const dom::Shape& wanted) {
    dom::Shape shape = wanted;
    shape.attributes = copies_.keepAllLasting(wanted.attributes);
    if (wanted.types) {
      XmlTypes types = *wanted.types;
      types.qnameAttributes = copies_.keepAllLasting(types.qnameAttributes);
      shape.types = copies_.makeLasting(types);
    }
    const dom::Shape* kept = copies_.makeLasting(shape);
    if (count_ < shared_.size()) shared_[count_++] = kept;
    return kept;
  }

  ArenaCopies& copies_;
  std::array<const dom::Shape*, 32> shared_;
  std::size_t count_ = 0;
};

// expat's form of a name, "URI|local" or (no namespace) "local", split into
// copies.
void splitName(ArenaCopies& copies, const char* name, dom::Name& out) {
  std::string_view full(name);
  std::size_t bar = full.find(kSeparator);
  if (bar == std::string_view::npos) {
    out.ns = {};
    out.local = copies.keep(full);
  } else {
    out.ns = copies.uri(full.substr(0, bar));
    out.local = copies.keep(full.substr(bar + 1));
  }
}

// Whether expat's NUL-terminated `text` is `raw`.
bool sameText(const char* text, std::string_view raw) {
  return raw.data() && std::strncmp(text, raw.data(), raw.size()) == 0 && text[raw.size()] == '\0';
}

// Whether expat's form of a name is `uri` and `local`.
bool expandsTo(const char* name, std::string_view uri, std::string_view local) {
  if (!uri.empty()) {
    if (std::strncmp(name, uri.data(), uri.size()) != 0 || name[uri.size()] != kSeparator) return false;
    name += uri.size() + 1;
  }
  return !local.empty() && sameText(name, local);
}

// The text of a start tag as it stands in the message (expat has checked
// it): its name, then its attributes other than namespace declarations, in
// their order (that of expat's list). Once something cannot be read, the
// rest is empty.
class RawTag {
 public:
  explicit RawTag(std::string_view tag) : at_(tag.data()), end_(tag.data() + tag.size()) {
    if (at_ == end_ || *at_ != '<') at_ = end_;
    else ++at_;
    name_ = token();
  }

  std::string_view name() const { return name_; }

  // The next attribute's name and its value between the quotes.
  void nextAttribute(std::string_view& name, std::string_view& value) {
    do {
      if (!readAttribute(name, value)) {
        at_ = end_;
        name = value = {};
        return;
      }
    } while (name.substr(0, 5) == "xmlns" && (name.size() == 5 || name[5] == ':'));
  }

 private:
  // What each byte is in a tag: part of a name, a blank, or what ends a name.
  enum Class : unsigned char { kName, kBlank, kEnd };
  static constexpr std::array<Class, 256> kClasses = [] {
    std::array<Class, 256> classes{};
    for (unsigned char c : {' ', '\n', '\t', '\r'}) classes[c] = kBlank;
    for (unsigned char c : {'=', '>', '/'}) classes[c] = kEnd;
    return classes;
  }();
  static Class classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }

  void skipBlanks() {
    while (at_ != end_ && classOf(*at_) == kBlank) ++at_;
  }
  std::string_view token() {
    const char* first = at_;
    while (at_ != end_ && classOf(*at_) == kName) ++at_;
    return {first, static_cast<std::size_t>(at_ - first)};
  }
  bool readAttribute(std::string_view& name, std::string_view& value) {
    skipBlanks();
    name = token();
    skipBlanks();
    if (name.empty() || at_ == end_ || *at_ != '=') return false;
    ++at_;
    skipBlanks();
    if (at_ == end_ || (*at_ != '"' && *at_ != '\'')) return false;
    const char* close = static_cast<const char*>(std::memchr(at_ + 1, *at_, static_cast<std::size_t>(end_ - at_ - 1)));
    if (!close) return false;
    value = {at_ + 1, static_cast<std::size_t>(close - at_ - 1)};
    at_ = close + 1;
    return true;
  }

  const char* at_;  // the part still to read
  const char* end_;
  std::string_view name_;
};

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
    XmlElement* lastChild;  // null until it has one
    std::size_t contentAt;  // where its content starts in the message
    bool taken;             // to be handed to the taker, then given back
    dom::Arena::Mark before;  // the tree's arena before it, when taken
  };

  Builder(XML_Parser p, std::string_view m, dom::Tree& tree, dom::Arena& texts, const XmlLimits& l,
          XmlElementTaker* t)
      : parser(p),
        message(m),
        treeArena(tree.arena),
        copies(tree.arena, texts),
        shapes(copies),
        elementTexts(tree.texts),
        limits(l),
        taker(t) {
    attributeNames.reserve(kFewAttributes);
    attributeValues.reserve(kFewAttributes);
  }

  static constexpr std::size_t kFewAttributes = 8;

  XML_Parser parser;
  std::string_view message;
  dom::Arena& treeArena;
  ArenaCopies copies;
  Shapes shapes;
  dom::Texts& elementTexts;
  XmlLimits limits;
  XmlElementTaker* taker;
  XmlElement* root = nullptr;
  std::vector<Open> open;
  std::vector<const XmlElement*> openElements;  // the elements of `open`, for the taker
  std::vector<std::string> texts;  // the character data of each open element, by depth
  // The start tag being read: its attributes, and its types.
  std::vector<dom::Name> attributeNames;
  std::vector<std::string_view> attributeValues;
  std::vector<std::pair<std::string_view, std::string_view>> qnames;
  // The namespace declarations in scope: each prefix's URIs, innermost last.
  std::map<std::string, std::vector<std::string_view>, std::less<>> scope;
  std::string_view defaultUri;  // that of unprefixed elements, looked up most often
  std::size_t elements = 0;
  std::size_t attributeCount = 0;
  std::string error;

  void fail(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }

  std::string_view boundUri(std::string_view prefix) const {
    auto bound = scope.find(prefix);
    return bound != scope.end() && !bound->second.empty() ? bound->second.back() : std::string_view();
  }

  std::string resolve(std::string_view qname) const {
    std::size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    auto bound = scope.find(prefix);
    if (bound != scope.end() && !bound->second.empty())
      return std::string(bound->second.back()) + kSeparator + std::string(local);
    if (prefix.empty()) return std::string(local);
    return std::string(prefix) + kSeparator + std::string(local);  // unbound prefix: keep it visible
  }

  // The start tag expat reports, as it stands in the message.
  std::string_view startTag() const {
    XML_Index at = XML_GetCurrentByteIndex(parser);
    int count = XML_GetCurrentByteCount(parser);
    if (at < 0 || count <= 0 || static_cast<std::size_t>(at) > message.size() ||
        static_cast<std::size_t>(count) > message.size() - static_cast<std::size_t>(at))
      return {};
    return message.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count));
  }

  // A name expat expanded, as a view of its qualified name `raw` in the
  // message and of the declared URI when they are the same, else copied.
  void name(std::string_view raw, const char* expanded, bool isAttribute, dom::Name& out) {
    std::size_t colon = raw.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : raw.substr(0, colon);
    std::string_view rawLocal = colon == std::string_view::npos ? raw : raw.substr(colon + 1);
    // An unprefixed attribute is in no namespace.
    std::string_view uri = !prefix.empty() ? boundUri(prefix) : isAttribute ? std::string_view() : defaultUri;
    if (expandsTo(expanded, uri, rawLocal)) {
      out = {uri, rawLocal};
    } else {
      splitName(copies, expanded, out);
    }
  }

  std::string_view value(std::string_view raw, const char* text) {
    return sameText(text, raw) ? raw : copies.keep(text);
  }

  // Reads the attributes of the start tag into attributeNames and
  // attributeValues, and the types they give into `types`; whether they
  // give any.
  bool readAttributes(RawTag& raw, const char** atts, std::size_t count, XmlTypes& types) {
    attributeNames.resize(count);
    attributeValues.resize(count);
    qnames.clear();
    bool typed = false;
    for (std::size_t i = 0; i < count; ++i) {
      const char** a = atts + 2 * i;
      std::string_view rawName, rawValue;
      raw.nextAttribute(rawName, rawValue);
      dom::Name& attribute = attributeNames[i];
      name(rawName, a[0], true, attribute);
      std::string_view given = attributeValues[i] = value(rawValue, a[1]);
      if (attribute.ns == kXsiNs) {
        typed = true;
        if (attribute.local == "type") types.xsiType = copies.qname(resolve(given));
        if (attribute.local == "nil") types.xsiNil = given == "true" || given == "1";
      } else if (attribute.local == "ReqType" || attribute.local == "ValueTypeQualifier") {
        qnames.emplace_back(attribute.local, copies.qname(resolve(given)));
      }
    }
    types.qnameAttributes = qnames;
    return typed || !qnames.empty();
  }

  // Makes `element` the next child of the innermost open element.
  void link(XmlElement* element) {
    Open& parent = open.back();
    if (parent.lastChild) parent.lastChild->record.node.nextSibling = element;
    else parent.element->record.node.firstChild = element;
    parent.lastChild = element;
  }

  void start(const char* tagName, const char** atts) {
    if (open.size() >= limits.maxDepth) return fail("it is nested deeper than " + std::to_string(limits.maxDepth) + " elements");
    if (++elements > limits.maxElements) return fail("it has more than " + std::to_string(limits.maxElements) + " elements");
    if (open.empty() && root) return fail("it is not well-formed XML: it has more than one root element");
    std::string_view tag = startTag();
    RawTag raw(tag);
    dom::Shape shape{};
    name(raw.name(), tagName, false, shape.name);
    std::size_t count = 0;
    while (atts && atts[2 * count]) ++count;
    if (count > limits.maxAttributes - std::min(attributeCount, limits.maxAttributes))
      return fail("it has more than " + std::to_string(limits.maxAttributes) + " attributes");
    attributeCount += count;
    XmlTypes types;
    if (readAttributes(raw, atts, count, types)) shape.types = &types;
    shape.attributes = attributeNames;
    shape.texts = &elementTexts;
    const bool taken = taker && !open.empty() && taker->wants(openElements, shape.name.ns, shape.name.local);
    const dom::Arena::Mark before = treeArena.mark();
    XmlElement* element = copies.make<XmlElement>();
    dom::Node& node = element->record.node;
    const XmlElement* sibling = open.empty() ? nullptr : open.back().lastChild;
    node.shape = shapes.find(shape, sibling ? sibling->record.node.shape : nullptr);
    node.values = copies.keepAll<std::string_view>(attributeValues).data();
    if (open.empty()) root = element;
    else if (!taken) link(element);
    if (texts.size() <= open.size()) texts.emplace_back();
    texts[open.size()].clear();
    std::size_t contentAt = tag.empty() ? message.size() : static_cast<std::size_t>(tag.data() - message.data());
    open.push_back({element, nullptr, contentAt + tag.size(), taken, before});
    openElements.push_back(element);
  }

  void text(std::string_view data) {
    if (!open.empty()) texts[open.size() - 1].append(data);
  }

  // Where `text`, the content of an element that starts at `contentAt`,
  // stands: in the message when it is there as it is, else among the
  // copied texts.
  dom::TextRef place(std::string_view text, std::size_t contentAt) {
    if (text.empty()) return {0, 0};
    XML_Index endAt = XML_GetCurrentByteIndex(parser);
    bool asItIs = endAt >= 0 && contentAt <= message.size() &&
                  static_cast<std::size_t>(endAt) == contentAt + text.size() &&
                  message.substr(contentAt, text.size()) == text;
    if (asItIs && contentAt <= UINT32_MAX && text.size() < dom::TextRef::kOther)
      return {static_cast<std::uint32_t>(contentAt), static_cast<std::uint32_t>(text.size())};
    elementTexts.others.push_back(copies.keep(text));
    return {static_cast<std::uint32_t>(elementTexts.others.size() - 1), dom::TextRef::kOther};
  }

  // The namespace a QName's prefix stands for here: "" for none, an unbound
  // prefix itself (kept visible).
  std::string_view namespaceOf(std::string_view qname) {
    std::size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    auto bound = scope.find(prefix);
    if (bound != scope.end() && !bound->second.empty()) return bound->second.back();
    return prefix.empty() ? std::string_view() : copies.qname(prefix);
  }

  // The shape of a PropertyNames element: with the namespace of the QName
  // its text gives.
  const dom::Shape* withTextQName(const dom::Shape& shape, std::string_view text) {
    XmlTypes types = shape.types ? *shape.types : XmlTypes();
    types.textQNameNs = namespaceOf(trimmed(text));
    dom::Shape typed = shape;
    typed.types = &types;
    return shapes.find(typed, nullptr);
  }

  void end() {
    if (open.empty()) return;
    auto [element, lastChild, contentAt, taken, before] = open.back();
    dom::Node& node = element->record.node;
    std::string_view text = texts[open.size() - 1];
    bool layout = lastChild && trimmed(text).empty();  // blanks between children
    node.text = layout ? dom::TextRef{0, 0} : place(text, contentAt);
    if (element->local == "PropertyNames") node.shape = withTextQName(*node.shape, text);
    open.pop_back();
    openElements.pop_back();
    if (!taken) return;
    taker->take(openElements, *element);
    treeArena.release(before);
  }

  void declare(const char* prefix, const char* uri) {
    std::string_view name = prefix ? prefix : "";
    auto bound = scope.find(name);
    if (bound == scope.end()) bound = scope.emplace(std::string(name), std::vector<std::string_view>()).first;
    bound->second.push_back(copies.keep(uri ? uri : ""));
    if (name.empty()) defaultUri = bound->second.back();
  }

  void undeclare(const char* prefix) {
    auto bound = scope.find(std::string_view(prefix ? prefix : ""));
    if (bound != scope.end() && !bound->second.empty()) bound->second.pop_back();
    defaultUri = boundUri("");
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
  static_cast<Builder*>(data)->declare(prefix, uri);
}
void XMLCALL onNamespaceEnd(void* data, const char* prefix) { static_cast<Builder*>(data)->undeclare(prefix); }
void XMLCALL onDoctype(void* data, const char*, const char*, const char*, int) {
  static_cast<Builder*>(data)->fail("it has a document type declaration, which SOAP forbids");
}
void XMLCALL onEntityDecl(void* data, const char*, int, const char*, int, const char*, const char*, const char*,
                          const char*) {
  static_cast<Builder*>(data)->fail("it declares entities, which SOAP forbids");
}

}  // namespace

const std::string_view* XmlElement::attribute(std::string_view name) const {
  const dom::Node& node = record.node;
  std::span<const dom::Name> names = node.shape->attributes;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i].local == name && (names[i].ns.empty() || names[i].ns == node.shape->name.ns)) return &node.values[i];
  }
  return nullptr;
}

const XmlElement* XmlElement::child(std::string_view childNs, std::string_view childLocal) const {
  for (const XmlElement* c : children) {
    if (c->local == childLocal && c->ns == childNs) return c;
  }
  return nullptr;
}

dom::ChildrenNamed::operator std::vector<const XmlElement*>() const {
  std::vector<const XmlElement*> all;
  all.reserve(size());
  all.insert(all.end(), begin(), end());
  return all;
}

XmlQName XmlElement::textQName() const {
  std::string_view qname = trimmed(text);
  std::size_t colon = qname.find(':');
  return {types() ? types()->textQNameNs : std::string_view(),
          colon == std::string_view::npos ? qname : qname.substr(colon + 1)};
}

std::string_view XmlElement::qnameAttribute(std::string_view name) const {
  if (!types()) return {};
  for (const auto& [attributeName, resolved] : types()->qnameAttributes) {
    if (attributeName == name) return resolved;
  }
  return {};
}

std::size_t dom::ChildrenOf::size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }

const XmlElement* dom::ChildrenOf::operator[](std::size_t i) const {
  return *std::next(begin(), static_cast<std::ptrdiff_t>(i));
}

XmlDocument::XmlDocument() = default;
XmlDocument::XmlDocument(std::unique_ptr<dom::Tree> tree, std::unique_ptr<dom::Arena> copies, const XmlElement* root,
                         std::size_t messageSize)
    : tree_(std::move(tree)), copies_(std::move(copies)), root_(root), messageSize_(messageSize) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

void XmlDocument::dropTree() {
  tree_.reset();
  root_ = nullptr;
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

// Why a well-formed message was refused when the parser ran out of the
// memory a message of `size` bytes may take.
std::string parserMemoryRefusal(std::size_t size) {
  return "parsing it needs more than the " + std::to_string((kParserBase + 2 * size) >> 10) +
         " KiB a message of its size may take (1 MiB and twice its size): a single name, value or text of it "
         "is too large";
}

// Lets go of the thread's parser when a message made it grow past its keep.
void trimThreadParser() {
  parserMemory.limit = SIZE_MAX;
  if (parserMemory.held > kParserKeep) reusedParser.reset();
}

}  // namespace

XmlDocument parseXml(std::string_view text, std::string& error, const XmlLimits& limits, XmlElementTaker* taker) {
  XML_Parser parser = threadParser(text.size());
  if (!parser) {
    error = "Out of memory";
    return {};
  }
  auto tree = std::make_unique<dom::Tree>();
  tree->texts.message = text;
  auto copies = std::make_unique<dom::Arena>();
  Builder builder(parser, text, *tree, *copies, limits, taker);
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
    builder.error = code == XML_ERROR_NO_MEMORY ? parserMemoryRefusal(text.size())
                                                 : std::string("it is not well-formed XML: line ") +
                                                       std::to_string(XML_GetCurrentLineNumber(parser)) + ": " +
                                                       XML_ErrorString(code);
  }
  trimThreadParser();
  if (!builder.error.empty() || !builder.root) {
    error = builder.error.empty() ? "it is empty" : builder.error;
    return {};
  }
  return XmlDocument(std::move(tree), std::move(copies), builder.root, text.size());
}

}  // namespace xmlda
