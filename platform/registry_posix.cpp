/*
 * Implements Win32-style registry calls on a folder tree. Each key is a directory under
 * registry_dir()/<root name>, and each value is a file named '\' plus the escaped value name,
 * holding a 12-byte header and then the data. A handle is a heap RegistryKey with its root, its
 * path in stored case and its access mask; the three root handles are static objects. Every call
 * builds a LockedKey, which takes the store's file lock, checks the handle's access and finds the
 * key's folder. Names match without regard to case but keep the case they were first stored with,
 * and opening or creating HARDWARE\DEVICEMAP\SERIALCOMM under the local machine root rewrites its
 * values from ports_dir().
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/names.h"

namespace plat {

struct RegistryKey {
  const char* root;               // the root's folder name
  // Names as found on disk, not as the caller typed them, so key_dir() always names the real
  // folder.
  std::vector<std::string> path;  // key names below the root, as stored
  REGSAM access;
};

namespace {

RegistryKey classes_root_key{"HKEY_CLASSES_ROOT", {}, KEY_ALL_ACCESS};
RegistryKey current_user_key{"HKEY_CURRENT_USER", {}, KEY_ALL_ACCESS};
RegistryKey local_machine_key{"HKEY_LOCAL_MACHINE", {}, KEY_ALL_ACCESS};

// Root handles are told apart by address; RegCloseKey never deletes them.
bool is_root(HKEY key) { return key == &classes_root_key || key == &current_user_key || key == &local_machine_key; }

constexpr std::size_t kMaxNameBytes = 255;
constexpr char kValueMagic[4] = {'P', 'R', 'E', 'G'};
// Three little-endian 32-bit words: the magic bytes, the value type and the data size, with the
// data after them.
constexpr std::size_t kValueHeader = 12;  // magic, type, size

// ---- reporting ----

std::mutex report_mutex;
std::function<void(const std::string&)> report_hook;

// The mutex serializes reports and guards report_hook against a concurrent set_registry_report().
void report(const std::string& text) {
  std::lock_guard<std::mutex> lock(report_mutex);
  if (report_hook) report_hook(text);
  else std::fprintf(stderr, "registry: %s\n", text.c_str());
}

// ---- names and folders ----

bool valid_key_name(const std::string& name) {
  // '/' would add a folder level, and "." and ".." name other folders. A '\' cannot occur, because
  // split_key_path() splits at it, so key folders never start with '\' and cannot clash with value
  // files.
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxNameBytes &&
         name.find('/') == std::string::npos;
}

// Splits a sub-key path at '\'. False for a name that may not be stored.
bool split_key_path(const char* sub_key, std::vector<std::string>& parts) {
  std::string path = sub_key ? sub_key : "";
  // Only one trailing '\' is dropped: "A\B\" gives {"A","B"}, while "A\\B", "\A" or "A\\" hold an
  // empty part and are refused. A null or empty sub_key gives no parts and succeeds, meaning the
  // key itself.
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!valid_key_name(part)) return false;
    parts.push_back(std::move(part));
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::string key_dir(const char* root, const std::vector<std::string>& path) {
  std::string dir = join_path(registry_dir(), root);
  for (const auto& part : path) dir = join_path(dir, part);
  return dir;
}

std::string key_dir(HKEY key) { return key_dir(key->root, key->path); }

// Sub-key folders of a key folder, in name order without regard to case.
std::vector<std::string> sub_keys_of(const std::string& dir) {
  std::vector<std::string> keys;
  for (auto& entry : list_dir(dir)) {
    // Entries starting with '\' are value files and are skipped.
    if (entry[0] != '\\' && is_directory(join_path(dir, entry))) keys.push_back(std::move(entry));
  }
  // Case-insensitive order, with stable_sort keeping list_dir order between names that differ only
  // in case, so enumeration indexes stay the same while the folder is unchanged.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return lower_name(a) < lower_name(b); });
  return keys;
}

std::optional<std::string> find_sub_key(const std::string& dir, const std::string& name) {
  for (const auto& entry : list_dir(dir)) {
    // The first case-insensitive match in list_dir order is taken, and the stored spelling is
    // returned.
    if (names_equal(entry, name) && is_directory(join_path(dir, entry))) return entry;
  }
  return std::nullopt;
}

// The stored names of `parts` below `base`; nullopt when one is missing.
std::optional<std::vector<std::string>> resolve(const char* root, std::vector<std::string> base,
                                                const std::vector<std::string>& parts) {
  // `base` is taken by value and extended one stored name per level, so the result can become the
  // new handle's path.
  std::string dir = key_dir(root, base);
  for (const auto& part : parts) {
    auto stored = find_sub_key(dir, part);
    if (!stored) return std::nullopt;
    dir = join_path(dir, *stored);
    base.push_back(std::move(*stored));
  }
  return base;
}

// Appends `parts` to `path`, creating the keys that are missing; the caller
// holds the store's lock for changes.
LONG create_path(const char* root, std::vector<std::string>& path, const std::vector<std::string>& parts,
                 bool& created) {
  std::string dir = key_dir(root, path);
  for (const auto& part : parts) {
    auto stored = find_sub_key(dir, part);
    if (!stored) {
      // The folder is made with the caller's spelling. When a later level fails, `path` has
      // already been extended by the levels before it and `created` may already be true.
      if (::mkdir(join_path(dir, part).c_str(), 0755) != 0) return static_cast<LONG>(error_from_errno(errno));
      stored = part;
      created = true;
    }
    dir = join_path(dir, *stored);
    path.push_back(std::move(*stored));
  }
  return ERROR_SUCCESS;
}

// ---- value files ----

std::string value_file_name(const std::string& value_name) {
  // The leading '\' marks a value file. '%' is escaped first so decoding is unambiguous: "a%b/c"
  // becomes "\a%25b%2Fc", which value_name_of() turns back into "a%b/c".
  std::string file = "\\";
  for (char c : value_name) {
    if (c == '%') file += "%25";
    else if (c == '/') file += "%2F";
    else file += c;
  }
  return file;
}

std::string value_name_of(const std::string& file) {
  std::string name;
  // Starts at 1 to skip the leading '\'; each escape consumes three characters.
  for (std::size_t i = 1; i < file.size(); ++i) {
    if (file.compare(i, 3, "%25") == 0) {
      name += '%';
      i += 2;
    } else if (file.compare(i, 3, "%2F") == 0) {
      name += '/';
      i += 2;
    } else {
      name += file[i];
    }
  }
  return name;
}

struct Value {
  std::string name;  // as stored
  DWORD type = REG_NONE;
  std::string data;
};

void put_u32(std::string& out, DWORD v) {
  // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

DWORD get_u32(const std::string& in, std::size_t at) {
  DWORD v = 0;
  // Reads the four bytes back in reverse to undo put_u32().
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string encode_value(DWORD type, const BYTE* data, DWORD size) {
  std::string out(kValueMagic, sizeof kValueMagic);
  put_u32(out, type);
  put_u32(out, size);
  if (size > 0) out.append(reinterpret_cast<const char*>(data), size);
  return out;
}

// Reads one value file; a damaged one is reported and reads as missing.
std::optional<Value> read_value(const std::string& dir, const std::string& file) {
  const std::string path = join_path(dir, file);
  auto content = read_file(path);
  if (!content) return std::nullopt;
  if (content->size() < kValueHeader || content->compare(0, 4, kValueMagic, 4) != 0 ||
      content->size() != kValueHeader + get_u32(*content, 8)) {
    report("damaged value file '" + path + "' read as missing");
    return std::nullopt;
  }
  return Value{value_name_of(file), get_u32(*content, 4), content->substr(kValueHeader)};
}

bool is_value_file(const std::string& dir, const std::string& entry) {
  struct stat st{};
  // lstat is used so a symbolic link never counts as a value file.
  return entry[0] == '\\' && ::lstat(join_path(dir, entry).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> find_value_file(const std::string& dir, const std::string& value_name) {
  for (const auto& entry : list_dir(dir)) {
    // Value names compare without regard to case, so "Path" finds a file stored as "\PATH".
    if (entry[0] == '\\' && names_equal(value_name_of(entry), value_name) && is_value_file(dir, entry)) return entry;
  }
  return std::nullopt;
}

// The readable values of a key folder, in name order without regard to case.
std::vector<Value> values_of(const std::string& dir) {
  std::vector<Value> values;
  for (const auto& entry : list_dir(dir)) {
    if (!is_value_file(dir, entry)) continue;
    // Unreadable or damaged files are left out of the list, so indexes count only good values.
    if (auto value = read_value(dir, entry)) values.push_back(std::move(*value));
  }
  std::stable_sort(values.begin(), values.end(),
                   [](const Value& a, const Value& b) { return lower_name(a.name) < lower_name(b.name); });
  return values;
}

LONG write_value(const std::string& dir, const std::string& value_name, DWORD type, const BYTE* data, DWORD size) {
  // An existing file of the same name in any case is overwritten, which keeps the first spelling;
  // only a new value gets a file from value_file_name(). The atomic write means readers see either
  // the old or the new value whole.
  const std::string file = find_value_file(dir, value_name).value_or(value_file_name(value_name));
  if (write_file_atomic(join_path(dir, file), encode_value(type, data, size), 0644)) return ERROR_SUCCESS;
  const DWORD error = error_from_errno(errno);
  // A failed write that leaves errno mapping to success still reports ERROR_GEN_FAILURE, so the
  // caller never takes a failure for success.
  return static_cast<LONG>(error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error);
}

// Copies `data` out as the registry calls do: size only when `out` is null,
// ERROR_MORE_DATA with the size needed when it does not fit.
LONG copy_out(const std::string& data, BYTE* out, DWORD* size) {
  // A null `size` with no buffer is a successful no-op, while a buffer without a size is refused.
  if (out && !size) return ERROR_INVALID_PARAMETER;
  if (!size) return ERROR_SUCCESS;
  const DWORD needed = static_cast<DWORD>(data.size());
  // `*size` is set to the needed length even when it does not fit, so a second call can allocate
  // it.
  const bool fits = *size >= needed;
  *size = needed;
  if (!out) return ERROR_SUCCESS;
  if (!fits) return ERROR_MORE_DATA;
  std::memcpy(out, data.data(), data.size());
  return ERROR_SUCCESS;
}

// Copies a name into a buffer of `*size` characters; see RegEnumKeyExA.
LONG copy_name(const std::string& name, char* out, DWORD* size) {
  if (!out || !size) return ERROR_INVALID_PARAMETER;
  // `*size` counts the terminating NUL on input and excludes it on success: "Run" needs at least
  // 4, and 3 is returned. On ERROR_MORE_DATA, `*size` stays unchanged.
  if (*size < name.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

FILETIME last_write_of(const std::string& dir) {
  struct stat st{};
  // A key whose folder cannot be stat'ed reports a zeroed FILETIME.
  if (::stat(dir.c_str(), &st) != 0) return {};
  const auto since_1970 = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return filetime_from(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_1970)));
}

// ---- handles ----

// The folder of an open key, or the error for a key that is not usable.
LONG usable_key(HKEY key, REGSAM needed, std::string& dir) {
  if (!key) return ERROR_INVALID_HANDLE;
  if ((key->access & needed) != needed) return ERROR_ACCESS_DENIED;
  dir = key_dir(key);
  // Root folders are created on demand, so a root handle is usable even on an empty store. A
  // deleted sub-key's folder is not recreated, and its handle then gets ERROR_KEY_DELETED.
  if (is_root(key)) make_dirs(dir, 0755);
  return is_directory(dir) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The store's lock file, in a folder of the machine's run/ that only the
// store's owner may enter; "" for any other user.
std::string store_lock_path() {
  const std::string dir = private_run_dir("registry");
  // An empty path means the caller is not the store's owner; LockedKey then allows reads only.
  return dir.empty() ? "" : join_path(dir, "lock");
}

// A key made ready for one call: the store's lock taken (shared for
// reading, exclusive for changes) and the handle checked for `needed`.
// Only the owner can reach the lock, so no other user holds off the owner's
// changes; another user only reads, and reads without it (values are
// renamed into place, so such a read sees each value whole).
class LockedKey {
 public:
  LockedKey(HKEY key, REGSAM needed, bool exclusive) {
    const std::string lock_path = store_lock_path();
    // The lock is held for the life of the LockedKey, so a call's checks and file operations all
    // happen under it.
    if (!lock_path.empty()) lock_.emplace(lock_path, exclusive, 0600);
    // Without a lock path, reads go on unlocked and changes fail with ERROR_ACCESS_DENIED. With
    // one, the lock must actually be held.
    const bool may_go_on = lock_ ? lock_->held() : !exclusive;
    error_ = may_go_on ? usable_key(key, needed, dir_) : static_cast<LONG>(ERROR_ACCESS_DENIED);
  }
  LONG error() const { return error_; }
  const std::string& dir() const { return dir_; }

 private:
  std::optional<FileLock> lock_;
  std::string dir_;
  LONG error_;
};

// ---- the serial port list ----

bool is_serial_comm_key(const char* root, const std::vector<std::string>& path) {
  static const char* const kPath[] = {"HARDWARE", "DEVICEMAP", "SERIALCOMM"};
  // Root names are compared by pointer, so only the local machine key's own string matches.
  if (root != local_machine_key.root || path.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!names_equal(path[i], kPath[i])) return false;
  }
  return true;
}

// The port number of a ports/ entry "COMn" (n >= 1), or 0.
unsigned com_number(const std::string& entry) {
  // "COM" plus one to three digits; "COM0", "COM" and "COMx" give 0, so "COM12" gives 12 and
  // "COM1234" is rejected by length.
  if (entry.size() < 4 || entry.size() > 6 || entry.compare(0, 3, "COM") != 0) return 0;
  unsigned n = 0;
  for (std::size_t i = 3; i < entry.size(); ++i) {
    if (entry[i] < '0' || entry[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned>(entry[i] - '0');
  }
  return n;
}

// Rewrites the values of SERIALCOMM from ports/; the caller holds the lock.
void refresh_serial_comm(const std::string& dir) {
  for (const auto& entry : list_dir(dir)) {
    // All existing values are removed first, so ports that went away leave no stale entries.
    if (is_value_file(dir, entry)) remove_file(join_path(dir, entry));
  }
  const std::string ports = ports_dir();
  for (const auto& entry : list_dir(ports)) {
    const unsigned n = com_number(entry);
    // Entries that are not COM names, and entries for which file_exists() is false, are skipped.
    if (n == 0 || !file_exists(join_path(ports, entry))) continue;
    // The data keeps the terminating NUL, as REG_SZ data does. COM3 becomes value
    // "\Device\Serial2" holding "COM3\0".
    const std::string data = entry + '\0';
    write_value(dir, "\\Device\\Serial" + std::to_string(n - 1), REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                static_cast<DWORD>(data.size()));
  }
}

HKEY new_handle(const char* root, std::vector<std::string> path, REGSAM access) {
  return new RegistryKey{root, std::move(path), access};
}

}  // namespace

const HKEY HKEY_CLASSES_ROOT = &classes_root_key;
const HKEY HKEY_CURRENT_USER = &current_user_key;
const HKEY HKEY_LOCAL_MACHINE = &local_machine_key;

LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD, REGSAM access, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  if (!split_key_path(sub_key, parts)) return ERROR_INVALID_NAME;
  // This check comes after the name check, so a bad name reports ERROR_INVALID_NAME even with a
  // null key.
  if (!key) return ERROR_INVALID_HANDLE;
  // The whole path below the root is needed to recognize SERIALCOMM however the caller split it
  // between handle and sub_key.
  std::vector<std::string> whole = key->path;
  whole.insert(whole.end(), parts.begin(), parts.end());
  // The exclusive lock in this block is released at its end, before the shared lock below is
  // taken. A failed refresh is ignored, and the open then reads whatever is stored.
  if (is_serial_comm_key(key->root, whole)) {
    // Refreshed by those who may change the store; others read it as it is.
    LockedKey changing(key, 0, true);
    std::vector<std::string> path = key->path;
    bool created = false;
    if (changing.error() == ERROR_SUCCESS && create_path(key->root, path, parts, created) == ERROR_SUCCESS) {
      refresh_serial_comm(key_dir(key->root, path));
    }
  }
  LockedKey reading(key, 0, false);
  if (reading.error() != ERROR_SUCCESS) return reading.error();
  // The stored spellings are resolved so the new handle names the real folders.
  auto stored = resolve(key->root, key->path, parts);
  if (!stored) return ERROR_FILE_NOT_FOUND;
  *result = new_handle(key->root, std::move(*stored), access);
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD, const char*, DWORD, REGSAM access, const void*,
                     HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> parts;
  if (!split_key_path(sub_key, parts)) return ERROR_INVALID_NAME;
  // An empty sub_key reopens the key itself and needs no access; creating anything needs
  // KEY_CREATE_SUB_KEY.
  LockedKey locked(key, parts.empty() ? 0 : KEY_CREATE_SUB_KEY, true);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  std::vector<std::string> path = key->path;
  bool created = false;
  if (LONG error = create_path(key->root, path, parts, created); error != ERROR_SUCCESS) return error;
  if (is_serial_comm_key(key->root, path)) refresh_serial_comm(key_dir(key->root, path));
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new_handle(key->root, std::move(path), access);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!is_root(key)) delete key;
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* value_name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  const std::string name = value_name ? value_name : "";
  // The limit applies to the escaped file name with its leading '\': 254 plain characters are
  // allowed, and each '%' or '/' costs two more bytes.
  if (value_file_name(name).size() > kMaxNameBytes) return ERROR_INVALID_NAME;
  // Null data is allowed only with size 0, which stores an empty value.
  if (!data && size > 0) return ERROR_INVALID_PARAMETER;
  LockedKey locked(key, KEY_SET_VALUE, true);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  return write_value(locked.dir(), name, type, data, size);
}

LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  LockedKey locked(key, KEY_QUERY_VALUE, false);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  auto file = find_value_file(locked.dir(), value_name ? value_name : "");
  // A damaged file reads as missing, just like an absent one.
  auto value = file ? read_value(locked.dir(), *file) : std::nullopt;
  if (!value) return ERROR_FILE_NOT_FOUND;
  if (type) *type = value->type;
  return copy_out(value->data, data, size);
}

LONG RegDeleteValueA(HKEY key, const char* value_name) {
  LockedKey locked(key, KEY_SET_VALUE, true);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  auto file = find_value_file(locked.dir(), value_name ? value_name : "");
  if (!file) return ERROR_FILE_NOT_FOUND;
  return remove_file(join_path(locked.dir(), *file)) ? ERROR_SUCCESS : static_cast<LONG>(error_from_errno(errno));
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, char* class_name, DWORD* class_size,
                   FILETIME* last_write) {
  LockedKey locked(key, KEY_ENUMERATE_SUB_KEYS, false);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  const auto keys = sub_keys_of(locked.dir());
  // The sorted list is rebuilt on every call, so changes between calls can shift indexes.
  if (index >= keys.size()) return ERROR_NO_MORE_ITEMS;
  if (LONG error = copy_name(keys[index], name, name_size); error != ERROR_SUCCESS) return error;
  // Keys have no class; an empty class string is returned when there is room for it.
  if (class_name && class_size && *class_size > 0) class_name[0] = '\0';
  if (class_size) *class_size = 0;
  if (last_write) *last_write = last_write_of(join_path(locked.dir(), keys[index]));
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, DWORD* type, BYTE* data,
                   DWORD* data_size) {
  LockedKey locked(key, KEY_QUERY_VALUE, false);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  const auto values = values_of(locked.dir());
  if (index >= values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& value = values[index];
  if (LONG error = copy_name(value.name, name, name_size); error != ERROR_SUCCESS) return error;
  if (type) *type = value.type;
  return copy_out(value.data, data, data_size);
}

LONG RegQueryInfoKeyA(HKEY key, char* class_name, DWORD* class_size, DWORD*, DWORD* sub_keys,
                      DWORD* max_sub_key_length, DWORD* max_class_length, DWORD* values,
                      DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_size,
                      FILETIME* last_write) {
  // All maxima are byte lengths of stored names and data, without terminators.
  LockedKey locked(key, KEY_QUERY_VALUE, false);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  const auto keys = sub_keys_of(locked.dir());
  const auto all_values = values_of(locked.dir());
  DWORD longest_key = 0, longest_name = 0, longest_data = 0;
  for (const auto& k : keys) longest_key = std::max(longest_key, static_cast<DWORD>(k.size()));
  for (const auto& v : all_values) {
    longest_name = std::max(longest_name, static_cast<DWORD>(v.name.size()));
    longest_data = std::max(longest_data, static_cast<DWORD>(v.data.size()));
  }
  if (class_name && class_size && *class_size > 0) class_name[0] = '\0';
  if (class_size) *class_size = 0;
  if (sub_keys) *sub_keys = static_cast<DWORD>(keys.size());
  if (max_sub_key_length) *max_sub_key_length = longest_key;
  if (max_class_length) *max_class_length = 0;
  if (values) *values = static_cast<DWORD>(all_values.size());
  if (max_value_name_length) *max_value_name_length = longest_name;
  if (max_value_length) *max_value_length = longest_data;
  if (security_size) *security_size = 0;
  if (last_write) *last_write = last_write_of(locked.dir());
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, const char* sub_key) {
  std::vector<std::string> parts;
  if (!split_key_path(sub_key, parts)) return ERROR_INVALID_NAME;
  // Deleting the handle's own key this way is refused; a sub_key is required.
  if (parts.empty()) return ERROR_INVALID_PARAMETER;
  LockedKey locked(key, 0, true);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  auto stored = resolve(key->root, key->path, parts);
  if (!stored) return ERROR_FILE_NOT_FOUND;
  const std::string target = key_dir(key->root, *stored);
  // A key that still has sub-keys is refused; its values are removed along with its folder.
  if (!sub_keys_of(target).empty()) return ERROR_ACCESS_DENIED;
  return remove_tree(target) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LONG RegDeleteTreeA(HKEY key, const char* sub_key) {
  std::vector<std::string> parts;
  if (!split_key_path(sub_key, parts)) return ERROR_INVALID_NAME;
  LockedKey locked(key, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, true);
  if (locked.error() != ERROR_SUCCESS) return locked.error();
  // With no sub_key, everything inside the key goes but the key itself stays.
  if (parts.empty()) {
    bool ok = true;
    // remove_tree() comes before `&& ok`, so every entry is tried even after a failure.
    for (const auto& entry : list_dir(locked.dir())) ok = remove_tree(join_path(locked.dir(), entry)) && ok;
    return ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  }
  auto stored = resolve(key->root, key->path, parts);
  if (!stored) return ERROR_FILE_NOT_FOUND;
  return remove_tree(key_dir(key->root, *stored)) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

std::optional<std::string> query_text_value(HKEY key, const char* sub_key, const char* value_name) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(key, sub_key, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return std::nullopt;
  DWORD type = REG_NONE, size = 0;
  std::string text;
  // The first call only learns the size; the second fills a buffer of that size.
  LONG error = RegQueryValueExA(opened, value_name, nullptr, &type, nullptr, &size);
  if (error == ERROR_SUCCESS) {
    text.resize(size);
    error = RegQueryValueExA(opened, value_name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size);
  }
  RegCloseKey(opened);
  if (error != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  // Trims to the size returned and cuts at the first NUL: stored "COM3\0" (size 5) gives "COM3".
  text.resize(std::min<std::size_t>(size, text.size()));
  return text.substr(0, text.find('\0'));
}

void set_registry_report(std::function<void(const std::string&)> report_to) {
  std::lock_guard<std::mutex> lock(report_mutex);
  report_hook = std::move(report_to);
}

}  // namespace plat
