#pragma once
// The configuration records, each built from the attribute list of one start
// element of the three configuration files: name, value, name, value, ...,
// ended by a null name. Attribute names compare without regard to case;
// unknown attributes are ignored; an attribute given twice is taken again.
// An empty value of a known attribute is traced as a warning and leaves the
// attribute's flag clear, so the record is invalid.
#include "opckit/core/cmnstring.h"
#include "opckit/core/list.h"
#include "opckit/core/object.h"

// One scale command of "typecfg.xml": a name and the command string it stands for.
class ScaleCommandConfig : public SOCmnObject {
 public:
  explicit ScaleCommandConfig(const char** attributes);
  const SOCmnString& getName() const { return name_; }
  const SOCmnString& getCommandString() const { return commandString_; }
  bool isValid() const { return hasName_ && hasCommandString_; }

 protected:
  ~ScaleCommandConfig() override = default;

 private:
  SOCmnString name_;
  SOCmnString commandString_;
  bool hasName_ = false;
  bool hasCommandString_ = false;
};

// One item of a device type: its identifier below the device, data type and scale command.
class ItemConfig : public SOCmnObject {
 public:
  explicit ItemConfig(const char** attributes);
  const SOCmnString& getId() const { return id_; }
  const SOCmnString& getDatatype() const { return datatype_; }
  const SOCmnString& getScaleCommand() const { return scaleCommand_; }
  bool isValid() const { return hasId_ && hasDatatype_; }

  // The command string of the scale command named by the item, or, when no
  // scale command has that name, the item's scale command text itself.
  SOCmnString commandString() const;
  // Appends the non-empty parts of the id between the '.' characters.
  void splitId(SOCmnStringList& parts) const;

 protected:
  ~ItemConfig() override = default;

 private:
  SOCmnString id_;
  SOCmnString datatype_;
  SOCmnString scaleCommand_;
  bool hasId_ = false;
  bool hasDatatype_ = false;
};

// One device type of "typecfg.xml": its name, its library and its items.
// The library must be a bare file name (it is loaded from the program's own
// folder); any other value is traced and leaves the type invalid.
class DeviceTypeConfig : public SOCmnObject {
 public:
  explicit DeviceTypeConfig(const char** attributes);
  const SOCmnString& getName() const { return name_; }
  const SOCmnString& getCommunicationLib() const { return communicationLib_; }
  const SOCmnList<ItemConfig>& getItems() const { return m_items; }
  bool isValid() const { return hasName_ && hasCommunicationLib_; }

  // Builds an item from the attributes and appends it under its id when it is valid.
  bool addItem(const char** attributes);

 protected:
  ~DeviceTypeConfig() override = default;

 private:
  SOCmnString name_;
  SOCmnString communicationLib_;
  SOCmnList<ItemConfig> m_items;
  bool hasName_ = false;
  bool hasCommunicationLib_ = false;
};

// One device of "devcfg.xml". Its device type is looked up when it is built,
// so the types must be read first.
class DeviceConfig : public SOCmnObject {
 public:
  explicit DeviceConfig(const char** attributes);
  const SOCmnString& getName() const { return name_; }
  const SOCmnPointer<DeviceTypeConfig>& getDeviceType() const { return deviceType_; }
  const SOCmnString& getPort() const { return port_; }
  const SOCmnString& getModus() const { return modus_; }
  const SOCmnString& getAnnotation() const { return annotation_; }
  const SOCmnString& getActivate() const { return activate_; }
  // Inactive only when `activate` is "false" in any case.
  bool isActive() const { return !activate_.equalsNoCase("false"); }
  bool isValid() const { return hasName_ && hasDeviceType_ && hasPort_ && hasModus_; }

 protected:
  ~DeviceConfig() override = default;

 private:
  SOCmnString name_;
  SOCmnPointer<DeviceTypeConfig> deviceType_;
  SOCmnString port_;
  SOCmnString modus_;
  SOCmnString annotation_;
  SOCmnString activate_;
  bool hasName_ = false;
  bool hasDeviceType_ = false;
  bool hasPort_ = false;
  bool hasModus_ = false;
};

// One error of "errcfg.xml": its code as decimal text and its texts by language.
class ErrorStringConfig : public SOCmnObject {
 public:
  explicit ErrorStringConfig(const char** attributes);
  const SOCmnString& getValue() const { return value_; }
  bool isValid() const { return hasValue_; }
  void addText(const SOCmnString& language, const SOCmnString& text) { texts_.add(text, language); }
  // `out` becomes the first text stored under exactly this language, or empty.
  void getText(const SOCmnString& language, SOCmnString& out) const { out = texts_.findKey(language); }

 protected:
  ~ErrorStringConfig() override = default;

 private:
  SOCmnString value_;
  SOCmnStringList texts_;
  bool hasValue_ = false;
};

// The error texts of "errcfg.xml" (its usedlanguage element and the errors after it).
class ErrorConfig : public SOCmnObject {
 public:
  explicit ErrorConfig(const char** attributes);
  const SOCmnString& getValue() const { return value_; }
  const SOCmnString& getCurrentError() const { return currentError_; }
  bool isValid() const { return hasValue_; }

  void addError(const char** attributes);
  void addErrorString(const char** attributes);
  // `out` becomes the text of the code in the used language, or the code text itself.
  void getErrorString(const SOCmnString& code, SOCmnString& out) const;

 protected:
  ~ErrorConfig() override = default;

 private:
  SOCmnString value_;
  SOCmnList<ErrorStringConfig> errors_;
  SOCmnString currentError_;
  bool hasValue_ = false;
};
