#pragma once
// A small namespace-aware element tree of one XML message, parsed with expat.
// Document type declarations are refused (SOAP forbids them), and the depth
// and the number of elements are bounded, so hostile input cannot exhaust
// the server.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xmlda {

struct XmlAttribute {
  std::string_view ns;  // namespace URI ("" when unqualified), owned by the tree's root
  std::string local;  // local name
  std::string value;
};

struct XmlElement {
  std::string_view ns;  // owned by the tree's root
  std::string local;
  std::vector<XmlAttribute> attributes;
  std::string text;  // character data directly inside the element
  std::vector<std::unique_ptr<XmlElement>> children;
  // Namespace of xsi:type and of the element's text when it is a QName,
  // resolved with the declarations in scope: "URI|local".
  std::string xsiType;
  std::string textQName;
  bool xsiNil = false;

  // Unqualified attribute (or one in the element's own namespace).
  const std::string* attribute(std::string_view name) const;
  const XmlElement* child(std::string_view ns, std::string_view local) const;
  std::vector<const XmlElement*> childrenNamed(std::string_view ns, std::string_view local) const;
  // Resolved "URI|local" of a QName-typed attribute (ReqType, ...); "" if absent.
  std::string qnameAttribute(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> qnameAttributes;  // name, "URI|local"
  // The root keeps the namespace URIs that every element of the tree refers to.
  std::shared_ptr<std::deque<std::string>> namespaces;
};

struct XmlLimits {
  std::size_t maxDepth = 64;
  std::size_t maxElements = 200000;
};

// Parses `text`. Returns null and sets `error` on malformed or refused input.
std::unique_ptr<XmlElement> parseXml(std::string_view text, std::string& error, const XmlLimits& limits = {});

}  // namespace xmlda
