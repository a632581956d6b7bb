// COM's client side without a server: initialisation, task memory, class
// ids and ProgIDs, texts, the object-call wire format, and activations
// that fail (the cases with a server are the OPC kit's tests).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/files.h"
#include "platform/object_call.h"
#include "platform/opc_da.h"
#include "platform/registry.h"
#include "platform/tests/helpers.h"
#include "testsupport/eventually.h"

using namespace plat;

namespace {

// Fixed class id used by every test in this file.
const CLSID kClsid = {0x3F6A2C1E, 0x9B47, 0x4D85, {0xA0, 0xC2, 0x7E, 0x19, 0xD4, 0xB6, 0x5F, 0x08}};
// Its braced upper-case text, which guid_to_string must reproduce exactly.
constexpr char kClsidText[] = "{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}";

// Creates the key under HKEY_CLASSES_ROOT if needed and stores a REG_SZ value. The size includes
// the terminating NUL, and a null name writes the default value. A failing ASSERT here leaves only
// this helper, not the calling test.
void set_text(const std::string& key, const char* name, const std::string& text) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// Activation calls need COM initialised on the calling thread (see CO_E_NOTINITIALIZED below), so
// each test gets one balanced initialisation.
class ComClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

}  // namespace

// ---- class ids, ProgIDs, texts ----

TEST(ClassIds, TextInBracesRoundTripsAndBadTextsAreRefused) {
  EXPECT_EQ(guid_to_string(kClsid), kClsidText);
  GUID parsed{};
  // Lower-case hex digits are accepted and parse to the same id.
  ASSERT_TRUE(guid_from_string("{3f6a2c1e-9b47-4d85-a0c2-7e19d4b65f08}", parsed));
  EXPECT_TRUE(parsed == kClsid);
  // The refused forms are missing braces, a short last group, a misplaced hyphen, a non-hex digit,
  // a space in place of a hyphen, and empty text.
  for (const char* bad : {"3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08", "{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F0}",
                          "{3F6A2C1E-9B47-4D85-A0C27E19D4B65F08-}", "{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F0G}",
                          "{3F6A2C1E 9B47-4D85-A0C2-7E19D4B65F08}", ""}) {
    EXPECT_FALSE(guid_from_string(bad, parsed)) << bad;
  }
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(L"{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}", &clsid), S_OK);
  EXPECT_TRUE(clsid == kClsid);
  // A ProgID is not class-id text, so CLSIDFromString refuses it.
  EXPECT_EQ(CLSIDFromString(L"Kelvaring.PeldaOPCDriver.DA.1", &clsid), CO_E_CLASSSTRING);
}

TEST(ClassIds, StringFromCLSIDHandsOverTaskMemory) {
  // The test compares against the count taken before it runs, not against an absolute number, so
  // blocks left by earlier tests do not matter.
  const std::size_t before = task_memory_blocks();
  LPOLESTR text = nullptr;
  ASSERT_EQ(StringFromCLSID(kClsid, &text), S_OK);
  EXPECT_EQ(std::wstring(text), L"{3F6A2C1E-9B47-4D85-A0C2-7E19D4B65F08}");
  EXPECT_EQ(task_memory_blocks(), before + 1);
  IMalloc* malloc = nullptr;
  ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &malloc), S_OK);
  // 39 OLECHARs: 32 hex digits, 4 hyphens and 2 braces make 38 characters, plus the terminating
  // null.
  EXPECT_EQ(malloc->GetSize(text), 39 * sizeof(OLECHAR));
  // The caller owns the text and frees it through the task allocator, which brings the count back
  // down.
  malloc->Free(text);
  malloc->Release();
  EXPECT_EQ(task_memory_blocks(), before);
}

