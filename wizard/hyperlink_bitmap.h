#pragma once
// HyperLinkBitmap: a picture that opens a web or mail address when clicked,
// with the hand cursor while the mouse is over it and the address as its tool
// tip. It shows the picture through a MyStaticBitmap child, which hands every
// mouse event to it.
#include <wx/bitmap.h>
#include <wx/statbmp.h>
#include <wx/window.h>

class MyStaticBitmap : public wxStaticBitmap {
 public:
  MyStaticBitmap() = default;
  MyStaticBitmap(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "staticBitmap")
      : wxStaticBitmap(parent, id, bitmap, pos, size, style, name) {}

 private:
  // Hands the event to the parent window's handlers.
  void OnMouse(wxMouseEvent& event);

  wxDECLARE_CLASS(MyStaticBitmap);
  wxDECLARE_EVENT_TABLE();
};

class HyperLinkBitmap : public wxWindow {
 public:
  HyperLinkBitmap() { Init(); }
  HyperLinkBitmap(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "hyperLinkBitmap");

  bool Create(wxWindow* parent, wxWindowID id, const wxBitmap& bitmap, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = "hyperLinkBitmap");

  // Shows `bitmap` and links it to `url` (no link when empty).
  void SetBitmapAndUrl(const wxBitmap& bitmap, const wxString& url);
  const wxString& GetUrl() const { return m_url; }

 private:
  void Init();
  // The window takes the size of its picture.
  void FitToPicture();
  void OnLeftUp(wxMouseEvent& event);
  void OnEnter(wxMouseEvent& event);
  void OnLeave(wxMouseEvent& event);

  wxString m_url;
  MyStaticBitmap* m_picture;

  wxDECLARE_DYNAMIC_CLASS(HyperLinkBitmap);
  wxDECLARE_EVENT_TABLE();
};
