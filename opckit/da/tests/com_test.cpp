// The entry's COM front end with the platform's COM client: registration,
// the server object's interfaces and status, client counting and module
// locks, shutdown requests, clients and servers in processes of their own,
// activation of a local server and of a service, and bad frames.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "opckit/da/client.h"
#include "opckit/da/entry.h"
#include "opckit/da/tests/com_test_ids.h"
#include "platform/files.h"
#include "platform/object_call.h"
#include "platform/opc_da.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "testsupport/child_process.h"
#include "testsupport/eventually.h"

namespace {

using namespace plat;

// ---- the registry below HKEY_CLASSES_ROOT as lines "key|value=data" ----

void dumpKey(HKEY key, const std::string& path, std::set<std::string>& lines) {
  char name[512];
  char data[1024];
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize) !=
        ERROR_SUCCESS) {
      break;
    }
    // An empty value name becomes "@"; the last byte of the data, a string's terminating null, is
    // dropped.
    lines.insert(path + "|" + (nameSize ? name : "@") + "=" + std::string(data, dataSize ? dataSize - 1 : 0));
  }
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Subkeys of the root get no leading backslash, e.g. "CLSID", then "CLSID\\{...}".
    const std::string sub = path.empty() ? name : path + "\\" + name;
    HKEY child = nullptr;
    // ASSERT in a void helper only ends this call; the test itself goes on.
    ASSERT_EQ(RegOpenKeyExA(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
    lines.insert(sub);
    dumpKey(child, sub, lines);
    RegCloseKey(child);
  }
}

std::set<std::string> classesRoot() {
  std::set<std::string> lines;
  dumpKey(HKEY_CLASSES_ROOT, "", lines);
  return lines;
}

// Initializes `entry` for the test class and registers it, with a service name or "" for a plain
// local server.
void registerTestClass(SODaSEntry& entry, const char* serviceName) {
  entry.initialize(1, comtest::kClsid, nullptr);
  entry.setRegisterInfo(comtest::kIndependentProgId, comtest::kProgId, comtest::kDescription, serviceName);
  ASSERT_TRUE(entry.registerServer());
}

// What Ombrix's registerLocalServer32 does: the program to start.
void setLocalServer(const std::string& commandLine) {
  // Points the class's LocalServer32 default value at `commandLine`, which COM then starts on
  // activation.
  const std::string key = "CLSID\\" + guid_to_string(comtest::kClsid) + "\\LocalServer32";
  HKEY handle = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_SET_VALUE, &handle), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(commandLine.c_str()),
                           static_cast<DWORD>(commandLine.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// ---- a server in the test process ----

class CountingHandler : public SOSrvEventHandler {
 public:
  explicit CountingHandler(SODaSEntry& entry) : entry_(entry) {}
  // Records the module lock count at the moment of the last release, to show when it is called
  // relative to the last lock.
  void onLastClientReleased() override {
    locksSeen = entry_.getModuleLockCount();
    ++calls;
  }
  std::atomic<int> calls{0};
  std::atomic<long> locksSeen{-1};

 private:
  SODaSEntry& entry_;
};

class ComServer : public ::testing::Test {
 protected:
  // The entry is started before COM is initialized, and TearDown undoes both in reverse order.
  void SetUp() override {
    entry.initialize(1, comtest::kClsid, nullptr);
    entry.setVersionInfo(comtest::kMajor, comtest::kMinor, comtest::kBuild);
    entry.setVendorInfo(comtest::kVendor);
    handler = SOCmnNew<CountingHandler>(entry);
    entry.setEventHandler(handler);
    ASSERT_TRUE(entry.start());
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    entry.terminate();
  }

  template <class Interface>
  Interface* connect(REFIID iid) {
    Interface* object = nullptr;
    EXPECT_EQ(CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, iid, reinterpret_cast<void**>(&object)),
              S_OK);
    return object;
  }

  // Client counts change asynchronously as connections open and close, so both helpers poll with
  // eventually().
  bool clientsBecome(std::size_t count) {
    return testfix::eventually([&] { return entry.getClientCount() == count; });
  }
  bool locksBecome(long count) {
    return testfix::eventually([&] { return entry.getModuleLockCount() == count; });
  }

  SODaSEntry entry;
  SOCmnPointer<CountingHandler> handler;
};

