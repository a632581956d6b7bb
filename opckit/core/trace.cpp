/*
 * Implements the trace singleton. trace and traceText filter by per-level group masks, format a
 * fixed-column line and hand it, under the mutex, to the optional debug output and the open file.
 * Files open through setTraceFile or enableTraceToFile. Every SOCMNTRACE_LINES_PER_SIZE_CHECK
 * lines the size is checked, and an oversized file gives way to the other path, or to itself
 * emptied. When the info mask is nonzero, a header precedes a newly opened file's first line.
 */
#include "opckit/core/trace.h"

#include <cstdarg>

#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/thread.h"

namespace {

constexpr const char* kKitName = "Pelda OPC Kit";
constexpr const char* kKitVersion = "Version 1.0.0 Build 1";
#ifdef NDEBUG
constexpr const char* kBuildVariant[3] = {"Server", "DA", "Release"};
#else
constexpr const char* kBuildVariant[3] = {"Server", "DA", "Debug"};
#endif

char levelLetter(unsigned level) {
  switch (level) {
    case SOCMNTRACE_L_ERR: return 'E';
    case SOCMNTRACE_L_WRN: return 'W';
    case SOCMNTRACE_L_INF: return 'I';
    default: return ' ';
  }
}

// Null for anything that is not a kit group, so groupName falls back to blanks or the handler.
const char* kitGroupName(std::uint32_t group) {
  switch (group) {
    case SOCMNTRACE_G_OPC: return "OPC";
    case SOCMNTRACE_G_OPA: return "OPA";
    case SOCMNTRACE_G_REF: return "REF";
    case SOCMNTRACE_G_ENT: return "ENT";
    case SOCMNTRACE_G_SRV: return "SRV";
    case SOCMNTRACE_G_OLG: return "OLG";
    case SOCMNTRACE_G_DSY: return "DSY";
    case SOCMNTRACE_G_ALL: return "ALL";
    default: return nullptr;
  }
}

bool isUserGroup(std::uint32_t group) {
  return group == SOCMNTRACE_G_USER1 || group == SOCMNTRACE_G_USER2 || group == SOCMNTRACE_G_USER3 ||
         group == SOCMNTRACE_G_USER4;
}

}  // namespace

void SOCmnTraceHandler::getUserGroupName(std::uint32_t, SOCmnString&) {}

HRESULT SOCmnTraceHandler::saveTraceOptions() { return S_OK; }

SOCmnTrace& SOCmnTrace::instance() {
  // Never destroyed: objects released during the program's exit may still trace.
  static SOCmnTrace* trace = new SOCmnTrace();
  return *trace;
}

// The four masks start as two all-ones and two zero entries; in the tests, errors pass and no
// header is written by default.
SOCmnTrace::SOCmnTrace() : masks_{0xFFFFFFFFu, 0xFFFFFFFFu, 0u, 0u} {}

SOCmnTrace::~SOCmnTrace() { closeFilesLocked(); }

// The masks are atomic and set without the mutex; only the header check, which a nonzero info mask
// can make due, needs the lock.
void SOCmnTrace::setLevels(std::uint32_t error, std::uint32_t warning, std::uint32_t info, std::uint32_t debug) {
  masks_[SOCMNTRACE_L_ERR] = error;
  masks_[SOCMNTRACE_L_WRN] = warning;
  masks_[SOCMNTRACE_L_INF] = info;
  masks_[SOCMNTRACE_L_DEB] = debug;
  std::lock_guard lock(mutex_);
  writeHeaderIfDueLocked();
}

void SOCmnTrace::setTraceLevel(unsigned level, std::uint32_t mask) {
  if (level > SOCMNTRACE_L_DEB) return;
  masks_[level] = mask;
  std::lock_guard lock(mutex_);
  writeHeaderIfDueLocked();
}

std::uint32_t SOCmnTrace::getTraceLevel(unsigned level) const {
  return level > SOCMNTRACE_L_DEB ? 0u : masks_[level].load(std::memory_order_relaxed);
}

bool SOCmnTrace::isTraced(unsigned level, std::uint32_t group) const { return (getTraceLevel(level) & group) != 0; }

void SOCmnTrace::trace(unsigned level, std::uint32_t group, const char* sourceId, const char* fmt, ...) {
  // The check comes before formatting so filtered calls cost nothing; traceText checks again for
  // direct callers.
  if (!isTraced(level, group)) return;
  SOCmnString text;
  std::va_list args;
  va_start(args, fmt);
  text.vformat(fmt, args);
  va_end(args);
  traceText(level, group, sourceId, text);
}

void SOCmnTrace::traceText(unsigned level, std::uint32_t group, const SOCmnString& sourceId,
                           const SOCmnString& text) {
  if (!isTraced(level, group)) return;
  const plat::LocalTime t = plat::local_time_now();
  writeLine(formatLine(level, groupName(group), plat::current_thread_id(), t.day, t.hour, t.minute, t.second,
                       t.millisecond, sourceId, text));
}

SOCmnString SOCmnTrace::groupName(std::uint32_t group) const {
  if (const char* name = kitGroupName(group)) return name;
  SOCmnString name = "   ";
  if (isUserGroup(group)) {
    if (SOCmnPointer<SOCmnTraceHandler> handler = getTraceHandler()) handler->getUserGroupName(group, name);
  }
  return name;
}

