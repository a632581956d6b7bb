/*
 * Builds the configuration records from the attribute lists of start elements. Each constructor
 * gives readAttributes a table that pairs attribute names with a setter and an optional
 * empty-value warning. The setters are store closures or lambdas of the record's own. Device types
 * and scale commands are looked up in the ConfigRepository singleton. ErrorConfig needs its calls
 * in order: addError makes an error current, and later addErrorString calls attach texts to that
 * error.
 */
#include "server/config_records.h"

#include <functional>
#include <initializer_list>

#include "platform/files.h"
#include "server/config_repository.h"
#include "server/trace_groups.h"

namespace {

// One known attribute of a record: its name, what to do with a value, and
// the warning for an empty value (none when an empty value is taken silently).
struct Attribute {
  const char* name;
  std::function<void(const SOCmnString&)> take;
  const char* emptyWarning;
};

// Walks the attribute list once; each known attribute with a non-empty value
// is handed to its `take`, an empty one is traced.
void readAttributes(const char** attributes, const char* sourceId, std::initializer_list<Attribute> known) {
  // The list is read in name/value pairs. A null list, or a null name, ends the walk.
  for (const char** a = attributes; a && a[0]; a += 2) {
    for (const Attribute& k : known) {
      if (!SOCmnString(a[0]).equalsNoCase(k.name)) continue;
      SOCmnString value(a[1]);
      // take runs even for an empty value. With store, this means a repeated attribute with an
      // empty value clears the flag an earlier value had set.
      if (value.isEmpty() && k.emptyWarning) CFG_WARNING(sourceId, "%s", k.emptyWarning);
      k.take(value);
    }
  }
}

// Stores a value and sets its flag when the value is not empty.
std::function<void(const SOCmnString&)> store(SOCmnString& field, bool& flag) {
  // The closure holds references to the record's members, so it is used only while the constructor
  // runs.
  return [&field, &flag](const SOCmnString& value) {
    field = value;
    flag = !value.isEmpty();
  };
}

// This form has no flag and serves optional attributes, whose emptiness leaves the record valid.
std::function<void(const SOCmnString&)> store(SOCmnString& field) {
  return [&field](const SOCmnString& value) { field = value; };
}

}  // namespace

ScaleCommandConfig::ScaleCommandConfig(const char** attributes) {
  readAttributes(attributes, "ScaleCommandConfig::cstr",
                 {{"name", store(name_, hasName_), "Empty Name for scale command"},
                  {"commandstring", store(commandString_, hasCommandString_),
                   "Empty CommandString for scale command"}});
}

ItemConfig::ItemConfig(const char** attributes) {
  readAttributes(attributes, "ItemConfig::cstr",
                 {{"id", store(id_, hasId_), "Empty Id for item"},
                  {"datatype", store(datatype_, hasDatatype_), "Empty data type for item"},
                  {"scalecommand", store(scaleCommand_), nullptr}});
}

SOCmnString ItemConfig::commandString() const {
  SOCmnPointer<ScaleCommandConfig> command = ConfigRepository::instance().findScaleCommand(scaleCommand_);
  // The repository is searched on every call. So a scale command added after the item was built is
  // still found.
  return command ? command->getCommandString() : scaleCommand_;
}

void ItemConfig::splitId(SOCmnStringList& parts) const {
  std::size_t start = 0;
  const std::string& id = id_.str();
  // The loop runs while start is at most the size, so the text after the last dot is read too.
  // Example: "a..b." yields "a" and "b". An empty id yields nothing.
  while (start <= id.size()) {
    std::size_t dot = id.find('.', start);
    if (dot == std::string::npos) dot = id.size();
    if (dot > start) parts.add(SOCmnString(id.substr(start, dot - start)));
    start = dot + 1;
  }
}

