/*
 * Turns the SAX-style callbacks of one configuration file into TraceSettings and ConfigRepository
 * entries. Each start element is looked up by its lower-cased local name in a fixed table of
 * readers; unknown names are only traced. The reading depends on element order: items attach to
 * the last valid deviceType, and error and errorString go to the ErrorConfig set by the last valid
 * usedLanguage. The trace settings are applied at the end of "common". Refused trace-file names
 * are collected and warned about only after that point, or at the end of the file, so the warnings
 * can reach the new trace files.
 */
#include "server/xmlconfig_file.h"

#include <map>
#include <string>

#include "platform/files.h"
#include "server/config_files.h"
#include "server/config_repository.h"
#include "server/trace_groups.h"

namespace {

// Every configuration warning of this file uses this one source id, whichever reader raised it.
constexpr const char* kSourceId = "XmlconfigFile::handleStartElement";

// The lower-cased local name of a parser name ("URI|local" or "local").
std::string lowerLocalName(const char* name) { return SOCmnXML::localName(name).makeLower().str(); }

// The value of an attribute, its name compared without regard to case; the
// last one when it is given twice.
const char* attribute(const char** attributes, const char* name) {
  // The attribute array is a null-terminated list of name/value pairs, and a null array yields no
  // match.
  const char* found = nullptr;
  for (const char** a = attributes; a && a[0]; a += 2)
    if (SOCmnString(a[0]).equalsNoCase(name)) found = a[1];
  return found;
}

}  // namespace

XmlconfigFile::XmlconfigFile(const SOCmnString& path, TraceSettings& settings)
    : SOCmnXmlFile(path), settings_(settings) {}

void XmlconfigFile::handleStartElement(const char* name, const char** attributes) {
  // The base handler runs first, so getDepth in traceElement already counts this element.
  SOCmnXmlFile::handleStartElement(name, attributes);
  using Reader = void (XmlconfigFile::*)(const char**);
  // The table is built once and shared by every instance; its keys are lower case to match
  // lowerLocalName.
  static const std::map<std::string, Reader> readers = {
      {"trace", &XmlconfigFile::readTrace},
      {"tracefile", &XmlconfigFile::readTraceFile},
      {"devicetype", &XmlconfigFile::readDeviceType},
      {"item", &XmlconfigFile::readItem},
      {"scalecommand", &XmlconfigFile::readScaleCommand},
      {"device", &XmlconfigFile::readDevice},
      {"opcxmlconfig", &XmlconfigFile::readOpcXmlConfig},
      {"usedlanguage", &XmlconfigFile::readUsedLanguage},
      {"error", &XmlconfigFile::readError},
      {"errorstring", &XmlconfigFile::readErrorString},
  };
  auto reader = readers.find(lowerLocalName(name));
  if (reader != readers.end()) (this->*(reader->second))(attributes);
  traceElement(name);
}

void XmlconfigFile::handleEndElement(const char* name) {
  SOCmnXmlFile::handleEndElement(name);
  const bool common = lowerLocalName(name) == "common";
  // The settings are applied to the kit's trace only here, so trace elements outside "common"
  // change settings_ without taking effect at this point.
  if (common) applyTraceSettings(settings_);
  // After the trace files are set up, so the warnings reach them.
  if (common || getDepth() == 0) warnRefusedTraceFiles();
}

void XmlconfigFile::warnRefusedTraceFiles() {
  for (const std::string& name : m_refusedTraceFiles)
    CFG_WARNING(kSourceId, "Trace file '%s' is not a plain file name; it is not used", name.c_str());
  m_refusedTraceFiles.clear();
}

void XmlconfigFile::traceElement(const char* name) {
  if (!SOCmnTrace::instance().isTraced(SOCMNTRACE_L_INF, TG_CFG)) return;
  // A depth of 3 gives two tabs; depths 0 and 1 give none.
  std::string tabs(getDepth() > 0 ? getDepth() - 1 : 0, '\t');  // the elements open around this one
  SOCmnTrace::instance().trace(SOCMNTRACE_L_INF, TG_CFG, getObjTraceId().c_str(), "%s%s", tabs.c_str(), name);
}

void XmlconfigFile::readTrace(const char** attributes) {
  // An absent attribute leaves the mask as it was, whether a default or set by an earlier trace
  // element.
  if (const char* v = attribute(attributes, "traceError")) settings_.errorMask = readUnsigned32(v);
  if (const char* v = attribute(attributes, "traceWarning")) settings_.warningMask = readUnsigned32(v);
  if (const char* v = attribute(attributes, "traceInfo")) settings_.infoMask = readUnsigned32(v);
  if (const char* v = attribute(attributes, "traceDebug")) settings_.debugMask = readUnsigned32(v);
}

