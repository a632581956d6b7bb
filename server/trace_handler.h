#pragma once
// CTraceHandler: the server's part of the kit's trace: the names of its four
// trace groups and the saving of the trace options into "config.xml".
#include <cstdint>

#include "opckit/core/trace.h"

// A balance's reply or command for a trace line: a backslash doubled, CR
// and LF written as \r and \n, every other control byte (ESC, NUL ...) as
// \xHH, so a line holds no raw control byte.
SOCmnString escapedForTrace(const SOCmnString& text);

class CTraceHandler : public SOCmnTraceHandler {
 public:
  // "SND", "RCV", "CFG" or "MSC" for the four user groups; `name` unchanged otherwise.
  void getUserGroupName(std::uint32_t group, SOCmnString& name) override;
  // Rewrites the trace element of "config.xml" in the working folder with the
  // kit trace's current options. S_OK when done or when the file has no
  // trace element; the system error as a facility-Win32 HRESULT otherwise.
  HRESULT saveTraceOptions() override;

  // The rewrite itself: `text` with the trace element replaced, or unchanged
  // when it has none. Attribute values are escaped for XML.
  static SOCmnString rewriteTraceElement(const SOCmnString& text, const SOCmnTrace& trace);

 protected:
  ~CTraceHandler() override = default;
};
