#pragma once
// XmlconfigFile: reads one of the three configuration files into the
// repository and the trace settings. Every element of every file goes through
// the same handler, matched by its local name without regard to case.
#include <string>
#include <vector>

#include "opckit/core/cmnstring.h"
#include "opckit/core/xml.h"
#include "server/trace_settings.h"

class XmlconfigFile : public SOCmnXmlFile {
 public:
  // `path`: the full path of the file; `settings`: the application's trace
  // settings, which the trace elements change and the end of `common` applies.
  XmlconfigFile(const SOCmnString& path, TraceSettings& settings);

  const SOCmnString& getCurrentDeviceType() const { return m_currentDeviceType; }

 protected:
  ~XmlconfigFile() override = default;
  void handleStartElement(const char* name, const char** attributes) override;
  void handleEndElement(const char* name) override;

 private:
  void readTrace(const char** attributes);
  void readTraceFile(const char** attributes);
  // A trace file's path: a plain file name in the configuration folder;
  // anything else leaves `path` as it was and is warned once the trace files
  // are set up (at the end of "common", or of the file).
  void readTraceFileName(const char* name, SOCmnString& path);
  void warnRefusedTraceFiles();
  void readDeviceType(const char** attributes);
  void readItem(const char** attributes);
  void readScaleCommand(const char** attributes);
  void readDevice(const char** attributes);
  void readOpcXmlConfig(const char** attributes);
  void readUsedLanguage(const char** attributes);
  void readError(const char** attributes);
  void readErrorString(const char** attributes);
  void traceElement(const char* name);

  TraceSettings& settings_;
  SOCmnString m_currentDeviceType;
  std::vector<std::string> m_refusedTraceFiles;
};