DeviceTypeConfig::DeviceTypeConfig(const char** attributes) {
  auto takeLibrary = [this](const SOCmnString& value) {
    communicationLib_ = value;
    // The flag follows the plain-name check, not emptiness. An empty value gets only the warning
    // from readAttributes, not this one.
    hasCommunicationLib_ = plat::is_plain_file_name(value.str());
    if (!value.isEmpty() && !hasCommunicationLib_)
      CFG_WARNING("DeviceTypeConfig::cstr", "CommunicationLib '%s' is not a plain file name", value.c_str());
  };
  readAttributes(attributes, "DeviceTypeConfig::cstr",
                 {{"name", store(name_, hasName_), "Empty Name for DeviceType"},
                  {"communicationlib", takeLibrary, "Empty CommunicationLib for DeviceType"}});
}

bool DeviceTypeConfig::addItem(const char** attributes) {
  SOCmnPointer<ItemConfig> item = SOCmnNew<ItemConfig>(attributes);
  // An invalid item is dropped without a trace, and the caller learns of it only through the false
  // result.
  if (!item->isValid()) return false;
  m_items.add(item, item->getId());
  return true;
}

DeviceConfig::DeviceConfig(const char** attributes) {
  auto takeType = [this](const SOCmnString& value) {
    // Both are reset first, so a repeated devicetype whose lookup fails does not keep an earlier
    // type.
    deviceType_ = nullptr;
    hasDeviceType_ = false;
    if (value.isEmpty()) return;
    // The type must already be in the repository, which is why the type file is read before the
    // device file.
    deviceType_ = ConfigRepository::instance().findDeviceType(value);
    hasDeviceType_ = deviceType_.isNotNull();
    if (!hasDeviceType_) CFG_WARNING("DeviceConfig::cstr", "No data type '%s' found", value.c_str());
  };
  readAttributes(attributes, "DeviceConfig::cstr",
                 {{"name", store(name_, hasName_), "Empty Name for Device"},
                  {"devicetype", takeType, "Empty DataType for Device"},
                  {"port", store(port_, hasPort_), "Empty Port for Device"},
                  {"modus", store(modus_, hasModus_), "Empty Modus for Device"},
                  {"annotation", store(annotation_), "Empty Annotation for Device"},
                  {"activate", store(activate_), "Empty Active flag for Device"}});
}

ErrorStringConfig::ErrorStringConfig(const char** attributes) {
  readAttributes(attributes, "ErrorStringConfig::cstr", {{"value", store(value_, hasValue_), nullptr}});
}

ErrorConfig::ErrorConfig(const char** attributes) {
  readAttributes(attributes, "ErrorConfig::cstr",
                 {{"value", store(value_, hasValue_), "Empty Language for ErrorConfiguration"}});
}

void ErrorConfig::addError(const char** attributes) {
  SOCmnPointer<ErrorStringConfig> error = SOCmnNew<ErrorStringConfig>(attributes);
  if (!error->isValid()) {
    CFG_WARNING("ErrorConfig::addError", "ErrorStringConfig object invalid due to data missing");
    return;
  }
  // This becomes the target of the addErrorString calls that follow.
  currentError_ = error->getValue();
  errors_.add(error, error->getValue());
}

void ErrorConfig::addErrorString(const char** attributes) {
  SOCmnString text;
  SOCmnString language;
  bool hasText = false;
  bool hasLanguage = false;
  readAttributes(attributes, "ErrorConfig::addErrorString",
                 {{"value", store(text, hasText), nullptr}, {"lngid", store(language, hasLanguage), nullptr}});
  if (!hasText || !hasLanguage) {
    CFG_WARNING("ErrorConfig::addErrorString", "Not valid errorString");
    return;
  }
  // When no error with the current code exists, for example before any addError, the text is
  // dropped.
  if (SOCmnPointer<ErrorStringConfig> error = errors_.findKey(currentError_)) error->addText(language, text);
}

void ErrorConfig::getErrorString(const SOCmnString& code, SOCmnString& out) const {
  SOCmnPointer<ErrorStringConfig> error = errors_.findKey(code);
  out.clear();
  // The error's texts are looked up under the used language from the usedlanguage element.
  if (error) error->getText(value_, out);
  // With no text in that language, the code itself stands in as the message.
  if (out.isEmpty()) out = code;
}
