#pragma once
// Builds an XML message into one string: elements, escaped attributes and text.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace xmlda {

class XmlWriter {
 public:
  explicit XmlWriter(std::size_t reserve = 1024) : out_(new char[reserve]), capacity_(reserve) {}

  // The small steps are inline and copy into room made once per step: a
  // reply of many items takes thousands of them.
  XmlWriter& open(std::string_view name) {  // "<name"
    char* at = room(1 + name.size());
    *at = '<';
    copy(at + 1, name);
    return *this;
  }
  XmlWriter& attr(std::string_view name, std::string_view value) {
    startAttr(name);
    escaped(value, true);
    put('"');
    return *this;
  }
  // An attribute whose value needs no escaping (names and numbers the
  // server writes itself, time stamps).
  XmlWriter& plainAttr(std::string_view name, std::string_view value) {
    char* at = room(name.size() + value.size() + 4);
    *at++ = ' ';
    at = copy(at, name);
    *at++ = '=';
    *at++ = '"';
    at = copy(at, value);
    *at = '"';
    return *this;
  }
  XmlWriter& attrIf(bool condition, std::string_view name, std::string_view value) {
    return condition ? attr(name, value) : *this;
  }
  // Closes a start tag: ">" (with children or text to follow).
  XmlWriter& endAttrs() {
    put('>');
    return *this;
  }
  // Closes an element that has no content: "/>".
  XmlWriter& closeEmpty() {
    put("/>");
    return *this;
  }
  // Text, escaped.
  XmlWriter& text(std::string_view value) {
    escaped(value, false);
    return *this;
  }
  // Text that is already XML (or needs no escaping).
  XmlWriter& raw(std::string_view value) {
    put(value);
    return *this;
  }
  XmlWriter& close(std::string_view name) {  // "</name>"
    char* at = room(name.size() + 3);
    *at++ = '<';
    *at++ = '/';
    at = copy(at, name);
    *at = '>';
    return *this;
  }
  // <name>text</name>
  XmlWriter& element(std::string_view name, std::string_view value) {
    return open(name).endAttrs().text(value).close(name);
  }

  std::string_view str() const { return {out_.get(), size_}; }
  std::string take() {
    std::string message(out_.get(), size_);
    size_ = 0;
    return message;
  }

 private:
  // `size` more characters at the end, to be filled by the caller.
  char* room(std::size_t size) {
    if (capacity_ - size_ < size) grow(size);
    char* at = out_.get() + size_;
    size_ += size;
    return at;
  }
  void grow(std::size_t size);
  static char* copy(char* at, std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());  // an empty view may have no data
    return at + text.size();
  }
  void put(std::string_view text) { copy(room(text.size()), text); }
  void put(char c) { *room(1) = c; }
  void startAttr(std::string_view name) {  // ` name="`
    char* at = room(name.size() + 3);
    *at++ = ' ';
    at = copy(at, name);
    *at++ = '=';
    *at = '"';
  }
  void escaped(std::string_view text, bool inAttribute);

  // The message so far, then room for more (not filled: no step writes
  // what it does not fill).
  std::unique_ptr<char[]> out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace xmlda
