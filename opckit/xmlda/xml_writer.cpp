#include "opckit/xmlda/xml_writer.h"

#include <algorithm>
#include <string>

#include "platform/utf8.h"

namespace xmlda {

namespace {
// Characters that an attribute or a text cannot carry as they are.
constexpr bool needsEscape(unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"'; }

// The length of the start of `text` that is written as it is: up to the
// first character to escape, and with `asciiOnly` also up to the first byte
// above 127 (whose sequence is still to be checked).
std::size_t plainRun(std::string_view text, bool asciiOnly) {
  std::size_t run = 0;
  while (run < text.size()) {
    auto c = static_cast<unsigned char>(text[run]);
    if (needsEscape(c) || (asciiOnly && c > 127)) break;
    ++run;
  }
  return run;
}
}  // namespace

char* XmlWriter::largeRoom(std::size_t size) {
  flush();
  if (size <= kStage) return room(size);
  // Larger than the stage: made in the message itself.
  if (out_.capacity() - out_.size() < size) nextPiece(size);
  out_.append(size, '\0');
  return out_.data() + out_.size() - size;
}

void XmlWriter::nextPiece(std::size_t size) {
  if (counting_) {
    full_ += out_.size();
    out_.clear();
    out_.reserve(size);
    return;
  }
  if (!out_.empty()) {
    full_ += out_.size();
    pieces_.push_back(std::move(out_));
  }
  out_ = std::string();
  out_.reserve(std::max(kPiece, size));
}

void XmlWriter::join() {
  flush();
  if (pieces_.empty()) return;
  std::string whole;
  whole.reserve(size());
  for (const std::string& piece : pieces_) whole += piece;
  whole += out_;
  out_ = std::move(whole);
  pieces_.clear();
  full_ = 0;
}

std::vector<std::string> XmlWriter::takePieces() {
  flush();
  if (!out_.empty()) pieces_.push_back(std::move(out_));
  out_ = std::string();
  full_ = 0;
  return std::exchange(pieces_, {});
}

void XmlWriter::escaped(std::string_view text, bool inAttribute) {
  // Most texts are ASCII that needs no escaping: copied as they are.
  std::size_t plain = plainRun(text, true);
  put(text.substr(0, plain));
  text.remove_prefix(plain);
  if (text.empty()) return;
  // The message says UTF-8: a text that is not well-formed UTF-8 (8-bit
  // text from a device, say) has its stray bytes replaced by U+FFFD.
  std::string repaired;
  if (plat::utf8_valid_prefix(text) < text.size()) text = repaired = plat::utf8_repaired(text);
  plain = plainRun(text, false);
  put(text.substr(0, plain));
  text.remove_prefix(plain);
  for (char c : text) {
    switch (c) {
      case '<': put("&lt;"); break;
      case '>': put("&gt;"); break;
      case '&': put("&amp;"); break;
      case '"':
        if (inAttribute) put("&quot;");
        else put(c);
        break;
      case '\n':
        if (inAttribute) put("&#10;");
        else put(c);
        break;
      case '\r': put("&#13;"); break;
      case '\t':
        if (inAttribute) put("&#9;");
        else put(c);
        break;
      default:
        // Control characters have no XML 1.0 form: they are left out.
        if (static_cast<unsigned char>(c) >= 0x20) put(c);
        break;
    }
  }
}

}  // namespace xmlda
