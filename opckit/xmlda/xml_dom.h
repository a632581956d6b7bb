#pragma once
// A small namespace-aware element tree of one XML message, parsed with expat.
// Document type declarations are refused (SOAP forbids them), and the depth,
// the number of elements and attributes and the memory expat may take are
// bounded, so hostile input cannot exhaust the server; a thread's reused
// parser lets go of what a large message made it grow.
//
// The tree of a message lives in memory arenas that the XmlDocument owns:
// parsing a message costs a few allocations instead of several per element,
// and dropping it frees them all at once. Names and attribute values that
// stand in the message as they are (no references, nothing normalised) are
// views into the message text itself, not copies; the others, and texts, are
// copied into an arena of their own. The views below stay valid as long as
// their document and the message text it was parsed from.
#include <cstddef>
#include <memory>
#include <memory_resource>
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

// What few elements have: xsi:type and xsi:nil, a QName as text, QName-typed
// attributes. Each QName is resolved with the declarations in scope where
// it stands: "URI|local".
struct XmlTypes {
  std::string_view xsiType;
  std::string_view textQName;  // of a PropertyNames element
  bool xsiNil = false;
  // QName-typed attributes (ReqType, ...): name, resolved "URI|local".
  std::span<const std::pair<std::string_view, std::string_view>> qnameAttributes;
};

struct XmlElement {
  std::string_view ns;
  std::string_view local;
  std::span<const XmlAttribute> attributes;
  std::string_view text;  // character data directly inside the element
  std::span<const XmlElement* const> children;
  const XmlTypes* types = nullptr;  // null when it has none of them

  // Unqualified attribute (or one in the element's own namespace).
  const std::string_view* attribute(std::string_view name) const;
  const XmlElement* child(std::string_view ns, std::string_view local) const;
  std::vector<const XmlElement*> childrenNamed(std::string_view ns, std::string_view local) const;
  std::string_view xsiType() const { return types ? types->xsiType : std::string_view(); }
  std::string_view textQName() const { return types ? types->textQName : std::string_view(); }
  bool xsiNil() const { return types && types->xsiNil; }
  // Resolved "URI|local" of a QName-typed attribute; "" if absent.
  std::string_view qnameAttribute(std::string_view name) const;
};

// A parsed message: its root element, the arena of its tree and that of the
// texts it copied. Empty (false) when the message was refused.
class XmlDocument {
 public:
  using Arena = std::unique_ptr<std::pmr::monotonic_buffer_resource>;
  XmlDocument() = default;
  XmlDocument(Arena tree, Arena copies, const XmlElement* root, std::size_t messageSize)
      : tree_(std::move(tree)), copies_(std::move(copies)), root_(root), messageSize_(messageSize) {}

  explicit operator bool() const { return root_ != nullptr; }
  const XmlElement& operator*() const { return *root_; }
  const XmlElement* operator->() const { return root_; }

  // Frees the elements and attribute lists, keeping the names, values and
  // texts read from them valid: a request whose items have been read out of
  // it makes room for its reply. The document is empty afterwards.
  void dropTree() {
    tree_.reset();
    root_ = nullptr;
  }

  // The size of the message text, which bounds what its reply may take.
  std::size_t messageSize() const { return messageSize_; }

 private:
  Arena tree_;
  Arena copies_;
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

// Parses `text`, which must outlive the document (its views point into it).
// Returns an empty document and sets `error` on malformed or refused input:
// what was wrong, or which bound the message passed ("it ...").
XmlDocument parseXml(std::string_view text, std::string& error, const XmlLimits& limits = {});

}  // namespace xmlda
