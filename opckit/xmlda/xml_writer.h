#pragma once
// Builds an XML message: elements, escaped attributes and text. The small
// steps go to a buffer of the writer's own and from there, a few kilobytes
// at once, to the message. The message is kept in pieces: a piece that is
// full is never copied or grown, so a large message takes its own size and
// no more (no room made ahead that it may not fill, no copy as it grows),
// and it is handed out as it is.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmlda {

class XmlWriter {
 public:
  // `reserve`: room made at once for the message's first piece (the
  // message goes on in pieces of kPiece).
  explicit XmlWriter(std::size_t reserve = 1024) { out_.reserve(reserve); }

  // The size of the pieces that follow the first. A reply larger than one
  // goes out while it is written, so it holds about two of them at a time.
  static constexpr std::size_t kPiece = 64 * 1024;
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
  std::size_t size() const { return full_ + out_.size() + staged_; }

  std::string_view str() {
    join();
    return out_;
  }
  // The message in one string; the writer starts afresh.
  std::string take() {
    join();
    return std::exchange(out_, std::string());
  }
  // The message in its pieces, in order; the writer starts afresh.
  std::vector<std::string> takePieces();
  // From here on the writer only counts: what it is given is measured and
  // let go, as if `before` characters had come first (a dry run that
  // tells how long a message would be without holding it).
  void countOnly(std::size_t before) {
    counting_ = true;
    full_ = before;
  }
  // Whether the message has grown past its first piece.
  bool hasFullPiece() const { return !pieces_.empty(); }
  // The full pieces written so far, in order, for a message sent while it
  // is written: the writer goes on after them, and size() still counts them.
  std::vector<std::string> takeFullPieces() { return std::exchange(pieces_, {}); }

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
    if (out_.capacity() - out_.size() < staged_) nextPiece(staged_);
    out_.append(stage_, staged_);
    staged_ = 0;
  }
  // Ends the piece being written (when it holds anything); the next one
  // has room for at least `size`.
  void nextPiece(std::size_t size);
  // The pieces made one again (what a caller of str() or take() wants).
  void join();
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

  std::vector<std::string> pieces_;  // the message's full pieces
  std::size_t full_ = 0;  // their length
  std::string out_;  // the piece being written, but for what is staged
  std::size_t staged_ = 0;
  bool counting_ = false;  // full pieces are counted, not kept
  char stage_[kStage];  // not filled: no step writes what it does not fill
};

}  // namespace xmlda
