// The registry store: the Win32 calls with their error codes, names without
// regard to case, typed values, deletion, damage, two writers at once, and
// other users who read it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/registry.h"
#include "platform/tests/helpers.h"

using namespace plat;

namespace {

// A failed create is recorded as a test failure, and key is then returned as nullptr.
HKEY create(HKEY parent, const char* path, REGSAM access = KEY_ALL_ACCESS) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS) << path;
  return key;
}

// The error code is returned unchecked so callers can compare it against an expected code.
LONG open(HKEY parent, const char* path, REGSAM access, HKEY& key) {
  return RegOpenKeyExA(parent, path, 0, access, &key);
}

// The size counts the terminating zero, so "value" is stored as 6 bytes.
LONG set_text(HKEY key, const char* name, const std::string& text, DWORD type = REG_SZ) {
  return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
}

LONG set_dword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The value's bytes and type; the error when it cannot be read. A value
// that grows between asking for its size and reading it is asked for again.
LONG query(HKEY key, const char* name, std::string& data, DWORD& type) {
  // The first call passes no buffer and only asks for the type and size.
  DWORD size = 0;
  LONG error = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
  // If the value grew between the two calls, the read returns ERROR_MORE_DATA with the new size
  // and the loop asks again; any other error ends the loop and is returned.
  while (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    data.assign(size, '\0');
    error = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (error == ERROR_SUCCESS) {
      // The data is cut to the size actually written, which may be less than the size asked for.
      data.resize(size);
      break;
    }
  }
  return error;
}

std::string query_text(HKEY key, const char* name) {
  std::string data;
  DWORD type = 0;
  if (query(key, name, data, type) != ERROR_SUCCESS) return "<missing>";
  // Only the text before the first zero is kept, so the terminator does not appear in comparisons.
  return data.substr(0, data.find('\0'));
}

std::vector<std::string> sub_key_names(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  // Enumeration ends at the first error, normally ERROR_NO_MORE_ITEMS.
  for (DWORD i = 0;; ++i) {
    // The size is reset each round because the call overwrites it with the length of the name.
    DWORD size = sizeof name;
    if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // The returned size counts no terminator, so it is used as the name's length.
    names.emplace_back(name, size);
  }
  return names;
}

