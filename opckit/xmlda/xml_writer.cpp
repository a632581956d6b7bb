#include "opckit/xmlda/xml_writer.h"

namespace xmlda {

namespace {
// Characters that an attribute or a text cannot carry as they are.
constexpr bool needsEscape(unsigned char c) { return c < 0x20 || c == '<' || c == '>' || c == '&' || c == '"'; }
}  // namespace

void appendEscaped(std::string& out, std::string_view text, bool inAttribute) {
  // Most texts need no escaping: copy up to the first character that does.
  std::size_t plain = 0;
  while (plain < text.size() && !needsEscape(static_cast<unsigned char>(text[plain]))) ++plain;
  out.append(text.substr(0, plain));
  text.remove_prefix(plain);
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"':
        if (inAttribute) out += "&quot;";
        else out += c;
        break;
      case '\n':
        if (inAttribute) out += "&#10;";
        else out += c;
        break;
      case '\r': out += "&#13;"; break;
      case '\t':
        if (inAttribute) out += "&#9;";
        else out += c;
        break;
      default:
        // Control characters have no XML 1.0 form: they are left out.
        if (static_cast<unsigned char>(c) >= 0x20) out += c;
        break;
    }
  }
}

XmlWriter& XmlWriter::attr(std::string_view name, std::string_view value) {
  out_ += ' ';
  out_.append(name);
  out_ += "=\"";
  appendEscaped(out_, value, true);
  out_ += '"';
  return *this;
}

XmlWriter& XmlWriter::text(std::string_view value) {
  appendEscaped(out_, value, false);
  return *this;
}

XmlWriter& XmlWriter::element(std::string_view name, std::string_view value) {
  open(name).endAttrs().text(value).close(name);
  return *this;
}

}  // namespace xmlda
