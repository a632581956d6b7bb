#pragma once
// The kit's trace: messages with a level and a group, written when the
// group's bit is set in the mask of the level. Lines go to the debug output
// hook and, when file trace is on, to two alternating files of a maximum size.
//
// Line form: "%c %s %4.4d %2.2d-%2.2d:%2.2d:%2.2d.%3.3d %-35.35s %-1.400s\r\n"
// (level letter, group name, thread id modulo 10000, local day-time with
// milliseconds, source id, text).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>

#include "opckit/core/cmnstring.h"
#include "opckit/core/hresult.h"
#include "opckit/core/object.h"

// Levels.
inline constexpr unsigned SOCMNTRACE_L_ERR = 0;
inline constexpr unsigned SOCMNTRACE_L_WRN = 1;
inline constexpr unsigned SOCMNTRACE_L_INF = 2;
inline constexpr unsigned SOCMNTRACE_L_DEB = 3;

// The kit's own groups.
inline constexpr std::uint32_t SOCMNTRACE_G_OPC = 0x00000001;  // "OPC": client calls
inline constexpr std::uint32_t SOCMNTRACE_G_OPA = 0x00000002;  // "OPA": calls to clients (advises)
inline constexpr std::uint32_t SOCMNTRACE_G_REF = 0x00000008;  // "REF": reference counts
inline constexpr std::uint32_t SOCMNTRACE_G_ENT = 0x00000010;  // "ENT": entry, start-up and shutdown
inline constexpr std::uint32_t SOCMNTRACE_G_SRV = 0x00000200;  // "SRV": server objects
inline constexpr std::uint32_t SOCMNTRACE_G_OLG = 0x04000000;  // "OLG": object lifetime
inline constexpr std::uint32_t SOCMNTRACE_G_DSY = 0x08000000;  // "DSY": data-access system (cache, requests)
// The four groups of the application; their names come from the trace handler.
inline constexpr std::uint32_t SOCMNTRACE_G_USER1 = 0x10000000;
inline constexpr std::uint32_t SOCMNTRACE_G_USER2 = 0x20000000;
inline constexpr std::uint32_t SOCMNTRACE_G_USER3 = 0x40000000;
inline constexpr std::uint32_t SOCMNTRACE_G_USER4 = 0x80000000;
inline constexpr std::uint32_t SOCMNTRACE_G_ALL = 0xFFFFFFFF;  // "ALL"

// Lines after which the size of the current trace file is checked.
inline constexpr unsigned SOCMNTRACE_LINES_PER_SIZE_CHECK = 256;

class SOCmnTraceReceiver : public SOCmnObject {};

// The application's part of the trace: names of its user groups and the
// saving of the trace options.
class SOCmnTraceHandler : public SOCmnTraceReceiver {
 public:
  // Writes the name of a user group into `name`; leaves it unchanged for other groups.
  virtual void getUserGroupName(std::uint32_t group, SOCmnString& name);
  // Called when the trace-control service asks to keep the current trace options.
  virtual HRESULT saveTraceOptions();
};

class SOCmnTrace {
 public:
  using DebugOutput = std::function<void(const SOCmnString& line)>;

  // The process-wide trace.
  static SOCmnTrace& instance();

  SOCmnTrace();
  SOCmnTrace(const SOCmnTrace&) = delete;
  SOCmnTrace& operator=(const SOCmnTrace&) = delete;
  ~SOCmnTrace();

  // Masks per level.
  void setLevels(std::uint32_t error, std::uint32_t warning, std::uint32_t info, std::uint32_t debug);
  void setTraceLevel(unsigned level, std::uint32_t mask);
  std::uint32_t getTraceLevel(unsigned level) const;
  // True when a message of this level and group would be written.
  bool isTraced(unsigned level, std::uint32_t group) const;

  // Writes one message when isTraced(level, group).
  void trace(unsigned level, std::uint32_t group, const char* sourceId, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  void traceText(unsigned level, std::uint32_t group, const SOCmnString& sourceId, const SOCmnString& text);

  // File trace. Switching it on (or setting it again while on) creates both
  // files anew and starts writing in the first; an empty second name keeps
  // the trace in the first file.
  void setTraceFile(bool enable, const SOCmnString& file1, const SOCmnString& file2, std::uint32_t maxSize);
  void enableTraceToFile(bool enable);
  bool isTraceToFileEnabled() const;
  SOCmnString getTraceFile1() const;
  SOCmnString getTraceFile2() const;
  std::uint32_t getTraceFileMaxSize() const;
  // True while a trace file is open for writing.
  bool isTraceFileOpen() const;

  void setTraceHandler(SOCmnPointer<SOCmnTraceHandler> handler);
  SOCmnPointer<SOCmnTraceHandler> getTraceHandler() const;
  // The trace-control service's request to keep the options: asks the handler (S_OK without one).
  HRESULT saveTraceOptions();

  // Every written line also goes here (the debugger output on Windows); none by default.
  // The hook runs under the trace's lock and must not trace.
  void setDebugOutput(DebugOutput output);

  // The three-letter name of a group as the trace line shows it.
  SOCmnString groupName(std::uint32_t group) const;
  // One trace line (with "\r\n"), from its parts.
  static SOCmnString formatLine(unsigned level, const SOCmnString& group, std::uint32_t threadId, int day, int hour,
                                int minute, int second, int millisecond, const SOCmnString& sourceId,
                                const SOCmnString& text);

 private:
  void writeLine(const SOCmnString& line);
  void openFilesLocked();
  void closeFilesLocked();
  void switchFileIfFullLocked();
  void writeHeaderIfDueLocked();
  void writeToFileLocked(const SOCmnString& line);

  std::atomic<std::uint32_t> masks_[4];
  mutable std::mutex mutex_;
  bool fileEnabled_ = false;
  SOCmnString file1_;
  SOCmnString file2_;
  std::uint32_t maxSize_ = 1000000;
  std::FILE* file_ = nullptr;
  bool inSecond_ = false;
  unsigned linesSinceCheck_ = 0;
  bool headerDue_ = false;
  SOCmnPointer<SOCmnTraceHandler> handler_;
  DebugOutput debugOutput_;
};
