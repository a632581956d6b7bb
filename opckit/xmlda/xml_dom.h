#pragma once
// A small namespace-aware element tree of one XML message, parsed with expat.
// Document type declarations are refused (SOAP forbids them), and the depth,
// the number of elements and attributes and the memory expat may take are
// bounded, so hostile input cannot exhaust the server; a thread's reused
// parser lets go of what a large message made it grow.
//
// The tree of a message lives in memory arenas that the XmlDocument owns:
// parsing a message costs a few allocations instead of several per element,
// and dropping it frees them all at once. Names, attribute values and texts
// that stand in the message as they are (no references, nothing normalised)
// are views into the message text itself, not copies; the others are copied
// into an arena of their own. The views below stay valid as long as their
// document and the message text it was parsed from.
//
// The tree is kept small, a few tens of bytes an element: what elements of
// the same name, attribute names and types have in common (their "shape")
// is stored once per message, an element refers to its text by its place in
// the message, and children are linked from one sibling to the next.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmlda {

struct XmlAttribute {
  std::string_view ns;  // namespace URI ("" when unqualified)
  std::string_view local;  // local name
  std::string_view value;
};

// A QName resolved with the declarations in scope where it stands: the
// namespace URI its prefix stands for ("" for none; an unbound prefix
// itself) and its local part.
struct XmlQName {
  std::string_view ns;
  std::string_view local;
};

// What few elements have: xsi:type and xsi:nil, a QName as text, QName-typed
// attributes. Each QName is resolved with the declarations in scope where
// it stands: "URI|local".
struct XmlTypes {
  std::string_view xsiType;
  // Of a PropertyNames element: the namespace of its text's QName, whose
  // local part stays in the text (so elements of one namespace share this).
  std::string_view textQNameNs;
  bool xsiNil = false;
  // QName-typed attributes (ReqType, ...): name, resolved "URI|local".
  std::span<const std::pair<std::string_view, std::string_view>> qnameAttributes;
};

struct XmlElement;

// The pieces an element is stored as.
namespace dom {

struct Name {
  std::string_view ns;
  std::string_view local;
};

// Where a text stands: `size` bytes at `at` in the message, or (size
// kOther) the at-th of the texts that are not in the message as they are.
struct TextRef {
  static constexpr std::uint32_t kOther = UINT32_MAX;
  std::uint32_t at;
  std::uint32_t size;
};

// The texts of a message's elements.
struct Texts {
  std::string_view message;
  std::vector<std::string_view> others;

  std::string_view operator[](TextRef text) const {
    if (text.size == TextRef::kOther) return others[text.at];
    return text.size == 0 ? std::string_view() : message.substr(text.at, text.size);
  }
};

// What elements of the same name, attribute names and types share.
struct Shape {
  Name name;
  std::span<const Name> attributes;  // the attributes' names, in their order
  const XmlTypes* types;  // null when it has none of them
  const Texts* texts;  // those of the element's message
};

// One element as stored.
struct Node {
  const Shape* shape;
  const std::string_view* values;  // its attributes' values, in the order of shape->attributes
  const XmlElement* firstChild;
  const XmlElement* nextSibling;
  TextRef text;  // the character data directly inside it
};

// Each member of XmlElement below is a view of the same Node, which is the
// only member of each (their common initial sequence): the element stores
// its Node once and each member reads it as what it shows.
struct NodeRecord {
  Node node;
};

inline std::string_view nsOf(const Node& n) { return n.shape->name.ns; }
inline std::string_view localOf(const Node& n) { return n.shape->name.local; }
inline std::string_view textOf(const Node& n) { return (*n.shape->texts)[n.text]; }

// A text of an element, used as the std::string_view it converts to.
template <std::string_view (*Read)(const Node&)>
struct TextOf {
  Node node;

