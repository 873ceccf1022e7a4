// Whole sessions with the transform leave no platform object behind: every attribute store,
// media type, sample, event, event queue and kernel event the transform made or held is gone
// once the pipeline has let go of it, also when it lets go without Shutdown. The same check runs
// after every other transform test of this build.
#include "platform/testing.h"
#include "unit/transform_fixture.h"

namespace dmfttest {
namespace {

namespace pt = platform::testing;

// {6B5A4938-2716-4F05-9E8D-7C6B5A493827}
constexpr GUID kPluginClsid = {0x6b5a4938, 0x2716, 0x4f05, {0x9e, 0x8d, 0x7c, 0x6b, 0x5a, 0x49, 0x38, 0x27}};

// Every transform test, here and in the shared sources, ends with no live platform object.
void NoLivePlatformObjects() {
    EXPECT_EQ(0, pt::LiveObjectsTotal());
    EXPECT_EQ(0, pt::LiveKernelEvents());
}
[[maybe_unused]] const bool g_leakCheckInstalled = (g_afterEachTransformTest = &NoLivePlatformObjects, true);

class TransformLifetimeTest : public TransformTest {
protected:
    void SetUp() override {
        ASSERT_EQ(0, pt::LiveObjectsTotal()) << "left over by an earlier test";
        ASSERT_EQ(0, pt::LiveKernelEvents()) << "left over by an earlier test";
    }

    // Output 0 runs and streaming has begun; two samples wait in output 0's queue.
    void StartSession(const std::vector<StreamSpec>& layout) {
        ASSERT_NO_FATAL_FAILURE(Start(layout));
        ASSERT_HR(S_OK, StartOutput(0, 0));
        ASSERT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING));
        for (int i = 0; i < 2; ++i) {
            ComPtr<IMFSample> sample = MakeSample(i);
            ASSERT_TRUE(sample);
            ASSERT_HR(S_OK, Deliver(5, sample.Get()));
        }
    }
};

TEST_F(TransformLifetimeTest, FullSession) {
    ASSERT_NO_FATAL_FAILURE(StartSession({
        {5, kCategoryPreview, {Nv12(640, 480, 30), Yuy2(640, 480, 30)}, 1, 1, kPluginClsid},
        {9, kCategoryCapture, {Mjpg(1280, 720, 30)}},
        {11, kCategoryCustom, {Nv12(320, 240, 30)}},
    }));
    ComPtr<IMFSample> out;
    ASSERT_HR(S_OK, Collect(0, &out));
    ASSERT_TRUE(out);
    out = nullptr;
    ComPtr<IMFSample> custom = MakeSample(7);
    EXPECT_HR(S_OK, Deliver(11, custom.Get()));
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    ASSERT_HR(S_OK, MFCreateDXGIDeviceManager(&token, manager.GetAddressOf()));
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_SET_D3D_MANAGER,
                                      reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(manager.Get()))));
    EXPECT_HR(S_OK, StartOutput(1, 0));
    EXPECT_HR(S_OK, pipeline->Message(MFT_MESSAGE_NOTIFY_END_STREAMING));
    EXPECT_HR(S_OK, pipeline->Shutdown());
}

TEST_F(TransformLifetimeTest, ReleaseWithoutShutdown) {
    ASSERT_NO_FATAL_FAILURE(StartSession(TwoStreamLayout()));
    pipeline->ShutdownOnDestroy(false);
    EXPECT_EQ(0u, pipeline->ReleaseTransform());
}

TEST_F(TransformLifetimeTest, ReleaseWithoutShutdownWithAnExtensionPlugin) {
    // The plug-in's connection point on output 0 is the transform's own camera control.
    ASSERT_NO_FATAL_FAILURE(StartSession({
        {5, kCategoryPreview, {Nv12(640, 480, 30)}, std::nullopt, std::nullopt, kPluginClsid},
        {9, kCategoryCapture, {Nv12(640, 480, 30)}},
    }));
    pipeline->ShutdownOnDestroy(false);
    IMFShutdown* const survivor = pipeline->Query<IMFShutdown>(IID_IMFShutdown).Get();
    const ULONG left = pipeline->ReleaseTransform();
    EXPECT_EQ(0u, left);
    if (left != 0) {
        // The transform kept itself alive: break that cycle so that later tests start clean.
        survivor->AddRef();
        survivor->Shutdown();
        survivor->Release();
    }
}

TEST_F(TransformLifetimeTest, ShutdownWhileAHandshakeWaits) {
    ASSERT_NO_FATAL_FAILURE(StartSession(TwoStreamLayout()));
    pipeline->SetAutoAnswer(false);
    {
        ComPtr<IMFMediaType> type = OutputType(1, 1);
        AsyncCall change([t = ComPtr<IMFDeviceTransform>(T()), type] {
            return t->SetOutputStreamState(1, type.Get(), DeviceStreamState_Run, 0);
        });
        ASSERT_TRUE(pipeline->WaitForEvent(EventIs(METransformInputStreamStateChanged, 9)));
        EXPECT_HR(S_OK, pipeline->Shutdown());
        EXPECT_HR(MF_E_SHUTDOWN, change.Wait().value_or(kTimedOut));
    }
}

TEST_F(TransformLifetimeTest, FailedInitialization) {
    source = FakeDeviceSource::Make({
        {5, kCategoryPreview, {Nv12(640, 480, 30)}},
        {9, kCategoryCapture, {Nv12(640, 480, 30)}},
        {11, std::nullopt, {Nv12(640, 480, 30)}},
    });
    ASSERT_TRUE(source);
    pipeline = std::make_unique<Pipeline>();
    ASSERT_HR(S_OK, pipeline->Create());
    EXPECT_HR(MF_E_ATTRIBUTENOTFOUND, pipeline->Initialize(static_cast<IMFDeviceTransform*>(source.Get())));
}

}  // namespace
}  // namespace dmfttest