// Releases any interface that was handed out, so only the result matters and no reference leaks.
HRESULT queryResult(IUnknown* object, REFIID iid) {
  IUnknown* answer = nullptr;
  const HRESULT result = object->QueryInterface(iid, reinterpret_cast<void**>(&answer));
  if (answer) answer->Release();
  return result;
}

}  // namespace

// ---- registration ----

TEST(Registration, WritesTheClassProgIdsAppIdAndCategoriesAndRemovesExactlyThat) {
  const std::string clsid = guid_to_string(comtest::kClsid);
  // A foreign key under HKEY_CLASSES_ROOT, present before and after, shows that unregistering
  // removes only the class's own keys.
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Other.Server\\CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other,
                            nullptr),
            ERROR_SUCCESS);
  RegCloseKey(other);
  const std::set<std::string> before = classesRoot();

  SODaSEntry entry;
  registerTestClass(entry, comtest::kServiceName);
  const std::string cls = "CLSID\\" + clsid;
  std::set<std::string> expected = before;
  // Each key and value the registration must add; the dump must equal the earlier dump plus
  // exactly these lines.
  for (const std::string& line : {
           std::string("AppID"), "AppID\\" + clsid, "AppID\\" + clsid + "|@=Pelda COM test server",
           "AppID\\" + clsid + "|LocalService=PeldaComTest", std::string("CLSID"), cls,
           cls + "|@=Pelda COM test server", cls + "|AppID=" + clsid, cls + "\\Implemented Categories",
           cls + "\\Implemented Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}",
           cls + "\\Implemented Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}",
           cls + "\\Implemented Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}", cls + "\\LocalServer32",
           cls + "\\LocalServer32|@=\"" + program_path() + "\"", cls + "\\ProgID",
           cls + "\\ProgID|@=Pelda.ComTest.DA.1", cls + "\\VersionIndependentProgID",
           cls + "\\VersionIndependentProgID|@=Pelda.ComTest.DA", std::string("Pelda.ComTest.DA"),
           std::string("Pelda.ComTest.DA|@=Pelda COM test server"), std::string("Pelda.ComTest.DA\\CLSID"),
           "Pelda.ComTest.DA\\CLSID|@=" + clsid, std::string("Pelda.ComTest.DA\\CurVer"),
           std::string("Pelda.ComTest.DA\\CurVer|@=Pelda.ComTest.DA.1"), std::string("Pelda.ComTest.DA.1"),
           std::string("Pelda.ComTest.DA.1|@=Pelda COM test server"), std::string("Pelda.ComTest.DA.1\\CLSID"),
           "Pelda.ComTest.DA.1\\CLSID|@=" + clsid}) {
    expected.insert(line);
  }
  EXPECT_EQ(classesRoot(), expected);

  for (const wchar_t* progId : {L"Pelda.ComTest.DA.1", L"Pelda.ComTest.DA"}) {
    CLSID found{};
    EXPECT_EQ(CLSIDFromProgID(progId, &found), S_OK);
    EXPECT_TRUE(found == comtest::kClsid);
  }

  // Registered again as a plain local server: no service any more.
  registerTestClass(entry, "");
  expected.erase("AppID\\" + clsid + "|LocalService=PeldaComTest");
  EXPECT_EQ(classesRoot(), expected);

  EXPECT_TRUE(entry.unregisterServer());
  std::set<std::string> left = before;
  // Removing the class's keys may leave the shared "AppID" and "CLSID" parent keys, which did not
  // exist before.
  left.insert({"AppID", "CLSID"});  // the folders of all classes and AppIDs stay
  EXPECT_EQ(classesRoot(), left);
  // Categories are unregistered on their own; a second unregisterServer() with nothing left still
  // succeeds.
  EXPECT_TRUE(entry.unregisterCategories());
  EXPECT_TRUE(entry.unregisterServer()) << "nothing left is success";
}

TEST(Registration, NeedsTheClassAndBothProgIds) {
  // Registration fails without initialize(), and again with an empty version-independent ProgID.
  SODaSEntry entry;
  EXPECT_FALSE(entry.registerServer());
  entry.initialize(1, comtest::kClsid, nullptr);
  entry.setRegisterInfo("", comtest::kProgId, comtest::kDescription, "");
  EXPECT_FALSE(entry.registerServer());
}

// ---- a server object in the test process ----

