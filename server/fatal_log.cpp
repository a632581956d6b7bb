/*
 * Keeps the log's file name in a function-local static and one shared FatalLog, which fatalLog()
 * tries to open on every call, so a log that failed to open may open later. Each entry is a stamp,
 * the message and a newline, and every piece is flushed as soon as it is written. Helpers for the
 * program folder and plain files sit beside it.
 */
#include "server/fatal_log.h"

#include <cstdarg>

#include "platform/files.h"
#include "platform/local_time.h"
#include "server/config_files.h"

namespace {

SOCmnString& fileName() {
  static SOCmnString name;
  return name;
}

}  // namespace

void FatalLog::setFileName(const SOCmnString& name) { fileName() = name; }

SOCmnString FatalLog::getFileName() { return fileName(); }

FatalLog::~FatalLog() {
  if (m_file) std::fclose(m_file);
}

bool FatalLog::open() {
  if (!m_file) m_file = plat::open_own_file(getFatalLogPath().str(), false);
  return m_file != nullptr;
}

void FatalLog::write(const char* fmt, ...) {
  if (!m_file) return;
  const plat::LocalTime now = plat::local_time_now();
  // The year modulo 100 gives the two-digit YY of the stamp.
  writePiece(SOCmnString::formatted("%02d/%02d/%02d %02d:%02d:%02d: ", now.month, now.day, now.year % 100, now.hour,
                                    now.minute, now.second));
  std::va_list args;
  va_start(args, fmt);
  m_buffer.vformat(fmt, args);
  va_end(args);
  writePiece(m_buffer);
  writePiece("\n");
}

void FatalLog::writePiece(const SOCmnString& text) {
  std::fwrite(text.c_str(), 1, text.getLength(), m_file);
  std::fflush(m_file);
}

FatalLog& fatalLog() {
  static FatalLog log;
  log.open();
  return log;
}

SOCmnString getFatalLogPath() { return joinConfigPath(getConfigFolder(), FatalLog::getFileName()); }

void deleteFatalLog() {
  const SOCmnString path = getFatalLogPath();
  if (fileExists(path)) plat::remove_file(path.str());
}

SOCmnString getExeFolder() {
  const std::string folder = plat::dir_of(plat::program_path());
  // A program path with no folder part gives ".", the working folder.
  return folder.empty() ? SOCmnString(".") : SOCmnString(folder);
}

bool setCurrentDirToExeDir() { return plat::change_dir(getExeFolder().str()); }

bool fileExists(const SOCmnString& path) { return plat::file_exists(path.str()) && !plat::is_directory(path.str()); }