TEST(ClassIds, ProgIdLeadsToTheRegisteredClass) {
  set_text("Kelvaring.PeldaOPCDriver.DA.1\\CLSID", nullptr, kClsidText);
  // A ProgID whose CLSID value does not parse, to show that a broken record is refused.
  set_text("Broken.ProgId\\CLSID", nullptr, "not a class id");
  CLSID clsid{};
  // The lookup ignores case: the lower-case ProgID finds the mixed-case record.
  EXPECT_EQ(CLSIDFromProgID(L"kelvaring.peldaopcdriver.da.1", &clsid), S_OK);
  EXPECT_TRUE(clsid == kClsid);
  // A missing ProgID, a broken one, an empty one, and a path that names the CLSID subkey itself
  // all give CO_E_CLASSSTRING.
  for (const wchar_t* prog_id : {L"Missing.ProgId", L"Broken.ProgId", L"", L"Kelvaring.PeldaOPCDriver.DA.1\\CLSID"}) {
    EXPECT_EQ(CLSIDFromProgID(prog_id, &clsid), CO_E_CLASSSTRING);
  }
}

TEST(Texts, Utf8AndWideTextsConvertBothWaysAndBadBytesBecomeReplacements) {
  const std::string utf8 = "Waage \xC2\xB5g \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_EQ(wide_text(utf8), L"Waage \u00B5g \u20AC \U0001F600");
  // Valid UTF-8 must survive the round trip byte for byte; invalid input yields replacement
  // characters rather than failing.
  EXPECT_EQ(utf8_text(wide_text(utf8)), utf8);
  EXPECT_EQ(wide_text("a\xFF" "b\xC3"), L"a\uFFFDb\uFFFD");
  EXPECT_EQ(wide_text("\xE0\x80\x80"), L"\uFFFD");  // an overlong zero
}

// ---- initialisation and memory ----

TEST(Initialisation, CountsPerThreadAndSecuritySetsOnce) {
  // Before any CoInitialize on this thread, both security setup and activation refuse.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            CO_E_NOTINITIALIZED);
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  // A second call on the same thread returns S_FALSE and raises the count to two.
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  // Each thread keeps its own count, so the new thread's first call returns S_OK.
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            S_OK);
  // Security can be set only once; a repeat gets RPC_E_TOO_LATE.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE) << "one CoInitialize is still in force";
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

TEST(TaskMemory, BlocksAreCountedAndKeepTheirSize) {
  const std::size_t before = task_memory_blocks();
  void* block = CoTaskMemAlloc(10);
  ASSERT_NE(block, nullptr);
  // Reallocation keeps one counted block, and GetSize reports the new 1000 bytes.
  block = CoTaskMemRealloc(block, 1000);
  IMalloc* malloc = nullptr;
  ASSERT_EQ(CoGetMalloc(MEMCTX_TASK, &malloc), S_OK);
  EXPECT_EQ(malloc->GetSize(block), 1000u);
  EXPECT_EQ(task_memory_blocks(), before + 1);
  CoTaskMemFree(block);
  // Freeing null is accepted and leaves the count unchanged.
  CoTaskMemFree(nullptr);
  EXPECT_EQ(task_memory_blocks(), before);
  // Only MEMCTX_TASK is accepted.
  EXPECT_EQ(CoGetMalloc(0, &malloc), E_INVALIDARG);
}

// ---- the wire format ----

