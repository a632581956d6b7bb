#include "opckit/xmlda/xml_writer.h"

#include <string>

#include "platform/utf8.h"

namespace xmlda {

namespace {
// Characters that an attribute or a text cannot carry as they are.
constexpr bool needsEscape(unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"'; }
}  // namespace

char* XmlWriter::largeRoom(std::size_t size) {
  flush();
  if (size <= kStage) return room(size);
  out_.append(size, '\0');  // larger than the stage: made in the message itself
  return out_.data() + out_.size() - size;
}

void XmlWriter::escaped(std::string_view text, bool inAttribute) {
  // The message says UTF-8: a text that is not well-formed UTF-8 (8-bit
  // text from a device, say) has its stray bytes replaced by U+FFFD.
  std::string repaired;
  if (plat::utf8_valid_prefix(text) < text.size()) text = repaired = plat::utf8_repaired(text);
  // Most texts need no escaping: copy up to the first character that does.
  std::size_t plain = 0;
  while (plain < text.size() && !needsEscape(static_cast<unsigned char>(text[plain]))) ++plain;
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
