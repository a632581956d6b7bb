/*
 * Finds, reads and sets elements and attributes on the toolkit's XML tree, and loads configuration
 * files with a single logged error. Every lookup accepts a null node and then returns null or an
 * empty text. When the toolkit fails to load a file, SyntaxErrorPlace parses the file again with
 * expat only to name where parsing stopped.
 */
#include "wizard/xml_helpers.h"

#include <wx/intl.h>
#include <wx/log.h>

#include <expat.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/files.h"

namespace {

// Where the XML parser stops in the file `path`: line and column (from 1)
// and why; empty when the file cannot be read or parses.
wxString SyntaxErrorPlace(const wxString& path) {
  const std::optional<std::string> data = plat::read_file(std::string(path.fn_str()));
  // expat takes the length as an int, so larger files get no place.
  if (!data || data->size() > INT_MAX) return wxString();
  XML_Parser parser = XML_ParserCreate(nullptr);
  wxString place;
  // The whole file goes in as the final chunk, so a document cut short also reports an error.
  if (parser && XML_Parse(parser, data->data(), static_cast<int>(data->size()), XML_TRUE) == XML_STATUS_ERROR) {
    place = wxString::Format(_("XML error at line %lu, column %lu: %s"),
                             static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                             static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)) + 1,
                             XML_ErrorString(XML_GetErrorCode(parser)));
  }
  if (parser) XML_ParserFree(parser);
  return place;
}

}  // namespace

bool IsElementNamed(const wxXmlNode* node, const wxString& name) {
  return node && node->GetType() == wxXML_ELEMENT_NODE && node->GetName().IsSameAs(name, false);
}

wxXmlNode* FindChildElement(const wxXmlNode* parent, const wxString& name) {
  if (!parent) return nullptr;
  for (wxXmlNode* child = parent->GetChildren(); child; child = child->GetNext()) {
    if (IsElementNamed(child, name)) return child;
  }
  return nullptr;
}

wxXmlAttribute* FindAttribute(const wxXmlNode* element, const wxString& name) {
  if (!element) return nullptr;
  for (wxXmlAttribute* attribute = element->GetAttributes(); attribute; attribute = attribute->GetNext()) {
    if (attribute->GetName().IsSameAs(name, false)) return attribute;
  }
  return nullptr;
}

wxXmlAttribute* AddAttribute(wxXmlNode* element, const wxString& name, const wxString& value) {
  if (!element) return nullptr;
  auto* attribute = new wxXmlAttribute(name, value);
  element->AddAttribute(attribute);  // appends at the end of the list
  return attribute;
}

wxXmlAttribute* SetAttribute(wxXmlNode* element, const wxString& name, const wxString& value, bool create) {
  if (!element) return nullptr;
  if (wxXmlAttribute* attribute = FindAttribute(element, name)) {
    attribute->SetValue(value);
    return attribute;
  }
  return create ? AddAttribute(element, name, value) : nullptr;
}

wxString GetAttributeValue(const wxXmlNode* element, const wxString& name) {
  const wxXmlAttribute* attribute = FindAttribute(element, name);
  return attribute ? attribute->GetValue() : wxString();
}

bool LoadXmlFile(wxXmlDocument& doc, const wxString& path) {
  bool loaded;
  {
    // While quiet lives, the toolkit's own messages are dropped, so only the error below is
    // logged.
    wxLogNull quiet;  // the one error below says it
    loaded = doc.Load(path);
  }
  if (loaded) return true;
  // The place is empty when expat reads the file without error, and the message then names only
  // the file.
  const wxString place = SyntaxErrorPlace(path);
  wxLogError("%s", wxString::Format(_("Unable to load \"%s\"!"), path) + (place.empty() ? "" : "\n" + place));
  return false;
}

wxXmlNode* GetConfigurationRoot(const wxXmlDocument& doc, const wxString& path) {
  wxXmlNode* root = doc.GetRoot();
  if (IsElementNamed(root, "configuration")) return root;
  // A document without a root gives an empty name in the message.
  wxLogError(_("Wrong root node in \"%s\"!\nNeed \"%s\", have \"%s\"."), path, "configuration",
             root ? root->GetName() : wxString());
  return nullptr;
}