SOCmnString SOCmnTrace::formatLine(unsigned level, const SOCmnString& group, std::uint32_t threadId, int day,
                                   int hour, int minute, int second, int millisecond, const SOCmnString& sourceId,
                                   const SOCmnString& text) {
  // With a three-letter group the columns are fixed: letter, group, four thread digits (threadId
  // mod 10000, so 123456 shows 3456), a 15-character day and time, the source id from column 27
  // padded or cut to 35, and the text from column 63 cut to 400.
  return SOCmnString::formatted("%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-35.35s %-1.400s\r\n", levelLetter(level),
                                group.c_str(), static_cast<int>(threadId % 10000), day, hour, minute, second,
                                millisecond, sourceId.c_str(), text.c_str());
}

void SOCmnTrace::writeLine(const SOCmnString& line) {
  std::lock_guard lock(mutex_);
  if (debugOutput_) debugOutput_(line);
  writeToFileLocked(line);
}

void SOCmnTrace::writeToFileLocked(const SOCmnString& line) {
  if (!file_) return;
  // Any line written clears a pending header, so a header only ever comes before a file's first
  // line.
  headerDue_ = false;
  std::fwrite(line.c_str(), 1, line.getLength(), file_);
  std::fflush(file_);
  // ftell is read only every SOCMNTRACE_LINES_PER_SIZE_CHECK lines, so a file can exceed maxSize_
  // by up to that many lines.
  if (++linesSinceCheck_ >= SOCMNTRACE_LINES_PER_SIZE_CHECK) switchFileIfFullLocked();
}

void SOCmnTrace::switchFileIfFullLocked() {
  linesSinceCheck_ = 0;
  long size = std::ftell(file_);
  // A failed ftell, or a size at or below the maximum, keeps the current file.
  if (size < 0 || static_cast<unsigned long>(size) <= maxSize_) return;
  std::fclose(file_);
  // Toggles only when a second path exists; otherwise the first file is reopened, and the tests
  // show reopening empties it. A failed open leaves file_ null, and file writing stops.
  inSecond_ = !inSecond_ && !file2_.isEmpty();
  file_ = plat::open_own_file((inSecond_ ? file2_ : file1_).str(), false);
}

void SOCmnTrace::setTraceFile(bool enable, const SOCmnString& file1, const SOCmnString& file2,
                              std::uint32_t maxSize) {
  std::lock_guard lock(mutex_);
  closeFilesLocked();
  fileEnabled_ = enable;
  file1_ = file1;
  file2_ = file2;
  maxSize_ = maxSize;
  if (enable) openFilesLocked();
}

void SOCmnTrace::enableTraceToFile(bool enable) {
  std::lock_guard lock(mutex_);
  closeFilesLocked();
  fileEnabled_ = enable;
  if (enable) openFilesLocked();
}

void SOCmnTrace::openFilesLocked() {
  // The second file is opened and closed at once so it starts empty too.
  if (!file2_.isEmpty()) {
    if (std::FILE* second = plat::open_own_file(file2_.str(), false)) std::fclose(second);
  }
  inSecond_ = false;
  linesSinceCheck_ = 0;
  file_ = file1_.isEmpty() ? nullptr : plat::open_own_file(file1_.str(), false);
  headerDue_ = file_ != nullptr;
  writeHeaderIfDueLocked();
}

void SOCmnTrace::closeFilesLocked() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  headerDue_ = false;
}

void SOCmnTrace::writeHeaderIfDueLocked() {
  if (!headerDue_ || !file_ || getTraceLevel(SOCMNTRACE_L_INF) == 0) return;
  const char* lines[5] = {kKitName, kKitVersion, kBuildVariant[0], kBuildVariant[1], kBuildVariant[2]};
  const plat::LocalTime t = plat::local_time_now();
  for (const char* text : lines) {
    SOCmnString line = formatLine(SOCMNTRACE_L_INF, "ALL", plat::current_thread_id(), t.day, t.hour, t.minute,
                                  t.second, t.millisecond, "INFO", text);
    // Header lines bypass writeLine because the caller already holds the mutex. The first one
    // written clears headerDue_, but the loop still writes all five.
    if (debugOutput_) debugOutput_(line);
    writeToFileLocked(line);
  }
}

bool SOCmnTrace::isTraceToFileEnabled() const {
  std::lock_guard lock(mutex_);
  return fileEnabled_;
}

SOCmnString SOCmnTrace::getTraceFile1() const {
  std::lock_guard lock(mutex_);
  return file1_;
}

SOCmnString SOCmnTrace::getTraceFile2() const {
  std::lock_guard lock(mutex_);
  return file2_;
}

std::uint32_t SOCmnTrace::getTraceFileMaxSize() const {
  std::lock_guard lock(mutex_);
  return maxSize_;
}

bool SOCmnTrace::isTraceFileOpen() const {
  std::lock_guard lock(mutex_);
  return file_ != nullptr;
}

void SOCmnTrace::setTraceHandler(SOCmnPointer<SOCmnTraceHandler> handler) {
  // Declared before the lock, so the old handler is released after the mutex is unlocked and its
  // destruction does not run under the lock.
  SOCmnPointer<SOCmnTraceHandler> old;
  std::lock_guard lock(mutex_);
  old = std::move(handler_);
  handler_ = std::move(handler);
}

SOCmnPointer<SOCmnTraceHandler> SOCmnTrace::getTraceHandler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

HRESULT SOCmnTrace::saveTraceOptions() {
  SOCmnPointer<SOCmnTraceHandler> handler = getTraceHandler();
  return handler ? handler->saveTraceOptions() : S_OK;
}

void SOCmnTrace::setDebugOutput(DebugOutput output) {
  std::lock_guard lock(mutex_);
  debugOutput_ = std::move(output);
}
