#pragma once
// The server's fatal-error log: a small text file in the configuration
// folder that records why a start-up failed. It is deleted at every start
// and created by the first entry of the run; the server never creates the
// configuration folder, so without it nothing is written.
//
//   FatalLog::setFileName("fatalerrorsservice.log");   // once, by the entry point
//   deleteFatalLog();
//   fatalLog().write("Could not start the OPC server.");
//
// Each entry is one line: "MM/DD/YY HH:MM:SS: " and the message. The log
// has no lock: the start-up writes it from one thread at a time.
#include <cstdio>

#include "opckit/core/cmnstring.h"

class FatalLog {
 public:
  // The file name of this program's log ("fatalerrorsservice.log" or
  // "fatalerrorsoutproc.log"), set by the entry point before any use.
  static void setFileName(const SOCmnString& name);
  static SOCmnString getFileName();

  FatalLog() = default;
  FatalLog(const FatalLog&) = delete;
  FatalLog& operator=(const FatalLog&) = delete;
  ~FatalLog();

  // Opens the file (mode "w") when none is open; false when it cannot be.
  bool open();
  bool isOpen() const { return m_file != nullptr; }
  // Writes one entry; nothing while no file is open.
  void write(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  void writePiece(const SOCmnString& text);

  std::FILE* m_file = nullptr;
  SOCmnString m_buffer;
};

// The process's log, opened first when it is not open.
FatalLog& fatalLog();

// The configuration folder and the log's file name, joined; the bare name
// when the folder is not known.
SOCmnString getFatalLogPath();
// Deletes the log of an earlier run when there is one (not a folder).
void deleteFatalLog();

// The program's folder ("." when it cannot be read), made the working folder.
SOCmnString getExeFolder();
bool setCurrentDirToExeDir();
// True when the path exists and is not a folder.
bool fileExists(const SOCmnString& path);
