// The module: the class factory and DllCanUnloadNow, with the two counters behind it, the entry
// point's ignored reasons, and the trace control callback's bookkeeping.
#include "module/ids.h"
#include "unit/core_fixture.h"

namespace coretest {
namespace {

// Brackets the tests with a snapshot of the two module-wide counters. SetUp starts Media
// Foundation and records both, and TearDown demands the same values again and a module that may
// unload. The counters are globals shared by the tests, so a test that takes a lock or creates a
// transform has to give it back before its body ends. The bodies drive the exported functions
// directly, get their factories from Factory(), and read the counters between steps to see which
// object holds the module.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HR(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL));
        locksBefore = g_LockCount;
        objectsBefore = g_ObjectCount;
    }
    void TearDown() override {
        EXPECT_EQ(locksBefore, g_LockCount);
        EXPECT_EQ(objectsBefore, g_ObjectCount);
        EXPECT_HR(S_OK, DllCanUnloadNow());
        MFShutdown();
    }

    // A live factory adds one to g_LockCount, so a test releases it before comparing counts.
    // EXPECT is used because ASSERT cannot return from a non-void function; after a failure the
    // pointer may therefore be empty.
    static ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> factory;
        EXPECT_HR(S_OK, DllGetClassObject(CLSID_MultipinMft, IID_IClassFactory, factory.ReleaseAndGetVoidAddressOf()));
        return factory;
    }

    // The zero matters if MFStartup fails: SetUp then returns before the snapshot, and TearDown
    // still runs and compares.
    LONG locksBefore = 0;
    LONG objectsBefore = 0;
};

TEST_F(ModuleTest, ClassObjectIsHandedOutOnlyForTheTransformsClass) {
    const GUID otherClsid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    struct Case {
        const char* name;
        const GUID* clsid;
        const GUID* iid;
        HRESULT expected;
    };
    const Case cases[] = {
        {"factory", &CLSID_MultipinMft, &IID_IClassFactory, S_OK},
        {"unknown", &CLSID_MultipinMft, &IID_IUnknown, S_OK},
        {"other class", &otherClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"interface the factory lacks", &CLSID_MultipinMft, &IID_IMFDeviceTransform, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts non-null, so the null expected after a failure must have been written by the
        // call.
        void* out = reinterpret_cast<void*>(0x1);
        EXPECT_HR(c.expected, DllGetClassObject(*c.clsid, *c.iid, &out));
        if (FAILED(c.expected)) {
            EXPECT_EQ(nullptr, out);
            EXPECT_EQ(locksBefore, g_LockCount) << "no factory is left behind";
            continue;
        }
        ComPtr<IUnknown> factory;
        // Attach adopts the reference the call handed over without adding one, so the count of 1
        // below is the factory's own.
        factory.Attach(static_cast<IUnknown*>(out));
        EXPECT_EQ(locksBefore + 1, g_LockCount);
        EXPECT_EQ(1u, RefCount(factory.Get()));
        EXPECT_HR(S_FALSE, DllCanUnloadNow());
        factory = nullptr;
        EXPECT_HR(S_OK, DllCanUnloadNow()) << "the factory's release lets the module go";
    }
}

TEST_F(ModuleTest, FactoryCreatesCountedTransformsAndRefusesAggregation) {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    void* out = reinterpret_cast<void*>(0x1);
    // Any non-null outer object asks for aggregation; the factory is merely at hand.
    EXPECT_HR(CLASS_E_NOAGGREGATION, factory->CreateInstance(factory.Get(), IID_IMFDeviceTransform, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x1), out) << "the out pointer is not touched";
    EXPECT_HR(E_POINTER, factory->CreateInstance(nullptr, IID_IMFDeviceTransform, nullptr));
    // out still holds 0x1 from the refusal above, so the null checked next comes from this call.
    EXPECT_HR(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(objectsBefore, g_ObjectCount) << "a refused query destroys the new transform";

    ComPtr<IMFDeviceTransform> transform;
    ASSERT_HR(S_OK, factory->CreateInstance(nullptr, IID_IMFDeviceTransform, transform.ReleaseAndGetVoidAddressOf()));
    EXPECT_EQ(objectsBefore + 1, g_ObjectCount);
    EXPECT_EQ(1u, RefCount(transform.Get()));
    // With the factory gone, its lock is gone too, and S_FALSE can come from the object counter
    // alone.
    factory = nullptr;
    EXPECT_HR(S_FALSE, DllCanUnloadNow()) << "a live transform keeps the module";
    transform = nullptr;
    EXPECT_EQ(objectsBefore, g_ObjectCount);
    EXPECT_HR(S_OK, DllCanUnloadNow());
}

TEST_F(ModuleTest, ServerLocksKeepTheModuleLoaded) {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_HR(S_OK, factory->LockServer(TRUE));
    EXPECT_HR(S_OK, factory->LockServer(TRUE));
    EXPECT_HR(S_OK, factory->LockServer(FALSE));
    factory = nullptr;
    // From a start of 0: the factory makes 1, the two locks 3, the unlock 2, and the factory's
    // release 1. The server lock outlives the factory that took it.
    EXPECT_EQ(locksBefore + 1, g_LockCount);
    EXPECT_HR(S_FALSE, DllCanUnloadNow());

    // A new factory can undo the old one's lock because the count belongs to the module. From 1:
    // factory 2, unlocks 1 and 0, release -1.
    factory = Factory();
    EXPECT_HR(S_OK, factory->LockServer(FALSE));
    // An unbalanced unlock goes below zero, which also keeps the module.
    EXPECT_HR(S_OK, factory->LockServer(FALSE));
    factory = nullptr;
    EXPECT_EQ(locksBefore - 1, g_LockCount);
    EXPECT_HR(S_FALSE, DllCanUnloadNow());
    // Brings the count from -1 back to 0, which TearDown's comparison needs.
    factory = Factory();
    EXPECT_HR(S_OK, factory->LockServer(TRUE));
    factory = nullptr;
}

TEST_F(ModuleTest, EntryPointIgnoresThreadNotifications) {
    const HINSTANCE module = g_hModule;
    // The two thread reasons and a value Windows does not define. The false module handle passed
    // with them would show up in g_hModule if it were stored.
    const DWORD reasons[] = {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, 77};
    for (DWORD reason : reasons) {
        EXPECT_TRUE(DllMain(reinterpret_cast<HINSTANCE>(0x1234), reason, nullptr));
        EXPECT_EQ(module, g_hModule);
    }
}

TEST_F(ModuleTest, TraceControlCallbackDisablesAndRejectsOtherRequests) {
    TraceControlBlock block{};
    // Non-zero values, so that both keeping and clearing them can be seen.
    block.loggerHandle = 42;
    block.level = 4;
    block.flags = 4;
    ULONG size = 99;
    EXPECT_EQ(static_cast<ULONG>(ERROR_INVALID_PARAMETER), TraceControlCallback(WMI_GET_ALL_DATA, &block, &size, nullptr));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(42u, block.loggerHandle) << "an unknown request changes nothing";
    EXPECT_EQ(4, block.level);

    // Set again because the rejected request has already zeroed it; both outcomes must report a
    // size of 0.
    size = 99;
    EXPECT_EQ(static_cast<ULONG>(ERROR_SUCCESS), TraceControlCallback(WMI_DISABLE_EVENTS, &block, &size, nullptr));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(0u, block.loggerHandle);
    EXPECT_EQ(0, block.level);
    EXPECT_EQ(0u, block.flags);
}

}  // namespace
}  // namespace coretest
