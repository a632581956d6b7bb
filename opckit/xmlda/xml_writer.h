#pragma once
// Builds an XML message into one string: elements, escaped attributes and text.
// The small steps go to a buffer of the writer's own and from there, a few
// kilobytes at once, to the message, which is handed out without a copy.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace xmlda {

class XmlWriter {
 public:
  // `reserve`: room for the message made at once (the message grows past it).
  explicit XmlWriter(std::size_t reserve = 1024) { out_.reserve(reserve); }
  XmlWriter(const XmlWriter&) = delete;
  XmlWriter& operator=(const XmlWriter&) = delete;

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

  // The length of the message so far.
  std::size_t size() const { return out_.size() + staged_; }

  std::string_view str() {
    flush();
    return out_;
  }
  // The message; the writer starts afresh.
  std::string take() {
    flush();
    return std::exchange(out_, std::string());
  }

 private:
  static constexpr std::size_t kStage = 2048;

  // `size` more characters at the end, to be filled by the caller.
  char* room(std::size_t size) {
    if (kStage - staged_ < size) return largeRoom(size);
    char* at = stage_ + staged_;
    staged_ += size;
    return at;
  }
  char* largeRoom(std::size_t size);
  void flush() {
    out_.append(stage_, staged_);
    staged_ = 0;
  }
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

  std::string out_;  // the message, but for what is staged
  std::size_t staged_ = 0;
  char stage_[kStage];  // not filled: no step writes what it does not fill
};

}  // namespace xmlda
