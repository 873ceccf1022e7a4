// The in-process registry store behind the Reg* functions.
#include <gtest/gtest.h>

#include <cwchar>

#include "platform/testing.h"

namespace {
namespace pt = platform::testing;

// Drives the in-process registry store through the Win32 Reg* calls, then checks it through those
// same calls and through the platform::testing readers, which look at the store without opening a
// key. The store is shared by the tests, so the fixture empties it before and after each one.
// Create and SetString hand back the raw status instead of asserting, which lets a test expect a
// failure as well as a success. A key obtained from Create is the caller's to close.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { pt::RegistryClear(); }
    void TearDown() override { pt::RegistryClear(); }

    static LSTATUS Create(LPCWSTR path, HKEY* key, DWORD* disposition = nullptr) {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                               nullptr, key, disposition);
    }
    // The size is in bytes and counts the terminating null, as REG_SZ data requires: "Both" is
    // stored as 5 * sizeof(WCHAR) bytes. A null name writes the key's default value.
    static LSTATUS SetString(HKEY key, LPCWSTR name, LPCWSTR value) {
        return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                              static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(WCHAR)));
    }
};

TEST_F(RegistryTest, CreateSetReadBackAndReopenWithoutRegardToCase) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(Create(L"Software\\Classes\\CLSID\\{ABC}\\InprocServer32", &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(SetString(key, nullptr, L"C:\\dmft.dll"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(key, L"ThreadingModel", L"Both"), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Only the leaf InprocServer32 was named in the create call, so this also shows that missing
    // parent keys are made on the way. In the next check the empty name reads back the default
    // value that was written with a null name.
    EXPECT_TRUE(pt::RegistryKeyExists(L"software\\classes\\clsid\\{abc}"));
    EXPECT_EQ(pt::RegistryReadString(L"Software\\Classes\\CLSID\\{ABC}\\InprocServer32", L""), L"C:\\dmft.dll");
    EXPECT_EQ(pt::RegistryReadString(L"SOFTWARE\\CLASSES\\CLSID\\{ABC}\\INPROCSERVER32", L"threadingmodel"), L"Both");

    ASSERT_EQ(Create(L"SOFTWARE\\classes\\Clsid\\{abc}", &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    // The classes root is the machine's Software\Classes.
    HKEY classes = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{ABC}\\InprocServer32", 0, KEY_READ, &classes), ERROR_SUCCESS);
    WCHAR text[32];
    DWORD type = 0, size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(classes, L"ThreadingModel", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(text, L"Both");
    // Two bytes cannot hold the string, so the query fails and reports the size it needs: four
    // characters and the null, five WCHARs.
    size = 2;
    EXPECT_EQ(RegQueryValueExW(classes, L"ThreadingModel", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 5 * sizeof(WCHAR));
    EXPECT_EQ(RegQueryValueExW(classes, L"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(classes);
}

TEST_F(RegistryTest, DeleteTreeRemovesTheKeyAndEverythingBelow) {
    HKEY key = nullptr;
    ASSERT_EQ(Create(L"Software\\Classes\\CLSID\\{ABC}\\InprocServer32", &key), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{abc}"), ERROR_SUCCESS);
    EXPECT_FALSE(pt::RegistryKeyExists(L"Software\\Classes\\CLSID\\{ABC}"));
    // The delete stops at the named key; its parent stays.
    EXPECT_TRUE(pt::RegistryKeyExists(L"Software\\Classes\\CLSID"));
    EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{ABC}"), ERROR_FILE_NOT_FOUND);
    HKEY missing = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{ABC}", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, DeniedWritesUnderTheMachineKeyFailWithAccessDenied) {
    HKEY key = nullptr;
    // Opened before writes are denied, so the SetString below shows that the denial applies to a
    // handle that already exists, not just to creating keys.
    ASSERT_EQ(Create(L"Software\\Existing", &key), ERROR_SUCCESS);
    pt::RegistryDenyWrites(true);
    HKEY denied = nullptr;
    EXPECT_EQ(Create(L"Software\\New", &denied), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetString(key, nullptr, L"x"), ERROR_ACCESS_DENIED);
    // A refused call must leave no trace: neither the new key nor a default value on the existing
    // one.
    EXPECT_FALSE(pt::RegistryKeyExists(L"Software\\New"));
    EXPECT_FALSE(pt::RegistryReadValue(L"Software\\Existing", L"").has_value());
    // The user's key is not the machine's.
    HKEY user = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Mine", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(user);
    pt::RegistryDenyWrites(false);
    // The handle that was refused works again once the denial is lifted, so the refusal does not
    // stick to it.
    EXPECT_EQ(SetString(key, nullptr, L"x"), ERROR_SUCCESS);
    RegCloseKey(key);
    // A closed handle is no longer accepted; closing it twice is reported as an error.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

}  // namespace
