#pragma once
// A small namespace-aware element tree of one XML message, parsed with expat.
// Document type declarations are refused (SOAP forbids them), and the depth,
// the number of elements and attributes and the memory expat may take are
// bounded, so hostile input cannot exhaust the server; a thread's reused
// parser lets go of what a large message made it grow.
//
// Every element, name and text of a message lives in one memory arena that
// the XmlDocument owns: parsing a message costs a few allocations instead of
// several per element, and dropping it frees them all at once. The views
// below stay valid as long as their document.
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

struct XmlElement {
  std::string_view ns;
  std::string_view local;
  std::span<const XmlAttribute> attributes;
  std::string_view text;  // character data directly inside the element
  std::span<const XmlElement* const> children;
  // Namespace of xsi:type and of the element's text when it is a QName,
  // resolved with the declarations in scope: "URI|local".
  std::string_view xsiType;
  std::string_view textQName;
  bool xsiNil = false;
  // QName-typed attributes (ReqType, ...): name, resolved "URI|local".
  std::span<const std::pair<std::string_view, std::string_view>> qnameAttributes;

  // Unqualified attribute (or one in the element's own namespace).
  const std::string_view* attribute(std::string_view name) const;
  const XmlElement* child(std::string_view ns, std::string_view local) const;
  std::vector<const XmlElement*> childrenNamed(std::string_view ns, std::string_view local) const;
  // Resolved "URI|local" of a QName-typed attribute; "" if absent.
  std::string_view qnameAttribute(std::string_view name) const;
};

// A parsed message: its root element and the arena its tree lives in.
// Empty (false) when the message was refused.
class XmlDocument {
 public:
  XmlDocument() = default;
  XmlDocument(std::unique_ptr<std::pmr::monotonic_buffer_resource> arena, const XmlElement* root)
      : arena_(std::move(arena)), root_(root) {}

  explicit operator bool() const { return root_ != nullptr; }
  const XmlElement& operator*() const { return *root_; }
  const XmlElement* operator->() const { return root_; }

 private:
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  const XmlElement* root_ = nullptr;
};

// What one message may hold: enough for a request of 20000 items (with a
// Value and a Quality each, and five attributes each), and no more, so the
// tree of a message stays within a few times its size.
struct XmlLimits {
  std::size_t maxDepth = 64;
  std::size_t maxElements = 3 * 20000 + 1000;
  std::size_t maxAttributes = 5 * 20000 + 1000;
};

// Parses `text`. Returns an empty document and sets `error` on malformed or
// refused input.
XmlDocument parseXml(std::string_view text, std::string& error, const XmlLimits& limits = {});

}  // namespace xmlda