  std::string_view view() const { return Read(node); }
  operator std::string_view() const { return view(); }
  bool empty() const { return view().empty(); }
  std::size_t size() const { return view().size(); }
  friend bool operator==(const TextOf& a, std::string_view b) { return a.view() == b; }
};

// What iterates over a list by position, the list giving each item.
template <class List, class Item>
class ListIterator {
 public:
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  ListIterator() = default;
  ListIterator(const List* list, std::size_t at) : list_(list), at_(at) {}
  Item operator*() const { return (*list_)[at_]; }
  ListIterator& operator++() {
    ++at_;
    return *this;
  }
  ListIterator operator++(int) { return {list_, at_++}; }
  bool operator==(const ListIterator& other) const { return at_ == other.at_; }

 private:
  const List* list_ = nullptr;
  std::size_t at_ = 0;
};

// An element's attributes, each given as an XmlAttribute of its name and
// value (the value a view of what stays in the tree).
struct AttributesOf {
  Node node;

  using iterator = ListIterator<AttributesOf, XmlAttribute>;
  std::size_t size() const { return node.shape->attributes.size(); }
  bool empty() const { return size() == 0; }
  XmlAttribute operator[](std::size_t i) const {
    const Name& name = node.shape->attributes[i];
    return {name.ns, name.local, node.values[i]};
  }
  XmlAttribute front() const { return (*this)[0]; }
  XmlAttribute back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
};

// An element's children, in their order, each given as a pointer to it.
struct ChildrenOf {
  Node node;

  class iterator {
   public:
    using value_type = const XmlElement*;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(const XmlElement* at) : at_(at) {}
    const XmlElement* operator*() const { return at_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const XmlElement* at_ = nullptr;
  };
  iterator begin() const { return iterator(node.firstChild); }
  iterator end() const { return iterator(); }
  bool empty() const { return node.firstChild == nullptr; }
  // These go along the children from the first.
  std::size_t size() const;
  const XmlElement* operator[](std::size_t i) const;
  const XmlElement* front() const { return node.firstChild; }
};

// The children of an element that have one name, in their order, each
// given as a pointer to it; found as they are gone through. It refers to
// the name it was given, which must outlive it.
class ChildrenNamed {
 public:
  ChildrenNamed(const XmlElement* first, std::string_view ns, std::string_view local)
      : first_(first), ns_(ns), local_(local) {}

  class iterator {
   public:
    using value_type = const XmlElement*;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const ChildrenNamed* list, const XmlElement* at) : list_(list), at_(at) {}
    const XmlElement* operator*() const { return at_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const ChildrenNamed* list_ = nullptr;
    const XmlElement* at_ = nullptr;
  };
  iterator begin() const;
  iterator end() const { return {}; }
  bool empty() const { return begin() == end(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
  operator std::vector<const XmlElement*>() const;

 private:
  // `from` if it has the name, else the next sibling after it that has.
  const XmlElement* fromOn(const XmlElement* from) const;
  bool named(const XmlElement* e) const;

  const XmlElement* first_;
  std::string_view ns_;
  std::string_view local_;
  // The shape of the last child found to have the name: most of its
  // siblings of the name share it, and are told by it without their names.
  mutable const Shape* shapeNamed_ = nullptr;
};

struct Tree;
class Arena;

}  // namespace dom

struct XmlElement {
  union {
    dom::NodeRecord record;  // what the parser wrote; the members below show it
    dom::TextOf<&dom::nsOf> ns;
    dom::TextOf<&dom::localOf> local;
    dom::TextOf<&dom::textOf> text;  // character data directly inside the element
    dom::AttributesOf attributes;
    dom::ChildrenOf children;
  };

  // Unqualified attribute (or one in the element's own namespace).
  const std::string_view* attribute(std::string_view name) const;
  const XmlElement* child(std::string_view ns, std::string_view local) const;
  // The children of a name (which must outlive what this returns); a list
  // of them where one is wanted.
  dom::ChildrenNamed childrenNamed(std::string_view ns, std::string_view local) const {
    return {children.front(), ns, local};
  }
  std::string_view xsiType() const { return types() ? types()->xsiType : std::string_view(); }
  // The QName a PropertyNames element's text gives.
  XmlQName textQName() const;
  bool xsiNil() const { return types() && types()->xsiNil; }
  // Resolved "URI|local" of a QName-typed attribute; "" if absent.
  std::string_view qnameAttribute(std::string_view name) const;

