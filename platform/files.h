#pragma once
// Files and folders.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace plat {

// Full path of the running program's file (from /proc/self/exe), as
// GetModuleFileName gives it for the program; "" when it cannot be read.
std::string program_path();
// Folder of the running program (the current folder when the path cannot be read).
std::string program_dir();
// Folder part of a path ("" when it has none) and the last component.
std::string dir_of(const std::string& path);
std::string base_name(const std::string& path);
std::string join_path(const std::string& dir, const std::string& name);

bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates a folder and its parents; created folders get `mode`.
bool make_dirs(const std::string& path, unsigned mode = 0755);
bool remove_file(const std::string& path);
// Removes a folder with everything below it.
bool remove_tree(const std::string& path);
bool copy_file(const std::string& from, const std::string& to);
// The two replaces below write a temporary file beside the file and rename
// it into place; each first removes the temporary files that interrupted
// replaces of the same file left behind (those of replaces still running
// stay).
//
// Copies `from` to a temporary file beside `to` and renames it into place, so
// a file of that name that is open or loaded elsewhere keeps its content.
// The copy is not synced to the disk: it is a working copy (a communication
// unit's library), made again when a crash has lost it, and a sync per copy
// would make a server with many devices wait on the disk at its start.
bool copy_file_atomic(const std::string& from, const std::string& to, unsigned mode = 0644);
std::optional<std::string> read_file(const std::string& path);
// Writes to a temporary file beside `path`, syncs it to the disk and renames
// it into place, so a reader sees either the old or the new content, never a
// part.
bool write_file_atomic(const std::string& path, const std::string& content, unsigned mode = 0644);
// Removes from `dir` the temporary files of every interrupted replace.
void remove_replace_leftovers(const std::string& dir);
// Names of the entries of a folder (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string& path);

std::string current_dir();
bool change_dir(const std::string& path);
// The name of the entry of `folder` that is `name` as Windows finds a file,
// without regard to the case of its letters (names_equal): `name` itself
// when it exists or no entry matches.
std::string find_name(const std::string& folder, const std::string& name);

// The temporary folder: TEMP, else TMPDIR, else /tmp.
std::string temp_dir();
// A new folder with a unique name below temp_dir(), mode 0700. "" on failure.
std::string make_private_temp_dir(const std::string& prefix);

// Whether taking a FileLock waits for its other holders to let go.
enum class LockWait { wait, no_wait };

// An flock on a lock file (created with `mode` when missing), held from
// construction to destruction, shared or exclusive: between processes and
// between threads alike, since each holder opens the file itself. A holder
// ending, however it ends, lets go of it. A shared lock opens the file for
// reading only (write_content needs an exclusive one).
class FileLock {
 public:
  FileLock(const std::string& path, bool exclusive, unsigned mode = 0600, LockWait wait = LockWait::wait);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }
  // Not held because another holder had it (LockWait::no_wait only).
  bool busy() const { return busy_; }
  // Replaces the lock file's content while it is held (its holder's process
  // id, say); false when it is not held or the write failed.
  bool write_content(const std::string& content);

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// Opens a file the program writes for itself (a trace, a log) as fopen does
// with "w" (with "a" when `append`), but never through a symbolic link, and
// only a regular file of the caller's own: another user's file, or a device
// or pipe put in its place, is left untouched. Null with errno set when it
// cannot be opened so.
std::FILE* open_own_file(const std::string& path, bool append);

// True for a plain file name: not empty, no folder separators, not "." or
// "..", no control characters. Names that come from outside input must pass
// this before they are joined to a folder.
bool is_plain_file_name(const std::string& name);

}  // namespace plat