void XmlconfigFile::readTraceFile(const char** attributes) {
  readTraceFileName(attribute(attributes, "traceFile1"), settings_.traceFile1);
  readTraceFileName(attribute(attributes, "traceFile2"), settings_.traceFile2);
  if (const char* v = attribute(attributes, "traceFileMaxSize")) settings_.maxFileSize = readUnsigned32(v);
  if (const char* v = attribute(attributes, "traceFileEnable"))
    settings_.fileTraceOn = std::string(v) == "true" || std::string(v) == "1";
}

void XmlconfigFile::readTraceFileName(const char* name, SOCmnString& path) {
  // An absent attribute leaves the earlier path in place.
  if (!name) return;
  // The server may run privileged: its trace goes only into the configuration folder.
  if (!plat::is_plain_file_name(name)) {
    // The name is kept rather than warned about now, because the warning would go out before the
    // trace files are set up.
    m_refusedTraceFiles.emplace_back(name);
    return;
  }
  path = joinConfigPath(getConfigFolder(), name);
}

void XmlconfigFile::readDeviceType(const char** attributes) {
  SOCmnPointer<DeviceTypeConfig> type = SOCmnNew<DeviceTypeConfig>(attributes);
  if (!type->isValid()) {
    CFG_WARNING(kSourceId, "DeviceTypeConfig object invalid due to data missing");
    // Clearing the current type makes readItem skip the items that follow, so they are not
    // attached to an earlier valid type.
    m_currentDeviceType.clear();
    return;
  }
  ConfigRepository::instance().addDeviceType(type);
  m_currentDeviceType = type->getName();
}

void XmlconfigFile::readItem(const char** attributes) {
  if (m_currentDeviceType.isEmpty()) return;
  // A type name that the repository cannot find skips the item without a warning.
  SOCmnPointer<DeviceTypeConfig> type = ConfigRepository::instance().findDeviceType(m_currentDeviceType);
  if (type && !type->addItem(attributes))
    CFG_WARNING(kSourceId, "Item object not added to deviceType %s", type->getName().c_str());
}

void XmlconfigFile::readScaleCommand(const char** attributes) {
  SOCmnPointer<ScaleCommandConfig> command = SOCmnNew<ScaleCommandConfig>(attributes);
  if (command->isValid())
    ConfigRepository::instance().addScaleCommand(command);
  else
    CFG_WARNING(kSourceId, "ScaleCommandConfig object invalid due to data missing");
}

void XmlconfigFile::readDevice(const char** attributes) {
  SOCmnPointer<DeviceConfig> device = SOCmnNew<DeviceConfig>(attributes);
  if (device->isValid())
    ConfigRepository::instance().addDevice(device);
  else
    CFG_WARNING(kSourceId, "DeviceConfig object invalid due to data missing");
}

void XmlconfigFile::readOpcXmlConfig(const char** attributes) {
  ConfigRepository& repository = ConfigRepository::instance();
  // The defaults are restored first, so an opcXmlConfig element without attributes resets values
  // left by an earlier one.
  repository.setReceiverPath(ConfigRepository::kDefaultReceiverPath);
  repository.setIpPort(ConfigRepository::kDefaultIpPort);
  if (const char* v = attribute(attributes, "httpReceiver")) repository.setReceiverPath(v);
  if (const char* v = attribute(attributes, "ipPort")) repository.setIpPort(readPort(v));
}

void XmlconfigFile::readUsedLanguage(const char** attributes) {
  SOCmnPointer<ErrorConfig> errors = SOCmnNew<ErrorConfig>(attributes);
  if (errors->isValid())
    ConfigRepository::instance().setErrorConfig(errors);
  else
    CFG_WARNING(kSourceId, "ErrorConfig object invalid due to data missing");
}

void XmlconfigFile::readError(const char** attributes) {
  // Without a valid usedLanguage read before it, there is no ErrorConfig, and the element is
  // dropped silently.
  if (SOCmnPointer<ErrorConfig> errors = ConfigRepository::instance().getErrorConfig()) errors->addError(attributes);
}

void XmlconfigFile::readErrorString(const char** attributes) {
  if (SOCmnPointer<ErrorConfig> errors = ConfigRepository::instance().getErrorConfig())
    errors->addErrorString(attributes);
}
