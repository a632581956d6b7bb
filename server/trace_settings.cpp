/*
 * Pushes a TraceSettings into the kit's single trace instance: file output first, then the four
 * level masks.
 */
#include "server/trace_settings.h"

#include "opckit/core/trace.h"

void applyTraceSettings(const TraceSettings& settings) {
  SOCmnTrace& trace = SOCmnTrace::instance();
  if (settings.fileTraceOn)
    trace.setTraceFile(true, settings.traceFile1, settings.traceFile2, settings.maxFileSize);
  else
    trace.enableTraceToFile(false);
  trace.setLevels(settings.errorMask, settings.warningMask, settings.infoMask, settings.debugMask);
}
