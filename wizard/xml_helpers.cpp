#include "wizard/xml_helpers.h"

#include <wx/intl.h>
#include <wx/log.h>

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
    wxLogNull quiet;  // the one error below says it
    loaded = doc.Load(path);
  }
  if (!loaded) wxLogError(_("Unable to load \"%s\"!"), path);
  return loaded;
}

wxXmlNode* GetConfigurationRoot(const wxXmlDocument& doc, const wxString& path) {
  wxXmlNode* root = doc.GetRoot();
  if (IsElementNamed(root, "configuration")) return root;
  wxLogError(_("Wrong root node in \"%s\"!\nNeed \"%s\", have \"%s\"."), path, "configuration",
             root ? root->GetName() : wxString());
  return nullptr;
}