TEST_F(ComServer, TheServerObjectAnswersItsInterfacesAndNoOthers) {
  IUnknown* object = connect<IUnknown>(IID_IUnknown);
  ASSERT_NE(object, nullptr);
  // Interfaces the server object must answer; the next list must be refused.
  for (const IID* iid : {&IID_IUnknown, &IID_IOPCServer, &IID_IOPCBrowseServerAddressSpace, &IID_IOPCItemProperties}) {
    EXPECT_EQ(queryResult(object, *iid), S_OK) << guid_to_string(*iid);
  }
  for (const IID* iid : {&IID_IClassFactory, &IID_IOPCShutdown, &IID_IMalloc}) {
    EXPECT_EQ(queryResult(object, *iid), E_NOINTERFACE) << guid_to_string(*iid);
  }
  IUnknown* identity = nullptr;
  IOPCItemProperties* properties = nullptr;
  ASSERT_EQ(object->QueryInterface(IID_IOPCItemProperties, reinterpret_cast<void**>(&properties)), S_OK);
  ASSERT_EQ(properties->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // COM identity: any interface queried for IUnknown returns the same pointer as the original
  // object.
  EXPECT_EQ(identity, object) << "one identity";
  identity->Release();
  properties->Release();
  IUnknown* other = nullptr;
  // Creating the object for an interface it lacks fails as a whole.
  EXPECT_EQ(CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCShutdown,
                             reinterpret_cast<void**>(&other)),
            E_NOINTERFACE);
  // The count reaching 0 shows the queries above released everything they took.
  EXPECT_EQ(object->Release(), 0u);
}

TEST_F(ComServer, GetStatusReportsTheEntryAndHandsOverTaskMemory) {
  IOPCServer* server = connect<IOPCServer>(IID_IOPCServer);
  ASSERT_NE(server, nullptr);
  const std::size_t blocks = task_memory_blocks();
  OPCSERVERSTATUS* status = nullptr;
  ASSERT_EQ(server->GetStatus(&status), S_OK);
  // GetStatus allocates two task memory blocks that the caller owns and must free.
  EXPECT_EQ(task_memory_blocks(), blocks + 2) << "the record and its vendor text";
  EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
  EXPECT_EQ(std::wstring(status->szVendorInfo), L"Kelvaring");
  char version[32];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d", status->wMajorVersion, status->wMinorVersion >> 8,
                status->wMinorVersion & 0xFF, status->wBuildNumber);
  EXPECT_STREQ(version, "1.5.1.485");
  // The entry's start time is cast to the system clock's resolution, matching what a FILETIME can
  // carry.
  EXPECT_EQ(time_from(status->ftStartTime), std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                                time_from(filetime_from(entry.getStartTime()))));
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(time_from(status->ftStartTime), time_from(status->ftCurrentTime));
  EXPECT_LT(now - time_from(status->ftCurrentTime), std::chrono::minutes(10));
  // No update has happened yet, so both halves of the last update time are zero.
  EXPECT_EQ(status->ftLastUpdateTime.dwHighDateTime | status->ftLastUpdateTime.dwLowDateTime, 0u);
  EXPECT_EQ(status->dwGroupCount, 0u);
  EXPECT_EQ(status->dwBandWidth, 0xFFFFFFFFu);

  IMalloc* malloc = nullptr;
  ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &malloc), S_OK);
  malloc->Free(status->szVendorInfo);
  malloc->Free(status);
  malloc->Release();
  EXPECT_EQ(task_memory_blocks(), blocks);

  // After stop() the object still answers, but reports the suspended state.
  entry.stop();
  ASSERT_EQ(server->GetStatus(&status), S_OK) << "a stopped entry still answers";
  EXPECT_EQ(status->dwServerState, OPC_STATUS_SUSPENDED);
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  server->Release();
}

