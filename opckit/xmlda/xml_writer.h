#pragma once
// Builds an XML message into one string: elements, escaped attributes and text.
#include <string>
#include <string_view>
#include <vector>

namespace xmlda {

void appendEscaped(std::string& out, std::string_view text, bool inAttribute);

class XmlWriter {
 public:
  explicit XmlWriter(std::size_t reserve = 1024) { out_.reserve(reserve); }

  // The small steps are inline: a reply of many items takes thousands of them.
  XmlWriter& open(std::string_view name) {  // "<name"
    out_ += '<';
    out_.append(name);
    return *this;
  }
  XmlWriter& attr(std::string_view name, std::string_view value);
  // An attribute whose value needs no escaping (names and numbers the
  // server writes itself, time stamps).
  XmlWriter& plainAttr(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_.append(name).append("=\"").append(value);
    out_ += '"';
    return *this;
  }
  XmlWriter& attrIf(bool condition, std::string_view name, std::string_view value) {
    return condition ? attr(name, value) : *this;
  }
  // Closes a start tag: ">" (with children or text to follow).
  XmlWriter& endAttrs() {
    out_ += '>';
    return *this;
  }
  // Closes an element that has no content: "/>".
  XmlWriter& closeEmpty() {
    out_.append("/>");
    return *this;
  }
  XmlWriter& text(std::string_view value);
  // Direct access for writers of special texts (already escaped).
  std::string& buffer() { return out_; }
  XmlWriter& raw(std::string_view value) {
    out_.append(value);
    return *this;
  }
  XmlWriter& close(std::string_view name) {  // "</name>"
    out_.append("</").append(name);
    out_ += '>';
    return *this;
  }
  // <name>text</name>
  XmlWriter& element(std::string_view name, std::string_view value);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace xmlda
