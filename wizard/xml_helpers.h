#pragma once
// Small helpers on the toolkit's XML tree. Element and attribute names are
// compared as whole qualified names ("cmn:trace" is one name) without regard
// to case, so a file spelled Configuration or CMN:TRACE reads like any other.
#include <wx/string.h>
#include <wx/xml/xml.h>

// The first child element of `parent` named `name`, or null.
wxXmlNode* FindChildElement(const wxXmlNode* parent, const wxString& name);
// The first attribute of `element` named `name`, or null.
wxXmlAttribute* FindAttribute(const wxXmlNode* element, const wxString& name);
// Appends a new attribute at the end of the element's list; null without an element.
wxXmlAttribute* AddAttribute(wxXmlNode* element, const wxString& name, const wxString& value);
// Sets the value of the attribute `FindAttribute` finds; without one, appends
// it when `create` is set. Returns the attribute, or null.
wxXmlAttribute* SetAttribute(wxXmlNode* element, const wxString& name, const wxString& value, bool create);
// The value of the named attribute, or an empty text when it is missing.
wxString GetAttributeValue(const wxXmlNode* element, const wxString& name);
// True for an element node named `name`.
bool IsElementNamed(const wxXmlNode* node, const wxString& name);

// Reads the file into `doc`; false after the logged error "Unable to load",
// which names the line and column where the parser stopped.
bool LoadXmlFile(wxXmlDocument& doc, const wxString& path);
// The root element when it is named "configuration"; else null after the
// logged error "Wrong root node".
wxXmlNode* GetConfigurationRoot(const wxXmlDocument& doc, const wxString& path);
