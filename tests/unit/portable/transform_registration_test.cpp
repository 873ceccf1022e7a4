// Self-registration: the class key layout in the registry, repeated registration,
// unregistration, and registration without write access.

#include <link.h>

#include <cstring>
#include <filesystem>

#include "module/dllmain.h"
#include "platform/testing.h"
#include "support/portable/executable.h"
#include "unit/transform_fixture.h"

// Runs the module's exported registration calls and reads their effect back from the test
// platform's registry. The fixture attaches the module to the test executable and works out the
// class key, the server key and the module path that the tests compare against. After each test it
// empties the registry, detaches and checks that the module could unload. The last test goes
// around the exports and calls RegisterInProcServer itself, because only there can it choose the
// module handle.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace dmfttest {
namespace {

namespace pt = platform::testing;

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        pt::RegistryDenyWrites(false);
        pt::RegistryClear();
        // Attached with the executable's handle, the same one modulePath is read from below, so
        // InProcServer32 is expected to name the test executable.
        ASSERT_TRUE(DllMain(ExecutableHandle(), DLL_PROCESS_ATTACH, nullptr));
        WCHAR clsid[39] = {};
        // StringFromGUID2 counts the terminator: 38 visible characters and one null make 39.
        ASSERT_EQ(39, StringFromGUID2(CLSID_MultipinMft, clsid, 39));
        classKey = std::wstring(L"Software\\Classes\\CLSID\\") + clsid;
        serverKey = classKey + L"\\InProcServer32";
        WCHAR path[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(ExecutableHandle(), path, MAX_PATH);
        ASSERT_GT(length, 0u);
        modulePath.assign(path, length);
    }
    void TearDown() override {
        // A test that stops at a failed assertion may leave writes denied, so they are allowed
        // again before the clear.
        pt::RegistryDenyWrites(false);
        pt::RegistryClear();
        DllMain(ExecutableHandle(), DLL_PROCESS_DETACH, nullptr);
        EXPECT_HR(S_OK, DllCanUnloadNow());
    }

    // The value is REG_SZ holding the text and its terminator, and nothing else.
    static void ExpectString(const std::wstring& key, const std::wstring& name, const std::wstring& text) {
        SCOPED_TRACE(testing::Message() << "value \"" << std::string(name.begin(), name.end()) << "\"");
        const std::optional<pt::RegistryValue> value = pt::RegistryReadValue(key, name);
        // A fatal failure here leaves only this helper; the calling test goes on with its next
        // check.
        ASSERT_TRUE(value);
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), value->type);
        ASSERT_EQ((text.size() + 1) * sizeof(WCHAR), value->data.size());
        std::wstring stored(text.size() + 1, L'?');
        std::memcpy(stored.data(), value->data.data(), value->data.size());
        EXPECT_EQ(text + L'\0', stored);
    }

    std::wstring classKey;
    std::wstring serverKey;
    std::wstring modulePath;
};

TEST_F(RegistrationTest, RegistersTheClassTwiceWithTheSameLayout) {
    // The key carries the class identifier in its registry form: braces, upper-case hexadecimal.
    const std::wstring guidText = classKey.substr(classKey.rfind(L'\\') + 1);
    // 32 hexadecimal digits, 4 hyphens and 2 braces.
    ASSERT_EQ(38u, guidText.size());
    EXPECT_EQ(guidText.npos, guidText.find_first_of(L"abcdef"));
    for (int pass = 1; pass <= 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_HR(S_OK, DllRegisterServer());
        ExpectString(classKey, L"", L"Multiple MFTs");
        ExpectString(serverKey, L"", modulePath);
        ExpectString(serverKey, L"ThreadingModel", L"Both");
    }
}

TEST_F(RegistrationTest, UnregisterRemovesTheClassKeyAndTolerantlyRepeats) {
    ASSERT_HR(S_OK, DllRegisterServer());
    // Shows that the keys existed, so their absence below is the work of DllUnregisterServer.
    ASSERT_TRUE(pt::RegistryKeyExists(serverKey));
    EXPECT_HR(S_OK, DllUnregisterServer());
    EXPECT_FALSE(pt::RegistryKeyExists(serverKey));
    EXPECT_FALSE(pt::RegistryKeyExists(classKey));
    // With the keys already gone, a second call must still succeed.
    EXPECT_HR(S_OK, DllUnregisterServer());
}

TEST_F(RegistrationTest, WithoutWriteAccessNothingIsWritten) {
    pt::RegistryDenyWrites(true);
    EXPECT_HR(static_cast<HRESULT>(0x80070005), DllRegisterServer());
    pt::RegistryDenyWrites(false);
    EXPECT_FALSE(pt::RegistryKeyExists(classKey));
}

TEST_F(RegistrationTest, AModuleWhosePathCannotBeReadFailsAndLeavesNoKeyOpen) {
    // Compared as a difference, so handles already open before the call do not matter.
    const long openBefore = pt::RegistryOpenHandles();
    // An address inside no loaded module stands for a handle that names none.
    const HINSTANCE noModule = reinterpret_cast<HINSTANCE>(&modulePath);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
              RegisterInProcServer(noModule, CLSID_MultipinMft, L"Multiple MFTs", L"Both"));
    EXPECT_EQ(openBefore, pt::RegistryOpenHandles());
    EXPECT_FALSE(pt::RegistryKeyExists(serverKey));
}

// A module path of MAX_PATH characters or more cannot be read whole: a path cut at the buffer's
// end names another file, so nothing is registered. The module is a copy of a small system library
// loaded from a deep directory (a copy, so that the loader does not take it for the original).
TEST_F(RegistrationTest, AModulePathAsLongAsMaxPathFailsAndWritesNoKey) {
    namespace fs = std::filesystem;
    const fs::path library = "/lib/x86_64-linux-gnu/libutil.so.1";
    if (!fs::exists(library)) GTEST_SKIP() << "no small library to load from a long path";
    const fs::path root = fs::path(::testing::TempDir()) / "long-module-path";
    fs::path dir = root;
    while (dir.native().size() < MAX_PATH) dir /= std::string(40, 'd');
    std::error_code error;
    fs::create_directories(dir, error);
    ASSERT_FALSE(error) << error.message();
    const fs::path copy = dir / "module.so";
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing, error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_GE(copy.native().size(), static_cast<size_t>(MAX_PATH));
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(handle) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(0, dlinfo(handle, RTLD_DI_LINKMAP, &map));
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(map->l_addr);

    const long openBefore = pt::RegistryOpenHandles();
    EXPECT_TRUE(FAILED(RegisterInProcServer(module, CLSID_MultipinMft, L"Multiple MFTs", L"Both")));
    EXPECT_EQ(openBefore, pt::RegistryOpenHandles());
    EXPECT_FALSE(pt::RegistryKeyExists(serverKey));
    dlclose(handle);
    fs::remove_all(root, error);
}

}  // namespace
}  // namespace dmfttest