std::vector<std::string> value_names(HKEY key) {
  std::vector<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD size = sizeof name;
    if (RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

}  // namespace

TEST(Registry, CallsGiveTheWindowsErrorCodes) {
  HKEY app = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaring\\App");
  // "value" takes 6 bytes with its zero; the buffer-too-small case below depends on that.
  ASSERT_EQ(set_text(app, "Name", "value"), ERROR_SUCCESS);
  HKEY read_only = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaring\\App", KEY_READ, read_only), ERROR_SUCCESS);
  HKEY write_only = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelvaring\\App", KEY_SET_VALUE, write_only), ERROR_SUCCESS);
  // A 2-byte buffer, less than the 6 bytes of "value".
  BYTE small[2];
  DWORD small_size = sizeof small;
  char name[64];
  DWORD name_size = sizeof name;
  // A name size of 2 cannot hold "Name" and its zero.
  DWORD tiny_size = 2;
  HKEY unused = nullptr;
  std::string data;
  DWORD type = 0;
  // The initializers run in the order listed, so each result is taken when the array is built;
  // small_size is read after the buffer-too-small call has set it to 6.
  struct Case {
    const char* what;
    LONG result;
    LONG expected;
  } cases[] = {
      {"open a missing key", open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nobody", KEY_READ, unused), ERROR_FILE_NOT_FOUND},
      {"open below a missing key", open(HKEY_CURRENT_USER, "A\\B\\C", KEY_READ, unused), ERROR_FILE_NOT_FOUND},
      {"query a missing value", query(app, "Nothing", data, type), ERROR_FILE_NOT_FOUND},
      {"delete a missing value", RegDeleteValueA(app, "Nothing"), ERROR_FILE_NOT_FOUND},
      {"delete a missing key", RegDeleteKeyA(app, "Nothing"), ERROR_FILE_NOT_FOUND},
      {"delete a missing tree", RegDeleteTreeA(app, "Nothing"), ERROR_FILE_NOT_FOUND},
      {"set through a read handle", set_text(read_only, "Name", "x"), ERROR_ACCESS_DENIED},
      {"delete through a read handle", RegDeleteValueA(read_only, "Name"), ERROR_ACCESS_DENIED},
      {"create below a read handle",
       RegCreateKeyExA(read_only, "Sub", 0, nullptr, 0, KEY_READ, nullptr, &unused, nullptr), ERROR_ACCESS_DENIED},
      {"query through a write handle", query(write_only, "Name", data, type), ERROR_ACCESS_DENIED},
      {"enumerate through a write handle",
       RegEnumValueA(write_only, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED},
      {"buffer too small", RegQueryValueExA(app, "Name", nullptr, nullptr, small, &small_size), ERROR_MORE_DATA},
      {"the size needed comes back with it", static_cast<LONG>(small_size), 6},
      {"size without a buffer",
       RegQueryValueExA(app, "Name", nullptr, nullptr, small, nullptr), ERROR_INVALID_PARAMETER},
      {"query through no handle", query(nullptr, "Name", data, type), ERROR_INVALID_HANDLE},
      {"enumerate past the end", RegEnumKeyExA(app, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr),
       ERROR_NO_MORE_ITEMS},
      {"a name buffer too small", RegEnumValueA(app, 0, name, &tiny_size, nullptr, nullptr, nullptr, nullptr),
       ERROR_MORE_DATA},
  };
  // All results are compared only after every call has run.
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  for (HKEY key : {app, read_only, write_only}) RegCloseKey(key);
}

TEST(Registry, NamesThatWouldLeaveTheirRootAreRefused) {
  // Each name either climbs out of its root, names the key itself, uses '/' as a separator, or has
  // an empty or leading part; nullptr ends the list.
  const char* bad[] = {"..",          "..\\..\\etc",   "a\\..\\b", ".",       "a/b",  "\\leading",
                       "a\\\\double", "../registry",   "a\\.",     "x/../..", "/etc", nullptr};
  for (const char** name = bad; *name; ++name) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, *name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_NAME)
        << *name;
    EXPECT_EQ(open(HKEY_CURRENT_USER, *name, KEY_READ, key), ERROR_INVALID_NAME) << *name;
  }
  // Only the three roots' folders exist.
  for (const auto& entry : list_dir(registry_dir())) EXPECT_EQ(entry.rfind("HKEY_", 0), 0u) << entry;
  // None of the refused names left a folder under the user root.
  EXPECT_TRUE(list_dir(join_path(registry_dir(), "HKEY_CURRENT_USER")).empty());
  // A trailing separator is allowed, and a value name may hold '/' and '%'.
  HKEY key = create(HKEY_CURRENT_USER, "Software\\Trail\\");
  // "%2F" and "%2f" match only as a case difference, and value_names gives the name back exactly
  // as set.
  EXPECT_EQ(set_text(key, "a/b%2F\\c", "odd"), ERROR_SUCCESS);
  EXPECT_EQ(query_text(key, "A/B%2f\\C"), "odd");
  EXPECT_EQ(value_names(key), std::vector<std::string>{"a/b%2F\\c"});
  RegCloseKey(key);
}

TEST(Registry, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
  DWORD disposition = 0;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  // The first create reports a new key; the second, spelt in lower case, reports an existing one.
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(set_text(key, "AppID", "{first}"), ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "clsid\\{3f6a2c1e-9b47-4d85-a0c2-7e19d4b65f08}", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(query_text(key, "APPID"), "{first}");
  ASSERT_EQ(set_text(key, "appid", "{second}"), ERROR_SUCCESS);
  // Writing through another case spelling keeps the value's first spelling, "AppID".
  EXPECT_EQ(value_names(key), std::vector<std::string>{"AppID"});
  EXPECT_EQ(query_text(key, "AppID"), "{second}");
  RegCloseKey(key);

  HKEY clsid = nullptr;
  ASSERT_EQ(open(HKEY_CLASSES_ROOT, "CLSID", KEY_READ, clsid), ERROR_SUCCESS);
  // The sub-key keeps the upper-case spelling it was created with.
  EXPECT_EQ(sub_key_names(clsid), std::vector<std::string>{"{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}"});
  RegCloseKey(clsid);
}

TEST(Registry, TypedValuesRoundTripIncludingTheDefaultValue) {
  HKEY key = create(HKEY_CLASSES_ROOT, "CLSID\\{X}\\LocalServer32");
  // Binary data with zero bytes and 0xFF, to show it is stored byte for byte.
  const std::string binary("\x01\x00\x04\x80\x00\xFF", 6);
  // 13 bytes: "RPCSS" with its zero (6), "Tcpip" with its zero (6), and the final zero (1).
  const std::string multi("RPCSS\0Tcpip\0\0", 13);
  // A null name sets the default value.
  ASSERT_EQ(set_text(key, nullptr, "\"/opt/pelda/bin/Ombrix.exe\""), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(key, "Start", 3), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "LaunchPermission", 0, REG_BINARY, reinterpret_cast<const BYTE*>(binary.data()),
                           static_cast<DWORD>(binary.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "DependOnService", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                           static_cast<DWORD>(multi.size())),
            ERROR_SUCCESS);
  ASSERT_EQ(set_text(key, "ImagePath", "%SystemRoot%\\x.exe", REG_EXPAND_SZ), ERROR_SUCCESS);
  // A zero-length value with no data is allowed and reads back empty.
  ASSERT_EQ(RegSetValueExA(key, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);

  // The DWORD comes back as its four bytes in memory order, here 03 00 00 00, and the string types
  // keep their terminating zero.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"", REG_SZ, std::string("\"/opt/pelda/bin/Ombrix.exe\"") + '\0'},
      {"Start", REG_DWORD, std::string("\x03\x00\x00\x00", 4)},
      {"LaunchPermission", REG_BINARY, binary},
      {"DependOnService", REG_MULTI_SZ, multi},
      {"ImagePath", REG_EXPAND_SZ, std::string("%SystemRoot%\\x.exe") + '\0'},
      {"Empty", REG_BINARY, ""},
  };
  for (const auto& c : cases) {
    std::string data;
    DWORD type = 0;
    ASSERT_EQ(query(key, c.name, data, type), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  // The null name and the empty name are both the default value.
  EXPECT_EQ(query_text(key, nullptr), "\"/opt/pelda/bin/Ombrix.exe\"");
  // The expected names are in alphabetical order, with the default value's empty name first.
  EXPECT_EQ(value_names(key),
            (std::vector<std::string>{"", "DependOnService", "Empty", "ImagePath", "LaunchPermission", "Start"}));

  // sub_keys starts at 9, so reading 0 afterwards shows the call wrote it.
  DWORD sub_keys = 9, values = 0, longest_name = 0, longest_data = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &sub_keys, nullptr, nullptr, &values, &longest_name,
                             &longest_data, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, 0u);
  EXPECT_EQ(values, 6u);
  EXPECT_EQ(longest_name, 16u);  // "LaunchPermission"
  EXPECT_EQ(longest_data, 28u);  // the default value with its zero
  RegCloseKey(key);
}

TEST(Registry, DeletingKeysValuesAndTrees) {
  HKEY service = create(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Svc");
  HKEY security = create(service, "Security");
  ASSERT_EQ(set_text(security, "Security", "sd"), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(service, "Start", 2), ERROR_SUCCESS);

  HKEY services = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services", KEY_ALL_ACCESS, services), ERROR_SUCCESS);
  // Deleting a key that still has sub-keys is refused, even through another case spelling.
  EXPECT_EQ(RegDeleteKeyA(services, "svc"), ERROR_ACCESS_DENIED) << "a key with sub-keys stays";
  EXPECT_EQ(RegDeleteValueA(service, "START"), ERROR_SUCCESS);
  EXPECT_EQ(query_text(service, "Start"), "<missing>");

  // Once Security is deleted, its still-open handle gets ERROR_KEY_DELETED.
  EXPECT_EQ(RegDeleteKeyA(service, "Security"), ERROR_SUCCESS);
  EXPECT_EQ(set_text(security, "Security", "again"), ERROR_KEY_DELETED) << "a handle to a deleted key";
  RegCloseKey(create(service, "One"));
  RegCloseKey(create(service, "Two\\Three"));
  ASSERT_EQ(set_text(service, "Kept?", "no"), ERROR_SUCCESS);
  // With a null sub-key name the tree call empties the key but keeps it, so the service handle
  // still works below.
  EXPECT_EQ(RegDeleteTreeA(service, nullptr), ERROR_SUCCESS) << "the contents of the key itself";
  EXPECT_TRUE(sub_key_names(service).empty());
  EXPECT_TRUE(value_names(service).empty());

  RegCloseKey(create(service, "Deep\\Er\\Still"));
  // A differently spelt name removes the whole nested tree.
  EXPECT_EQ(RegDeleteTreeA(services, "SVC"), ERROR_SUCCESS);
  EXPECT_TRUE(sub_key_names(services).empty());
  HKEY unused = nullptr;
  EXPECT_EQ(open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Svc", KEY_READ, unused),
            ERROR_FILE_NOT_FOUND);
  HKEY read_only = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SYSTEM", KEY_READ, read_only), ERROR_SUCCESS);
  // Deleting a tree through a read-only handle is refused.
  EXPECT_EQ(RegDeleteTreeA(read_only, "CurrentControlSet"), ERROR_ACCESS_DENIED);
  for (HKEY key : {service, security, services, read_only}) RegCloseKey(key);
}

TEST(Registry, ADamagedValueFileReadsAsMissingAndIsReported) {
  std::vector<std::string> reports;
  // The callback collects each damage report for the checks below.
  set_registry_report([&](const std::string& text) { reports.push_back(text); });
  HKEY key = create(HKEY_CURRENT_USER, "Software\\Damaged");
  ASSERT_EQ(set_text(key, "Good", "fine"), ERROR_SUCCESS);
  ASSERT_EQ(set_text(key, "Bad", "will be cut"), ERROR_SUCCESS);
  // The test reaches the value's file directly; it is named with a leading backslash before the
  // value name.
  const std::string dir = join_path(join_path(join_path(registry_dir(), "HKEY_CURRENT_USER"), "Software"), "Damaged");
  const std::string bad = join_path(dir, "\\Bad");
  const std::string content = read_file(bad).value();
  struct Damage {
    const char* what;
    std::string content;
  } damages[] = {{"cut short", content.substr(0, content.size() - 3)},
                 {"foreign content", "not a value at all"},
                 {"empty", ""},
                 {"longer than its size", content + "xyz"}};
  for (const auto& damage : damages) {
    reports.clear();
    // The whole file is replaced each round, so damages do not pile up.
    ASSERT_TRUE(write_file_atomic(bad, damage.content));
    EXPECT_EQ(query_text(key, "Bad"), "<missing>") << damage.what;
    // The damaged value is left out of the listing while the good one stays readable.
    EXPECT_EQ(value_names(key), std::vector<std::string>{"Good"}) << damage.what;
    EXPECT_EQ(query_text(key, "Good"), "fine") << damage.what;
    // Every damage must give at least one report that names the value.
    ASSERT_FALSE(reports.empty()) << damage.what;
    EXPECT_NE(reports[0].find("Bad"), std::string::npos) << reports[0];
  }
  // Writing the value again, in another spelling, replaces the damaged file.
  ASSERT_EQ(set_text(key, "bad", "mended"), ERROR_SUCCESS);
  EXPECT_EQ(query_text(key, "Bad"), "mended");
  // The callback is cleared because it refers to reports, which ends with this test.
  set_registry_report(nullptr);
  RegCloseKey(key);
}

TEST(Registry, TwoProcessesWritingTheSameKeyNeverTearAValue) {
  constexpr int kWrites = 20;
  // Two payloads of different sizes, so a read mixing two writes, or a cut one, cannot equal
  // either.
  const std::string big_a(20000, 'a'), big_b(12000, 'b');
  // In the parent, the lambda returns the child's pid. The child makes kWrites writes through its
  // own spelling of the key and exits 0 only if all succeeded.
  auto writer = [&](const std::string& payload, const char* spelling) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    int failures = 0;
    for (int i = 0; i < kWrites; ++i) {
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, spelling, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
              ERROR_SUCCESS ||
          set_text(key, "Shared", payload) != ERROR_SUCCESS) {
        ++failures;
      }
      RegCloseKey(key);
    }
    // _exit ends the child without running the test framework's exit handlers and destructors.
    _exit(failures == 0 ? 0 : 1);
  };
  const pid_t writers[] = {writer(big_a, "SOFTWARE\\Race\\Key"), writer(big_b, "software\\RACE\\key")};
  int torn = 0, seen = 0, running = 2, failed = 0, damaged = 0;
  set_registry_report([&](const std::string&) { ++damaged; });
  // The parent keeps reading until both writers are reaped; waitpid with WNOHANG returns a given
  // pid only once, so running drops once per writer.
  while (running > 0) {
    for (pid_t pid : writers) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        --running;
        failed += WEXITSTATUS(status) != 0;
      }
    }
    HKEY key = nullptr;
    // The key may not exist yet.
    if (open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race\\Key", KEY_READ, key) != ERROR_SUCCESS) continue;
    const std::string value = query_text(key, "Shared");
    RegCloseKey(key);
    // A missing value counts as not yet written only before the first value was seen; after that
    // it counts as torn.
    if (value == "<missing>" && seen == 0) continue;  // not written yet
    ++seen;
    if (value != big_a && value != big_b) ++torn;  // a part, or a value that went missing
  }
  set_registry_report(nullptr);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(torn, 0) << "of " << seen << " reads";
  HKEY race = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", KEY_READ, race), ERROR_SUCCESS);
  const auto keys = sub_key_names(race);
  // The two spellings must have made a single key.
  ASSERT_EQ(keys.size(), 1u) << "one key, whichever spelling came first";
  EXPECT_TRUE(names_equal(keys[0], "key")) << keys[0];
  HKEY key = nullptr;
  ASSERT_EQ(open(race, "KEY", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(value_names(key), std::vector<std::string>{"Shared"});
  RegCloseKey(key);
  RegCloseKey(race);
}

TEST(Registry, SerialPortsAreListedFromThePortsFolder) {
  const std::string ports = ports_dir();
  // COM7 points at a missing device and LPT1 is not a COM name, so the listing below leaves both
  // out.
  ASSERT_EQ(symlink("/dev/null", join_path(ports, "COM3").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", join_path(ports, "COM12").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/device", join_path(ports, "COM7").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", join_path(ports, "LPT1").c_str()), 0);
  HKEY key = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, key), ERROR_SUCCESS);
  // Each port is named after its number minus one: COM3 gives Serial2 and COM12 gives Serial11.
  // The names are in text order, so Serial11 comes first.
  EXPECT_EQ(value_names(key), (std::vector<std::string>{"\\Device\\Serial11", "\\Device\\Serial2"}));
  EXPECT_EQ(query_text(key, "\\Device\\Serial2"), "COM3");
  EXPECT_EQ(query_text(key, "\\Device\\Serial11"), "COM12");
  RegCloseKey(key);

  // A port that goes away is gone at the next open.
  ASSERT_EQ(unlink(join_path(ports, "COM3").c_str()), 0);
  HKEY hardware = nullptr;
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "HARDWARE", KEY_READ, hardware), ERROR_SUCCESS);
  // Opened relative to HARDWARE and in lower case, the key reflects the port removed just before.
  ASSERT_EQ(open(hardware, "devicemap\\serialcomm", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(value_names(key), std::vector<std::string>{"\\Device\\Serial11"});
  RegCloseKey(key);
  RegCloseKey(hardware);
}

// A child process acting as user `other`: it reports the text `act` returns
// ("" when it could not become that user), then ends, or with `stay` waits
// to be killed (keeping what it holds open).
struct OtherUserChild {
  // pid stays -1 when the pipe could not be made, and report is then empty.
  pid_t pid = -1;
  std::string report;
};

OtherUserChild act_as(std::uint32_t other, bool stay, const std::function<std::string()>& act) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string seen;
    // Groups are dropped and the group id is set before the user id, since once root's user id is
    // given up the process can no longer change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(other, other, other) == 0 &&
        ::setresuid(other, other, other) == 0)
      seen = act();
    // The newline is always sent, so the parent's read ends even when act was never run and the
    // report is "".
    seen += '\n';
    (void)::write(report[1], seen.data(), seen.size());
    if (stay) ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  // The parent reads until it has the newline or the pipe reaches end of file.
  while (text.find('\n') == std::string::npos && (n = ::read(report[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  return {child, text.substr(0, text.find('\n'))};
}

// Other users read the store as Windows lets every user read the registry;
// their changes are refused with access denied and change nothing.
TEST(Registry, OtherUsersReadButCannotChange) {
  const std::uint32_t other = testfix::other_user();
  if (other == 0) GTEST_SKIP() << "not root: cannot act as another user";
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared");
  ASSERT_EQ(set_text(key, "Name", "readable"), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, key), ERROR_SUCCESS);
  RegCloseKey(key);
  const std::string machine = machine_dir();
  ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);  // others may enter, as they may /var/lib/pelda
  const OtherUserChild child = act_as(other, false, [] {
    HKEY opened = nullptr, created = nullptr, serial = nullptr;
    // The other user's open for every access succeeds; only the changes made through it are
    // refused.
    const LONG open_error = open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_ALL_ACCESS, opened);
    std::string seen = std::to_string(open_error) + " " + query_text(opened, "Name");
    seen += " " + std::to_string(set_text(opened, "Name", "changed"));
    seen += " " + std::to_string(RegDeleteValueA(opened, "Name"));
    seen += " " + std::to_string(RegCreateKeyExA(opened, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                                                 nullptr));
    seen += " " + std::to_string(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared"));
    seen += " " + std::to_string(open(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", KEY_READ, serial));
    return seen;
  });
  ASSERT_GT(child.pid, 0);
  ::waitpid(child.pid, nullptr, 0);
  ::chmod(machine.c_str(), 0700);
  // In the report, 0 is ERROR_SUCCESS and 5 is ERROR_ACCESS_DENIED.
  ASSERT_FALSE(child.report.empty());
  // open, read, set, delete value, create key, delete tree, open SERIALCOMM
  EXPECT_EQ(child.report, "0 readable 5 5 5 5 0");
  // The owner still sees the old value and no new sub-key.
  ASSERT_EQ(open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", KEY_READ, key), ERROR_SUCCESS);
  EXPECT_EQ(query_text(key, "Name"), "readable");
  EXPECT_TRUE(sub_key_names(key).empty());
  RegCloseKey(key);
}

// Another user who may read the store can take a shared flock on every file
// of it that they can open, a lock file an earlier store left behind among
// them: the owner's changes still go through at once, because only the
// owner can reach the store's lock.
TEST(Registry, AnotherUsersLocksNeverHoldOffTheOwnersChanges) {
  const std::uint32_t other = testfix::other_user();
  if (other == 0) GTEST_SKIP() << "not root: cannot act as another user";
  HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held");
  ASSERT_EQ(set_text(key, "Name", "first"), ERROR_SUCCESS);
  // The lock file is readable by others, so the other user can take a lock on it as well.
  ASSERT_TRUE(write_file_atomic(join_path(registry_dir(), ".lock"), "", 0644));
  const std::string machine = machine_dir();
  ASSERT_EQ(::chmod(machine.c_str(), 0755), 0);  // others may enter, as they may /var/lib/pelda
  // The child keeps its locks until it is killed.
  const OtherUserChild child = act_as(other, true, [&machine] {
    int locked = 0;
    std::error_code error;
    // The walk skips folders it may not enter and stops at the first error; files are opened with
    // O_NONBLOCK so that opening one cannot block, and each descriptor stays open.
    for (std::filesystem::recursive_directory_iterator
             entry(machine, std::filesystem::directory_options::skip_permission_denied, error),
         end;
         !error && entry != end; entry.increment(error)) {
      const int fd = ::open(entry->path().c_str(), O_RDONLY | O_NONBLOCK);
      if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) ++locked;  // held until this process ends
    }
    return std::to_string(locked);
  });
  ASSERT_GT(child.pid, 0);
  EXPECT_GT(std::atoi(child.report.c_str()), 0) << "the other user held no lock: the test shows nothing";

  struct Change {
    const char* what;
    std::function<LONG()> make;
  };
  HKEY made = nullptr;
  // The changes run in the order listed, the last deleting the whole key.
  const Change changes[] = {
      {"set a value", [&] { return set_text(key, "Name", "second"); }},
      {"create a key",
       [&] { return RegCreateKeyExA(key, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr); }},
      {"delete a value", [&] { return RegDeleteValueA(key, "Name"); }},
      {"delete a tree", [&] { return RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Held"); }},
  };
  // They run on their own thread so the test can give up after 30 seconds instead of hanging
  // behind a lock.
  auto all = std::async(std::launch::async, [&] {
    std::vector<LONG> results;
    for (const Change& c : changes) results.push_back(c.make());
    return results;
  });
  // The child is killed and the folder mode restored before the assertion, so both happen even
  // when the changes timed out.
  const bool done = all.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
  ::chmod(machine.c_str(), 0700);
  ASSERT_TRUE(done) << "the owner's changes waited for the other user's locks";
  const std::vector<LONG> results = all.get();
  for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], ERROR_SUCCESS) << changes[i].what;
  RegCloseKey(made);
  RegCloseKey(key);
}
