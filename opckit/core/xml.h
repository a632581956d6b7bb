#pragma once
// SOCmnXML: the kit's parser wrapper on expat, with namespace processing: a
// name in a namespace reaches the handlers as "URI|local", a name without one
// as it stands. SOCmnXmlFile: an XML file loaded whole into memory and parsed.
//
// Attributes reach handleStartElement as expat gives them: name, value,
// name, value, ..., ended by a null name.
#include <cstddef>
#include <memory>

#include "opckit/core/cmnstring.h"
#include "opckit/core/object.h"

class SOCmnXML {
 public:
  // Separator between namespace URI and local name in the names the handlers see.
  static constexpr char kNamespaceSeparator = '|';

  SOCmnXML();
  SOCmnXML(const SOCmnXML&) = delete;
  SOCmnXML& operator=(const SOCmnXML&) = delete;
  virtual ~SOCmnXML();

  // Parses one whole document; the handlers run during the call. Returns
  // false on a syntax error (or when a handler stopped the parse).
  bool parseDocument(const char* data, std::size_t size);
  // Why the last parse failed ("" after a success), with line and column.
  const SOCmnString& getErrorText() const { return errorText_; }
  unsigned long getErrorLine() const { return errorLine_; }
  unsigned long getErrorColumn() const { return errorColumn_; }
  // Elements open at this point of the parse.
  unsigned getDepth() const { return depth_; }

  // The local part of a parser name (after the last '|').
  static SOCmnString localName(const char* name);
  // The value of an attribute, or null; names compared exactly or, with
  // `ignoreCase`, without regard to ASCII case.
  static const char* findAttribute(const char** attributes, const char* name, bool ignoreCase = false);

 protected:
  // The kit's own handlers keep the element depth; overrides call them first.
  virtual void handleStartElement(const char* name, const char** attributes);
  virtual void handleEndElement(const char* name);
  // Every other parser event is ignored unless a derived class overrides it.
  virtual void handleCharacterData(const char* /*text*/, int /*length*/) {}
  virtual void handleComment(const char* /*text*/) {}
  virtual void handleProcessingInstruction(const char* /*target*/, const char* /*data*/) {}
  virtual void handleStartNamespaceDecl(const char* /*prefix*/, const char* /*uri*/) {}
  virtual void handleEndNamespaceDecl(const char* /*prefix*/) {}
  // Ends the running parse with an error text of the caller's.
  void stopParser(const SOCmnString& why);

 private:
  struct Callbacks;
  void* parser_ = nullptr;  // the expat parser while a parse runs
  unsigned depth_ = 0;
  SOCmnString errorText_;
  SOCmnString stopReason_;
  unsigned long errorLine_ = 0;
  unsigned long errorColumn_ = 0;
};

class SOCmnXmlFile : public SOCmnObject, public SOCmnXML {
 public:
  explicit SOCmnXmlFile(const SOCmnString& path);

  // Reads the whole file into memory; false (traced) when it cannot be read.
  bool load();
  // Parses what load() read; false (traced with line and column) on a syntax error.
  bool parse();
  const SOCmnString& getPath() const { return path_; }
  SOCmnString getObjTraceId() const override;

 protected:
  ~SOCmnXmlFile() override = default;

 private:
  SOCmnString path_;
  std::string content_;
  bool loaded_ = false;
};
