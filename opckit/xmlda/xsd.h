#pragma once
// XML-DA forms of the kit's values: xsd:dateTime, typed values, qualities and
// result codes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "opckit/da/results.h"
#include "opckit/da/variant.h"

namespace xmlda {

inline constexpr std::string_view kXmlDaNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";
inline constexpr std::string_view kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

using TimePoint = std::chrono::system_clock::time_point;

// "2003-05-27T06:16:31.6718750Z" (UTC, seven fractional digits).
std::string formatDateTime(TimePoint t);
// The same into a buffer of the caller's (no allocation).
struct DateTimeText {
  char text[28];
  std::string_view view() const { return std::string_view(text, sizeof text); }
};
DateTimeText formatDateTimeText(TimePoint t);
// Parses an xsd:dateTime with an optional fraction and zone (none: UTC).
std::optional<TimePoint> parseDateTime(std::string_view text);

// The type of a value element (resolved xsi:type "URI|local"): VT_EMPTY when
// unknown or unsupported (arrays, QName).
VARTYPE vartypeFromXsiType(std::string_view resolvedType, bool* known);
// The xsd type name of a VARTYPE ("double", "int", ...), and with its
// prefix ("xsd:double").
std::string_view xsdTypeName(VARTYPE vt);
std::string_view xsdQualifiedTypeName(VARTYPE vt);
// Parses the text of a value element of the given type.
bool parseTypedValue(VARTYPE vt, std::string_view text, SOCmnVariant& out);
// The xsd text of a value (booleans "true"/"false", reals in "C" form).
std::string formatValue(const SOCmnVariant& value);
// The same, escaped, written as an XML text.
class XmlWriter;
void appendValue(XmlWriter& out, const SOCmnVariant& value);

// QualityField and LimitField texts of an OPC quality word.
std::string_view qualityFieldName(WORD quality);
std::string_view limitFieldName(WORD quality);

// The XML-DA result name of a kit result code ("E_UNKNOWNITEMNAME"), and the
// English text sent with it.
std::string_view resultName(HRESULT hr);
std::string_view resultText(std::string_view name);

}  // namespace xmlda