TEST_F(ComServer, ClientsAndServerLocksHoldTheModuleAndTheLastReleaseIsReportedOnce) {
  IOPCServer* a = connect<IOPCServer>(IID_IOPCServer);
  IOPCServer* b = connect<IOPCServer>(IID_IOPCServer);
  ASSERT_TRUE(a && b);
  SODaSClient inProcess(entry);
  // Two COM clients plus the in-process one; only the two COM ones report isCOMClient().
  ASSERT_TRUE(clientsBecome(3));
  int comClients = 0;
  for (const auto& server : entry.getClientServers()) comClients += server->isCOMClient() ? 1 : 0;
  EXPECT_EQ(comClients, 2);
  EXPECT_FALSE(inProcess.getServer()->isCOMClient());
  inProcess.release();

  a->Release();
  ASSERT_TRUE(clientsBecome(1));
  // With one client left the module holds one lock, and getting the class object below adds none.
  ASSERT_TRUE(locksBecome(1));
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(comtest::kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(entry.getModuleLockCount(), 1) << "holding a class object is no lock";
  EXPECT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(entry.getModuleLockCount(), 2);
  // After the last client goes, the LockServer lock still holds the module, so the last-release
  // handler has not run.
  b->Release();
  ASSERT_TRUE(clientsBecome(0));
  EXPECT_TRUE(locksBecome(1));
  EXPECT_EQ(handler->calls, 0) << "the server lock holds the module";

  // The class object's lock is dropped with its connection, so the handler runs once and sees that
  // lock still counted.
  factory->Release();  // its lock goes with its connection
  ASSERT_TRUE(testfix::eventually([&] { return handler->calls == 1; }));
  EXPECT_EQ(handler->locksSeen, 1) << "called while the last lock is still held";
  EXPECT_TRUE(locksBecome(0));
  EXPECT_EQ(handler->calls, 1);
}

TEST_F(ComServer, ARevokedClassObjectTakesNoNewObjectsButConnectedOnesGoOn) {
  IOPCServer* server = connect<IOPCServer>(IID_IOPCServer);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(comtest::kClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IUnknown,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  // After revoking, the existing factory refuses new objects, and a new activation finds neither a
  // class object nor a registration.
  ASSERT_TRUE(entry.revokeClassObjects());
  EXPECT_FALSE(entry.hasClassObjects());
  IUnknown* object = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)), CO_E_SERVER_STOPPING);
  EXPECT_EQ(CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG)
      << "no class object and no registration";
  OPCSERVERSTATUS* status = nullptr;
  // The object connected before revoking still serves calls.
  ASSERT_EQ(server->GetStatus(&status), S_OK);
  CoTaskMemFree(status->szVendorInfo);
  CoTaskMemFree(status);
  factory->Release();
  server->Release();
}

TEST_F(ComServer, AnEntryStartsWhileAnotherServesTheClass) {
  SODaSEntry second;  // as a second process of the same server would
  second.initialize(1, comtest::kClsid, nullptr);
  // Starting succeeds without class objects, since the first entry already serves the class.
  EXPECT_TRUE(second.start()) << "COM lets a second process register the class";
  EXPECT_FALSE(second.hasClassObjects());
  IOPCServer* server = connect<IOPCServer>(IID_IOPCServer);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(clientsBecome(1)) << "clients reach the entry that serves the class";
  EXPECT_EQ(second.getClientCount(), 0u);
  server->Release();
  second.terminate();
}

TEST_F(ComServer, CallsFailWithDisconnectedOnceTheServerHasGone) {
  IOPCServer* server = connect<IOPCServer>(IID_IOPCServer);
  ASSERT_NE(server, nullptr);
  // Terminating the entry cuts existing proxies: calls fail with RPC_E_DISCONNECTED, out pointers
  // stay null, and Release still works locally.
  entry.terminate();
  OPCSERVERSTATUS* status = nullptr;
  EXPECT_EQ(server->GetStatus(&status), RPC_E_DISCONNECTED);
  EXPECT_EQ(status, nullptr);
  EXPECT_EQ(queryResult(server, IID_IOPCItemProperties), RPC_E_DISCONNECTED);
  EXPECT_EQ(server->Release(), 0u);
  EXPECT_EQ(handler->calls, 0) << "a terminated entry reports no releases";
}

TEST_F(ComServer, ClientProcessesAreCountedGetTheShutdownRequestAndAKilledOneCountsAsReleased) {
  testfix::ChildProcess first, second;
  ASSERT_TRUE(first.start(COM_TEST_CLIENT_EXE, {}));
  ASSERT_TRUE(second.start(COM_TEST_CLIENT_EXE, {}));
  const std::string connected = first.readLine();
  // The child prints "connected <pid>"; the pid starts after the 10 characters of "connected ".
  ASSERT_EQ(connected.rfind("connected ", 0), 0u) << connected;
  ASSERT_EQ(second.readLine().rfind("connected ", 0), 0u);
  ASSERT_TRUE(clientsBecome(2));
  for (const auto& server : entry.getClientServers()) EXPECT_TRUE(server->isCOMClient());

  entry.shutdownAllClients("Server shutdown");
  EXPECT_EQ(first.readLine(), "shutdown Server shutdown\n");
  EXPECT_EQ(second.readLine(), "shutdown Server shutdown\n");

  ::kill(std::stoi(connected.substr(10)), SIGKILL);  // it releases nothing itself
  first.wait();
  ASSERT_TRUE(clientsBecome(1));
  EXPECT_EQ(handler->calls, 0);

  // A client that releases normally is the last one, so the handler runs once.
  second.stop();
  EXPECT_EQ(second.readLine(), "released\n");
  ASSERT_TRUE(clientsBecome(0));
  ASSERT_TRUE(testfix::eventually([&] { return handler->calls == 1; }));
  EXPECT_EQ(handler->locksSeen, 1);
}