TEST(WireFormat, EveryOperationReadsBackWhatWasWritten) {
  using namespace objcall;
  CLSID clsid{};
  IID iid{};
  // Each frame builder is paired with its reader, which must return the values that were given.
  ASSERT_TRUE(read_connect_class(connect_class_frame(kClsid), clsid));
  EXPECT_TRUE(clsid == kClsid);
  ASSERT_TRUE(read_create_instance(create_instance_frame(kClsid, IID_IOPCServer), clsid, iid));
  EXPECT_TRUE(clsid == kClsid && iid == IID_IOPCServer);
  ASSERT_TRUE(read_query_interface(query_interface_frame(IID_IOPCItemProperties), iid));
  EXPECT_TRUE(iid == IID_IOPCItemProperties);
  bool lock = false;
  ASSERT_TRUE(read_lock_server(lock_server_frame(true), lock));
  EXPECT_TRUE(lock);
  EXPECT_TRUE(read_get_status(get_status_frame()));
  HRESULT result = S_OK;
  ASSERT_TRUE(read_result(result_frame(RPC_E_DISCONNECTED), result));
  EXPECT_EQ(result, RPC_E_DISCONNECTED);
  StatusRecord status;
  // The high and low words differ, so swapping them would show.
  status.startTime = {0x89ABCDEF, 0x01234567};
  status.serverState = OPC_STATUS_RUNNING;
  // The largest DWORD checks that no width or sign is lost on the wire.
  status.bandWidth = 0xFFFFFFFF;
  status.minorVersion = 0x0501;
  status.vendorInfo = "K\xC3\xA9lvaring";
  StatusRecord back;
  ASSERT_TRUE(read_status(status_frame(S_OK, status), result, back));
  EXPECT_EQ(back.startTime.dwHighDateTime, 0x01234567u);
  EXPECT_EQ(back.startTime.dwLowDateTime, 0x89ABCDEFu);
  EXPECT_EQ(back.bandWidth, 0xFFFFFFFFu);
  EXPECT_EQ(back.minorVersion, 0x0501);
  EXPECT_EQ(back.vendorInfo, status.vendorInfo);
  ASSERT_TRUE(read_status(status_frame(E_FAIL, status), result, back)) << "a failure carries no record";
  EXPECT_EQ(result, E_FAIL);
  std::string reason;
  ASSERT_TRUE(read_shutdown_request(shutdown_request_frame("Server shutdown"), reason));
  EXPECT_EQ(reason, "Server shutdown");
  ASSERT_TRUE(read_shutdown_request(shutdown_request_frame(std::string(10000, 'x')), reason));
  // An over-long reason comes back cut to kMaxTextSize rather than being refused, while a payload
  // claiming more than the limit is refused below.
  EXPECT_EQ(reason.size(), kMaxTextSize);
}

TEST(WireFormat, PayloadsOfTheWrongSizeOrOperationAreRefused) {
  using namespace objcall;
  CLSID clsid{};
  IID iid{};
  Frame frame = create_instance_frame(kClsid, IID_IOPCServer);
  frame.payload.pop_back();
  // One byte short here, then one byte long after adding two: the payload size must match exactly.
  EXPECT_FALSE(read_create_instance(frame, clsid, iid)) << "short";
  frame.payload += "xx";
  EXPECT_FALSE(read_create_instance(frame, clsid, iid)) << "long";
  EXPECT_FALSE(read_connect_class(create_instance_frame(kClsid, IID_IOPCServer), clsid)) << "other operation";
  Frame lock = lock_server_frame(true);
  // Any value other than the two lock values in the first payload byte makes the frame unreadable.
  lock.payload[0] = 2;
  bool locked = false;
  EXPECT_FALSE(read_lock_server(lock, locked)) << "neither lock nor unlock";
  Frame text = shutdown_request_frame("abc");
  text.payload[0] = 4;  // claims one byte more than there is
  std::string reason;
  EXPECT_FALSE(read_shutdown_request(text, reason));
  text.payload = std::string("\x01\x10\x00\x00", 4) + std::string(4097, 'x');  // above the text limit
  EXPECT_FALSE(read_shutdown_request(text, reason));
}

