/*
 * Implements the file helpers on POSIX calls and std::filesystem. Both atomic replaces go through
 * replace_atomically: it sweeps abandoned temporaries of the target, makes a locked ".name.XXXXXX"
 * beside it, fills, chmods and optionally syncs it, then renames it over the target. The flock
 * held on each temporary is what tells a live replace from an interrupted one, so a sweep removes
 * only temporaries it can lock. FileLock and open_own_file work on raw descriptors so that lock
 * mode, O_NOFOLLOW and ownership checks apply before anything is written.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/names.h"

namespace fs = std::filesystem;

namespace plat {

std::string program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

std::string program_dir() {
  const std::string exe = program_path();
  return exe.empty() ? current_dir() : dir_of(exe);
}

std::string dir_of(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  // A file in the root, such as "/etc", gives "/" rather than "".
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string base_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // Avoids a doubled slash: "/tmp/" and "x" give "/tmp/x".
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool file_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (is_directory(path)) return true;
  std::string parent = dir_of(path);
  // Parents are created first by recursion; a name without a slash has no parent and skips this.
  if (!parent.empty() && parent != path && !make_dirs(parent, mode)) return false;
  // EEXIST is tolerated because another process may create the folder at the same time; the
  // is_directory check below then rejects a non-folder of that name.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return is_directory(path);
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !ec;
}

bool copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Short writes continue from where they stopped and EINTR retries; a zero-byte write counts as
// failure so the loop cannot spin.
bool write_all(int fd, const char* p, std::size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The temporary file of a replace of "name" is ".name.XXXXXX" beside it;
// the replace holds an flock on it until it has been renamed into place.
constexpr std::size_t kTempSuffix = 6;  // mkstemp's XXXXXX

// Whether `entry` is the name of a replace's temporary file: of a file named
// `target`, or of any file when `target` is empty.
bool is_replace_temporary(const std::string& entry, const std::string& target) {
  // The shortest accepted name is ".x.XXXXXX", nine characters: leading dot, one name character,
  // dot, six suffix characters.
  if (entry.size() < kTempSuffix + 3 || entry[0] != '.') return false;
  // For ".log.aB3xZ9" (size 11), dot is 11 - 6 - 1 = 4, the dot before the suffix, and the name
  // part is the "log" between index 1 and it.
  const std::size_t dot = entry.size() - kTempSuffix - 1;
  if (entry[dot] != '.' ||
      !std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(dot) + 1, entry.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
    return false;
  // With a target, the name part must equal it exactly; without one, it need only be non-empty.
  return target.empty() ? dot > 1 : entry.compare(1, dot - 1, target) == 0 && dot - 1 == target.size();
}

// Removes the temporary files in `dir` (of `target`, or of any file) whose
// replace was interrupted: no live replace holds their lock.
void remove_abandoned_temporaries(const std::string& dir, const std::string& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_replace_temporary(name, target)) continue;
    // O_NOFOLLOW skips symbolic links and O_NONBLOCK keeps a FIFO of a matching name from blocking
    // the open.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A live replace holds LOCK_EX on its temporary, so a non-blocking exclusive lock succeeds
    // only on a leftover, which is unlinked while locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

// A new temporary file for a replace of `path`, locked (-1 when none could
// be made). A file that a clean-up removed before it was locked is dropped.
int create_locked_temporary(const std::string& path, std::string& name) {
  const std::string dir = dir_of(path);
  std::string temporary_name = ".";
  temporary_name.append(base_name(path)).append(".").append(kTempSuffix, 'X');
  const std::string tmpl = join_path(dir.empty() ? "." : dir, temporary_name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    // A mkstemp failure ends at once; only a file lost to a sweep is retried.
    if (fd < 0) return -1;
    struct stat st{};
    // Between mkstemp and flock a concurrent sweep may lock and unlink the new file; a link count
    // of 0 once the lock is held shows that, and another name is tried, up to 100 times.
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      name = buffer.data();
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

// Removes what interrupted replaces of `path` left, creates a temporary
// file beside it, lets `fill` write it, syncs it to the disk when `durable`,
// and renames it into place; the temporary file is removed when any step
// fails. The temporary file stays locked until it has its final name.
template <typename Fill>
bool replace_atomically(const std::string& path, unsigned mode, bool durable, Fill fill) {
  const std::string dir = dir_of(path);
  // Only temporaries of this target are swept here; remove_replace_leftovers sweeps those of every
  // file.
  remove_abandoned_temporaries(dir.empty() ? "." : dir, base_name(path));
  std::string name;
  const int fd = create_locked_temporary(path, name);
  if (fd < 0) return false;
  // mkstemp creates the file 0600, so the final mode is set here; the fsync before the rename
  // keeps a crash from leaving the name on unwritten data.
  bool ok = fill(fd) && ::fchmod(fd, mode) == 0 && (!durable || ::fsync(fd) == 0);
  ok = ok && ::rename(name.c_str(), path.c_str()) == 0;
  // The temporary is unlinked while still locked, so no sweep contends for it.
  if (!ok) ::unlink(name.c_str());
  // The close result counts too, since a deferred write error can surface there; the lock ends
  // with the descriptor.
  return (::close(fd) == 0) && ok;
}

}  // namespace

bool write_file_atomic(const std::string& path, const std::string& content, unsigned mode) {
  return replace_atomically(path, mode, true, [&](int fd) { return write_all(fd, content.data(), content.size()); });
}

bool copy_file_atomic(const std::string& from, const std::string& to, unsigned mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  bool ok = replace_atomically(to, mode, false, [in](int fd) {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of input (0) finishes the copy with success; a read error fails it.
      if (n <= 0) return n == 0;
      if (!write_all(fd, buffer, static_cast<std::size_t>(n))) return false;
    }
  });
  ::close(in);
  return ok;
}

void remove_replace_leftovers(const std::string& dir) { remove_abandoned_temporaries(dir, ""); }

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  // Directory iteration order is unspecified, hence the sort; an unreadable folder gives an empty
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string current_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? std::string(".") : p.string();
}

bool change_dir(const std::string& path) { return ::chdir(path.c_str()) == 0; }

std::string temp_dir() {
  for (const char* var : {"TEMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset.
    if (v && *v) return v;
  }
  return "/tmp";
}

std::string make_private_temp_dir(const std::string& prefix) {
  std::string tmpl = join_path(temp_dir(), prefix + "XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkdtemp replaces the XXXXXX and creates the folder with mode 0700.
  if (!::mkdtemp(name.data())) return "";
  return name.data();
}

FileLock::FileLock(const std::string& path, bool exclusive, unsigned mode, LockWait wait) {
  // A shared holder opens read-only and so needs only read permission; O_CREAT makes a missing
  // file with `mode`.
  fd_ = ::open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CREAT | O_CLOEXEC, mode);
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait == LockWait::no_wait ? LOCK_NB : 0);
  // EINTR retries the flock; any other error closes the file, leaves fd_ at -1 and sets busy_ only
  // for EWOULDBLOCK, which arises with LOCK_NB.
  while (fd_ >= 0 && ::flock(fd_, operation) != 0) {
    if (errno != EINTR) {
      busy_ = errno == EWOULDBLOCK;
      ::close(fd_);
      fd_ = -1;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::write_content(const std::string& content) {
  // Truncating and then writing at offset 0 replaces the content whatever the descriptor's
  // position; a short write counts as failure.
  return fd_ >= 0 && ::ftruncate(fd_, 0) == 0 &&
         ::pwrite(fd_, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
}

std::FILE* open_own_file(const std::string& path, bool append) {
  // O_NONBLOCK: a pipe without a reader fails at once instead of blocking.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0),
                        0666);
  if (fd < 0) return nullptr;
  struct stat st{};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  // The checks use the opened descriptor, so the file tested is the one written; a non-regular
  // file or another effective user's file gives EPERM.
  if (error == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) error = EPERM;
  // Truncation comes only after the checks, so a refused file is not emptied; that is why open
  // gets no O_TRUNC.
  if (error == 0 && !append && ::ftruncate(fd, 0) != 0) error = errno;
  std::FILE* file = error == 0 ? ::fdopen(fd, append ? "a" : "w") : nullptr;
  if (!file) {
    // The first error is kept and restored after close, so the caller sees its cause in errno.
    if (error == 0) error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Rejects both separators, the drive colon, control characters 0x00 to 0x1F and DEL.
    return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
  });
}

std::string find_name(const std::string& folder, const std::string& name) {
  // The exact name is tried first so the folder is listed only on a miss; among case-insensitive
  // matches the first in sorted order wins.
  if (file_exists(join_path(folder, name))) return name;
  for (const std::string& entry : list_dir(folder))
    if (names_equal(entry, name)) return entry;
  return name;
}

}  // namespace plat