// ---- bad frames ----

namespace {

// Sends `bytes` on a new connection to the class object; true when the
// server then closes that connection (whatever it answered first).
bool serverCloses(const std::string& bytes) {
  int fd = -1;
  if (objcall::connect_class(comtest::kClsid, fd) != S_OK) return false;
  // `closed` starts true only when the whole frame was sent; recv() then drains any answer until
  // it returns end of file or an error.
  bool closed = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  while (closed) {
    pollfd p{fd, POLLIN, 0};
    // No data and no close within the poll timeout counts as not closed.
    if (::poll(&p, 1, 10000) != 1) {
      closed = false;
      break;
    }
    char buffer[256];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
  ::close(fd);
  return closed;
}

// Builds a raw header: a 4-byte length, then a 2-byte version and a 2-byte operation, each least
// significant byte first.
std::string withHeader(std::uint32_t length, std::uint16_t version, std::uint16_t operation,
                       const std::string& payload = "") {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  bytes += {static_cast<char>(version & 0xFF), static_cast<char>(version >> 8)};
  bytes += {static_cast<char>(operation & 0xFF), static_cast<char>(operation >> 8)};
  return bytes + payload;
}

}  // namespace

TEST_F(ComServer, BadFramesCloseTheirConnectionAndTheServerGoesOnServingOthers) {
  IOPCServer* server = connect<IOPCServer>(IID_IOPCServer);
  ASSERT_NE(server, nullptr);
  std::string truncated = objcall::encode_frame(objcall::create_instance_frame(comtest::kClsid, IID_IOPCServer));
  // The low length byte is lowered by one and the last byte removed, so the length and the bytes
  // sent agree but the payload is short.
  truncated[0] = static_cast<char>(truncated[0] - 1);  // the length tells one byte less ...
  truncated.pop_back();                                 // ... and one byte less comes: a short payload
  const std::string connectClass = objcall::encode_frame(objcall::connect_class_frame(comtest::kClsid));
  const CLSID otherClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case must close its own connection, and after each one the first client must still get
  // its status.
  const Case cases[] = {
      {"truncated", truncated},
      {"oversized", withHeader(1u << 20, 1, 2, std::string(100, 'x'))},
      {"unknown operation", withHeader(4, 1, 0x42)},
      {"wrong version", withHeader(4, 2, 5)},
      {"a status request before any object", objcall::encode_frame(objcall::get_status_frame())},
      {"a reply from the client", objcall::encode_frame(objcall::result_frame(S_OK))},
      {"another class", objcall::encode_frame(objcall::connect_class_frame(otherClass))},
      {"a status request to the class object", connectClass + objcall::encode_frame(objcall::get_status_frame())},
      {"an unlock without a lock", connectClass + objcall::encode_frame(objcall::lock_server_frame(false)) +
                                       objcall::encode_frame(objcall::get_status_frame())},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(serverCloses(c.bytes)) << c.what;
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK) << "after " << c.what;
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
  }
  // A client that hangs up in the middle of a frame.
  int fd = -1;
  ASSERT_EQ(objcall::connect_class(comtest::kClsid, fd), S_OK);
  ASSERT_EQ(::send(fd, connectClass.data(), 7, MSG_NOSIGNAL), 7);
  ::close(fd);

  IOPCServer* another = connect<IOPCServer>(IID_IOPCServer);
  ASSERT_NE(another, nullptr);
  // The bad connections added no clients, and the two real clients hold the only two locks.
  EXPECT_EQ(entry.getClientCount(), 2u);
  EXPECT_TRUE(locksBecome(2)) << "no lock left behind by the bad connections";
  another->Release();
  server->Release();
}

// ---- activation of a server in a process of its own ----