TEST(WireFormat, FramesArriveInPiecesAndBadHeadersAreMalformedForGood) {
  using namespace objcall;
  const std::string bytes = encode_frame(query_interface_frame(IID_IOPCServer)) + encode_frame(get_status_frame());
  FrameReader reader;
  Frame frame;
  std::vector<Operation> got;
  for (char byte : bytes) {
    // The two frames arrive one byte at a time. The reader must hold partial data, and the inner
    // loop takes every frame that is complete after each byte.
    reader.append(&byte, 1);
    while (reader.next(frame) == FrameReader::Next::Frame) got.push_back(frame.operation);
  }
  EXPECT_EQ(got, (std::vector<Operation>{Operation::QueryInterface, Operation::GetStatus}));
  // Both frames were taken and no partial data is left, so the reader asks for more.
  EXPECT_EQ(reader.next(frame), FrameReader::Next::More);

  const std::string good = encode_frame(get_status_frame());
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each header is complete enough to be judged and must be rejected at once.
  const Case cases[] = {
      {"length below the header", std::string("\x03\x00\x00\x00\x01\x00\x05", 7)},
      {"length above the limit", std::string("\x05\x00\x01\x00\x01\x00\x05\x00", 8)},
      {"another version", std::string("\x04\x00\x00\x00\x02\x00\x05\x00", 8)},
      {"unknown operation", std::string("\x04\x00\x00\x00\x01\x00\x06\x00", 8)},
  };
  for (const Case& c : cases) {
    FrameReader bad;
    bad.append(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(bad.next(frame), FrameReader::Next::Malformed) << c.what;
    // The reader does not resynchronise: once malformed, even a well-formed frame appended after
    // it is not returned.
    bad.append(good.data(), good.size());
    EXPECT_EQ(bad.next(frame), FrameReader::Next::Malformed) << c.what << ": nothing after it counts";
  }
}

// ---- activations that fail ----

TEST_F(ComClient, AnUnregisteredClassIsNotRegistered) {
  IUnknown* object = nullptr;
  // With no CLSID key at all, activation reports the class as not registered.
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  // A class key holding only a text, with no server subkey, is still unregistered for both local
  // and in-process activation.
  set_text(std::string("CLSID\\") + kClsidText, nullptr, "registered without a server");
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            REGDB_E_CLASSNOTREG);
  // The out pointer stays null after every failure.
  EXPECT_EQ(object, nullptr);
}

TEST_F(ComClient, AMissingProgramFailsAtOnceWithExecFailure) {
  // The registered server path does not exist, so activation must fail immediately with the exec
  // failure instead of waiting out the activation bound.
  set_text(std::string("CLSID\\") + kClsidText + "\\LocalServer32", nullptr, "\"/nonexistent/Ombrix.exe\"");
  IUnknown* object = nullptr;
  const std::uint64_t start = monotonic_ms();
  EXPECT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object)),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(monotonic_ms() - start, 20000u) << "well within the 30 s bound";
}

TEST_F(ComClient, AProgramThatNeverRegistersIsStartedWithItsArgumentsAndGivenUpAfterTheBound) {
  platformtest::TempDir dir;
  // The record path holds a semicolon, spaces and "$(...)", which a shell would split or expand,
  // so it shows whether arguments reach the program unchanged.
  const std::string record = join_path(dir.path, "started with; $(args).txt");
  set_text(std::string("CLSID\\") + kClsidText + "\\LocalServer32", nullptr,
           std::string("\"") + TEST_COM_IDLE_EXE + "\" \"" + record + "\" second");
  // The activation bound is shortened to 300 ms through the environment and removed afterwards so
  // it does not reach other tests.
  setenv("PELDA_COM_ACTIVATION_TIMEOUT_MS", "300", 1);
  IClassFactory* factory = nullptr;
  const std::uint64_t start = monotonic_ms();
  EXPECT_EQ(CoGetClassObject(kClsid, CLSCTX_ALL, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(monotonic_ms() - start, 20000u) << "the bound came from the setting";
  unsetenv("PELDA_COM_ACTIVATION_TIMEOUT_MS");

  std::vector<std::string> lines;
  // The started program writes four lines to the record file, which is polled until all four are
  // present. The first line carries the pid after a four-character prefix.
  ASSERT_TRUE(testfix::eventually([&] {
    auto text = read_file(record);
    lines.clear();
    for (std::size_t pos = 0; text && pos < text->size();) {
      const std::size_t end = text->find('\n', pos);
      if (end == std::string::npos) break;
      lines.push_back(text->substr(pos, end - pos));
      pos = end + 1;
    }
    return lines.size() == 4;
  }));
  ::kill(std::stoi(lines[0].substr(4)), SIGKILL);
  EXPECT_EQ(lines[1], record) << "one argument, as quoted, no shell";
  EXPECT_EQ(lines[2], "second");
  // The activator adds -Embedding after the registered arguments.
  EXPECT_EQ(lines[3], "-Embedding");
}
