/*
 * Wraps expat so that a derived class sees parser events through virtual handlers, and loads an
 * XML file whole before parsing it. parseDocument creates a namespace-aware expat parser for each
 * call and registers the Callbacks functions with this object as user data. It then feeds the
 * buffer in chunks and records the line, column and text of a failure. stopParser acts only while
 * parser_ is set, that is, from inside a handler during parseDocument. SOCmnXmlFile runs load()
 * and then parse(), and parse() refuses while the last load has failed.
 */
#include "opckit/core/xml.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "opckit/core/trace.h"
#include "platform/files.h"

// The expat callbacks: each hands the event to the parser wrapper's virtual handler.
struct SOCmnXML::Callbacks {
  // The user data set in parseDocument is the SOCmnXML object itself, so each callback casts it
  // back and calls the matching virtual handler.
  static SOCmnXML* self(void* data) { return static_cast<SOCmnXML*>(data); }
  static void start(void* d, const XML_Char* name, const XML_Char** atts) { self(d)->handleStartElement(name, atts); }
  static void end(void* d, const XML_Char* name) { self(d)->handleEndElement(name); }
  static void chars(void* d, const XML_Char* s, int len) { self(d)->handleCharacterData(s, len); }
  static void comment(void* d, const XML_Char* s) { self(d)->handleComment(s); }
  static void pi(void* d, const XML_Char* target, const XML_Char* data) {
    self(d)->handleProcessingInstruction(target, data);
  }
  static void nsStart(void* d, const XML_Char* prefix, const XML_Char* uri) {
    self(d)->handleStartNamespaceDecl(prefix, uri);
  }
  static void nsEnd(void* d, const XML_Char* prefix) { self(d)->handleEndNamespaceDecl(prefix); }
};

SOCmnXML::SOCmnXML() = default;
SOCmnXML::~SOCmnXML() = default;

bool SOCmnXML::parseDocument(const char* data, std::size_t size) {
  XML_Parser parser = XML_ParserCreateNS(nullptr, kNamespaceSeparator);
  if (!parser) SOCmnThrowOutOfMemory();
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, Callbacks::start, Callbacks::end);
  XML_SetCharacterDataHandler(parser, Callbacks::chars);
  XML_SetCommentHandler(parser, Callbacks::comment);
  XML_SetProcessingInstructionHandler(parser, Callbacks::pi);
  XML_SetNamespaceDeclHandler(parser, Callbacks::nsStart, Callbacks::nsEnd);
  parser_ = parser;
  // The depth, error fields and stop reason are reset for each call, so one object can parse
  // several documents one after another.
  depth_ = 0;
  errorText_.clear();
  stopReason_.clear();
  errorLine_ = errorColumn_ = 0;

  bool ok = true;
  // Input larger than the int range is fed in pieces of 1 MiB. For example, 2.5 MiB goes as 1, 1
  // and 0.5 MiB, and only the last piece is flagged as final. An empty buffer still makes one
  // final call of length 0.
  const std::size_t chunk = 1 << 20;  // expat takes an int length
  std::size_t done = 0;
  do {
    std::size_t n = std::min(chunk, size - done);
    bool last = done + n == size;
    if (XML_Parse(parser, data + done, static_cast<int>(n), last) != XML_STATUS_OK) {
      ok = false;
      break;
    }
    done += n;
  } while (done < size);
  if (!ok) {
    errorLine_ = XML_GetCurrentLineNumber(parser);
    errorColumn_ = XML_GetCurrentColumnNumber(parser);
    // A stop from stopParser also makes XML_Parse fail, and the caller's reason then replaces
    // expat's error text.
    errorText_ = stopReason_.isEmpty() ? SOCmnString(XML_ErrorString(XML_GetErrorCode(parser))) : stopReason_;
  }
  // Cleared before the free, so a stopParser call after the parse does nothing.
  parser_ = nullptr;
  XML_ParserFree(parser);
  return ok;
}

void SOCmnXML::stopParser(const SOCmnString& why) {
  if (!parser_) return;
  stopReason_ = why;
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void SOCmnXML::handleStartElement(const char*, const char**) { ++depth_; }

void SOCmnXML::handleEndElement(const char*) {
  if (depth_ > 0) --depth_;
}

SOCmnString SOCmnXML::localName(const char* name) {
  // strrchr finds the last separator: "urn:a|Item" gives "Item", and a name without a namespace
  // comes back whole.
  const char* bar = std::strrchr(name, kNamespaceSeparator);
  return bar ? SOCmnString(bar + 1) : SOCmnString(name);
}

const char* SOCmnXML::findAttribute(const char** attributes, const char* name, bool ignoreCase) {
  // A null list yields null, and the first matching name wins.
  for (const char** a = attributes; a && a[0]; a += 2) {
    bool same = ignoreCase ? SOCmnString(a[0]).equalsNoCase(name) : std::strcmp(a[0], name) == 0;
    if (same) return a[1];
  }
  return nullptr;
}

SOCmnXmlFile::SOCmnXmlFile(const SOCmnString& path) : path_(path) {}

bool SOCmnXmlFile::load() {
  std::optional<std::string> text = plat::is_directory(path_.str()) ? std::nullopt : plat::read_file(path_.str());
  loaded_ = text.has_value();
  if (!loaded_) {
    SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, getObjTraceId().c_str(),
                                 "Can't load XML file %s", path_.c_str());
    content_.clear();
    return false;
  }
  content_ = std::move(*text);
  return true;
}

bool SOCmnXmlFile::parse() {
  if (!loaded_) return false;
  if (parseDocument(content_.data(), content_.size())) return true;
  SOCmnTrace::instance().trace(SOCMNTRACE_L_ERR, SOCMNTRACE_G_ALL, getObjTraceId().c_str(),
                               "XML error in %s at line %lu, column %lu: %s", path_.c_str(), getErrorLine(),
                               getErrorColumn(), getErrorText().c_str());
  return false;
}

SOCmnString SOCmnXmlFile::getObjTraceId() const {
  return SOCmnString::formatted("[XML|%s]", plat::base_name(path_.str()).c_str());
}
