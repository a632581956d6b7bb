/*
 * Supplies the server's half of the kit's trace: group names for the four user groups, an escaper
 * for balance traffic in trace lines, and the saving of the current trace options back into
 * "config.xml". saveTraceOptions reads the file whole, hands its text to rewriteTraceElement
 * together with the kit's trace, and writes the result back only when the text changed.
 */
#include "server/trace_handler.h"

#include <cerrno>
#include <optional>
#include <string>

#include "platform/files.h"
#include "server/trace_groups.h"

namespace {

// Resolved against the working folder, since the name carries no directory.
constexpr const char* kConfigFile = "config.xml";
constexpr std::uint32_t kErrorFileNotFound = 2;

// The text with the five characters that XML gives a meaning escaped.
SOCmnString escapeXml(const SOCmnString& text) {
  SOCmnString out;
  for (char c : text.str()) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// errno is cleared before each file call, so a nonzero value here comes from that call; a failure
// that sets none is reported as EIO.
HRESULT lastSystemError() { return HRESULT_FROM_WIN32(errno != 0 ? static_cast<std::uint32_t>(errno) : EIO); }

}  // namespace

SOCmnString escapedForTrace(const SOCmnString& text) {
  SOCmnString out;
  for (char c : text.view()) {
    // The unsigned byte keeps bytes of 0x80 and above, which are negative as char, out of the \xHH
    // branch, so they pass through unchanged; ESC becomes "\x1B".
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (byte < 0x20 || byte == 0x7F) out += SOCmnString::formatted("\\x%02X", byte);
    else out += c;
  }
  return out;
}

void CTraceHandler::getUserGroupName(std::uint32_t group, SOCmnString& name) {
  switch (group) {
    case TG_SND: name = "SND"; break;
    case TG_RCV: name = "RCV"; break;
    case TG_CFG: name = "CFG"; break;
    case TG_MSC: name = "MSC"; break;
    // Any other group leaves `name` as the caller set it.
    default: break;
  }
}

SOCmnString CTraceHandler::rewriteTraceElement(const SOCmnString& text, const SOCmnTrace& trace) {
  const std::string& old = text.str();
  const std::string traceName = ":trace";
  const std::string fileName = ":tracefile";

  // The first ":trace" is taken as the trace element, so a ":tracefile" placed before it would be
  // matched here instead.
  std::size_t tracePos = old.find(traceName);
  if (tracePos == std::string::npos) return text;
  std::size_t traceEnd = tracePos + traceName.size();
  std::size_t traceOpen = old.rfind('<', tracePos);
  if (traceOpen == std::string::npos) return text;
  // The close tag reuses the opening name with its prefix, e.g. "<c:trace" gives "</c:trace>".
  std::string closeTag = "</" + old.substr(traceOpen + 1, traceEnd - traceOpen - 1) + ">";

  std::size_t filePos = old.find(fileName, traceEnd);
  if (filePos == std::string::npos) return text;
  std::size_t fileEnd = filePos + fileName.size();
  std::size_t fileOpen = old.rfind('<', filePos);
  // The tracefile tag must open after the trace tag; otherwise the text is returned as it was.
  if (fileOpen == std::string::npos || fileOpen < traceOpen) return text;
  std::size_t closePos = old.find(closeTag, fileEnd);
  if (closePos == std::string::npos) return text;

  SOCmnString traceAttributes = SOCmnString::formatted(
      " %s='0x%x' %s='0x%x' %s='0x%x' %s='0x%x'>\r\n", "traceError", trace.getTraceLevel(SOCMNTRACE_L_ERR),
      "traceWarning", trace.getTraceLevel(SOCMNTRACE_L_WRN), "traceInfo", trace.getTraceLevel(SOCMNTRACE_L_INF),
      "traceDebug", trace.getTraceLevel(SOCMNTRACE_L_DEB));
  SOCmnString fileAttributes = SOCmnString::formatted(
      " %s='%s' %s='%s' %s='%s' %s='%u'/>\r\n", "traceFileEnable", trace.isTraceToFileEnabled() ? "true" : "false",
      "traceFile1", escapeXml(trace.getTraceFile1()).c_str(), "traceFile2", escapeXml(trace.getTraceFile2()).c_str(),
      "traceFileMaxSize", trace.getTraceFileMaxSize());

  // Everything from the end of the element name up to the close tag is replaced. For example,
  // "<c:trace traceError='1'><c:tracefile .../></c:trace>" becomes "<c:trace" with the four level
  // attributes and ">\r\n", then "<c:tracefile" with its four attributes and "/>\r\n", then
  // "</c:trace>" and the rest of the file.
  std::string out = old.substr(0, traceEnd);
  out += traceAttributes.str();
  out += old.substr(fileOpen, fileEnd - fileOpen);
  out += fileAttributes.str();
  out += closeTag;
  out += old.substr(closePos + closeTag.size());
  return SOCmnString(std::move(out));
}

HRESULT CTraceHandler::saveTraceOptions() {
  // A missing file gives the Win32 file-not-found code before any read is tried.
  if (!plat::file_exists(kConfigFile)) return HRESULT_FROM_WIN32(kErrorFileNotFound);
  errno = 0;
  std::optional<std::string> text = plat::read_file(kConfigFile);
  if (!text) return lastSystemError();
  SOCmnString original(std::move(*text));
  SOCmnString updated = rewriteTraceElement(original, SOCmnTrace::instance());
  // Comparing whole texts also catches a trace element that lacks its tracefile child or close
  // tag, since rewriteTraceElement then returns the text unchanged.
  if (updated == original) return S_OK;  // no trace element: the file stays as it is
  errno = 0;
  if (!plat::write_file_atomic(kConfigFile, updated.str())) return lastSystemError();
  return S_OK;
}