 private:
  const XmlTypes* types() const { return record.node.shape->types; }
};

inline dom::ChildrenOf::iterator& dom::ChildrenOf::iterator::operator++() {
  at_ = at_->record.node.nextSibling;
  return *this;
}

inline bool dom::ChildrenNamed::named(const XmlElement* e) const {
  const Shape* shape = e->record.node.shape;
  if (shape == shapeNamed_) return true;
  if (shape->name.local != local_ || shape->name.ns != ns_) return false;
  shapeNamed_ = shape;
  return true;
}

inline const XmlElement* dom::ChildrenNamed::fromOn(const XmlElement* from) const {
  while (from && !named(from)) from = from->record.node.nextSibling;
  return from;
}

inline dom::ChildrenNamed::iterator dom::ChildrenNamed::begin() const { return {this, fromOn(first_)}; }

inline dom::ChildrenNamed::iterator& dom::ChildrenNamed::iterator::operator++() {
  at_ = list_->fromOn(at_->record.node.nextSibling);
  return *this;
}

// A parsed message: its root element, the arena of its tree and that of the
// texts it copied. Empty (false) when the message was refused.
class XmlDocument {
 public:
  XmlDocument();
  XmlDocument(std::unique_ptr<dom::Tree> tree, std::unique_ptr<dom::Arena> copies, const XmlElement* root,
              std::size_t messageSize);
  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  explicit operator bool() const { return root_ != nullptr; }
  const XmlElement& operator*() const { return *root_; }
  const XmlElement* operator->() const { return root_; }

  // Frees the elements and attribute lists, keeping the names, values and
  // texts read from them valid: a request whose items have been read out of
  // it makes room for its reply. The document is empty afterwards.
  void dropTree();

  // The size of the message text, which bounds what its reply may take.
  std::size_t messageSize() const { return messageSize_; }

 private:
  std::unique_ptr<dom::Tree> tree_;
  std::unique_ptr<dom::Arena> copies_;
  const XmlElement* root_ = nullptr;
  std::size_t messageSize_ = 0;
};

// What one message may hold: enough for a request of 20000 items (with a
// Value and a Quality each, and five attributes each), and no more, so the
// tree of a message stays within a few times its size.
struct XmlLimits {
  std::size_t maxDepth = 64;
  std::size_t maxElements = 3 * 20000 + 1000;
  std::size_t maxAttributes = 5 * 20000 + 1000;
};

// Takes chosen elements out of a message while it is parsed, so that a long
// list of them never stands in the tree at once: an element it wants is
// handed over once it is complete (with its attributes, text and
// children) and is then gone; it is never a child of its parent.
class XmlElementTaker {
 public:
  virtual ~XmlElementTaker() = default;
  // Whether to take the element `ns`/`local` that starts inside `open`
  // (the open elements, outermost first, with the children each has so far).
  virtual bool wants(std::span<const XmlElement* const> open, std::string_view ns, std::string_view local) = 0;
  // The complete element; what it views of the message and its copies stays
  // valid with the document. Never throws.
  virtual void take(std::span<const XmlElement* const> open, const XmlElement& element) noexcept = 0;
};

// Parses `text`, which must outlive the document (its views point into it).
// Returns an empty document and sets `error` on malformed or refused input:
// what was wrong, or which bound the message passed ("it ..."). The
// elements `taker` (if any) wants are handed to it as they end.
XmlDocument parseXml(std::string_view text, std::string& error, const XmlLimits& limits = {},
                     XmlElementTaker* taker = nullptr);

}  // namespace xmlda