namespace {

class Activation : public ::testing::Test {
 protected:
  // Each test gets a private directory for the server's log, whose lines the tests read back.
  void SetUp() override {
    dir = make_private_temp_dir("com-activation-");
    ASSERT_FALSE(dir.empty());
    log = join_path(dir, "server log.txt");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
    // Never leave a server behind.
    const std::string pid = logged("pid ");
    if (!pid.empty() && process_running(process_identity(static_cast<std::uint32_t>(std::stoul(pid))))) {
      ::kill(std::stoi(pid), SIGKILL);
    }
    remove_tree(dir);
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    const std::string text = read_file(log).value_or("");
    // Only lines ending in a newline are taken; a partly written last line waits for the next
    // read.
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      lines.push_back(text.substr(pos, end - pos));
    }
    return lines;
  }
  // The rest of the first log line that starts with `head`; "" when none.
  std::string logged(const std::string& head) {
    for (const std::string& line : logLines()) {
      if (line.rfind(head, 0) == 0) return line.substr(head.size());
    }
    return "";
  }
  bool hasLogged(const std::string& wanted) {
    // The log is written by another process, so it is read again until the line appears or the
    // longer wait ends.
    return testfix::eventually(
        [&] {
          const auto lines = logLines();
          return std::find(lines.begin(), lines.end(), wanted) != lines.end();
        },
        20000);
  }

  // Connects, reads the status and releases; the vendor text it read.
  std::wstring statusThroughCom() {
    // A failed creation is recorded and returns an empty text, so the caller's comparison fails
    // too.
    IOPCServer* server = nullptr;
    const HRESULT result = CoCreateInstance(comtest::kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                            reinterpret_cast<void**>(&server));
    EXPECT_EQ(result, S_OK) << std::hex << result;
    if (FAILED(result)) return L"";
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server->GetStatus(&status), S_OK);
    const std::wstring vendor = status ? status->szVendorInfo : L"";
    if (status) {
      CoTaskMemFree(status->szVendorInfo);
      CoTaskMemFree(status);
    }
    server->Release();
    return vendor;
  }

  std::string dir;
  std::string log;
};

}  // namespace

TEST_F(Activation, ALocalServerIsStartedWithEmbeddingAndEndsAfterItsLastClient) {
  SODaSEntry registrar;
  registerTestClass(registrar, "");
  // The server program is quoted because paths may hold spaces; the log path is quoted the same
  // way.
  setLocalServer(std::string("\"") + COM_TEST_SERVER_EXE + "\" --log \"" + log + "\"");

  EXPECT_EQ(statusThroughCom(), L"Kelvaring");
  // The server logs its arguments joined by "|"; COM appends -Embedding to the registered command
  // line.
  EXPECT_EQ(logged("args "), "--log|" + log + "|-Embedding");
  EXPECT_TRUE(hasLogged("last client"));
  EXPECT_TRUE(hasLogged("exit")) << "started by COM, it ends by itself";
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(logged("pid ")));
  // A server that COM started exits by itself after its last client and logs "exit".
  EXPECT_TRUE(testfix::eventually([&] { return !process_running(process_identity(pid)); }, 20000));
}

TEST_F(Activation, ARegisteredServiceIsStartedThroughTheServiceManager) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const std::string imagePath =
      std::string("\"") + COM_TEST_SERVER_EXE + "\" --service " + comtest::kServiceName + " --log \"" + log + "\"";
  SC_HANDLE service = CreateServiceA(manager, comtest::kServiceName, comtest::kDescription, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  SODaSEntry registrar;
  registerTestClass(registrar, comtest::kServiceName);
  // The LocalServer32 program does not exist, so the success below shows that COM started the
  // registered service instead.
  setLocalServer("\"/nonexistent/program\"");  // the service comes first

  EXPECT_EQ(statusThroughCom(), L"Kelvaring");
  // A service is started through the service manager with its own image path, without -Embedding.
  EXPECT_EQ(logged("args ").find("-Embedding"), std::string::npos);
  EXPECT_TRUE(hasLogged("last client"));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  // Unlike a local server, the service keeps running after its last client and serves the next
  // one.
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << "a service is not ended by its clients";

  EXPECT_EQ(statusThroughCom(), L"Kelvaring") << "the running service serves the next client";
  // Only the service stop control ends it; the test then waits for SERVICE_STOPPED before deleting
  // it.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(hasLogged("exit"));
  EXPECT_TRUE(testfix::eventually(
      [&] { return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED; }, 20000));
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}
