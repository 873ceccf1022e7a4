// Shared fixture of the transform's black-box tests: a transform created through the module's
// class factory, initialized with a fake device source, driven as the camera pipeline drives it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/ids.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

#define EXPECT_HR(expected, actual) EXPECT_EQ(::dmfttest::Hr{(expected)}, ::dmfttest::Hr{(actual)})
#define ASSERT_HR(expected, actual) ASSERT_EQ(::dmfttest::Hr{(expected)}, ::dmfttest::Hr{(actual)})

namespace dmfttest {

// A key no component uses, for probing whether two handles share one attribute store.
// {7A1C2E90-3B4D-4F5E-8A6B-9C0D1E2F3A4B}
inline constexpr GUID kProbeKey = {0x7a1c2e90, 0x3b4d, 0x4f5e, {0x8a, 0x6b, 0x9c, 0x0d, 0x1e, 0x2f, 0x3a, 0x4b}};

// Two ordinary streams, 5 and 9. Output 0 (fed by 5) offers NV12 640x480 and MJPG 1280x720 (the
// source's YUY2 type is left out); output 1 (fed by 9) offers NV12 1920x1080@30 and 1280x720@15.
inline std::vector<StreamSpec> TwoStreamLayout() {
    return {
        {5, kCategoryPreview, {Nv12(640, 480, 30), Yuy2(640, 480, 30), Mjpg(1280, 720, 30)}},
        {9, kCategoryCapture, {Nv12(1920, 1080, 30), Nv12(1280, 720, 15)}},
    };
}

// True when both stores hold exactly the same items.
inline bool SameItems(IMFAttributes* a, IMFAttributes* b) {
    BOOL same = FALSE;
    return a && b && SUCCEEDED(a->Compare(b, MF_ATTRIBUTES_MATCH_ALL_ITEMS, &same)) && same;
}

// A string attribute, or nullopt when it cannot be read.
inline std::optional<std::wstring> StringItem(IMFAttributes* attributes, REFGUID key) {
    WCHAR* text = nullptr;
    UINT32 length = 0;
    if (FAILED(attributes->GetAllocatedString(key, &text, &length))) return std::nullopt;
    std::wstring value(text, length);
    CoTaskMemFree(text);
    return value;
}

// Runs a call that must not block on its own thread; kTimedOut when it does not return in time.
inline HRESULT Bounded(std::function<HRESULT()> call) { return AsyncCall(std::move(call)).Wait().value_or(kTimedOut); }

// Further checks after every transform test, installed where the platform can count its live
// objects.
inline void (*g_afterEachTransformTest)() = nullptr;

class TransformTest : public ::testing::Test {
protected:
    // Everything the test made is released first; then no transform, factory, server lock or
    // fake object may be left.
    void TearDown() override {
        pipeline.reset();
        source = nullptr;
        EXPECT_EQ(0, FakeDeviceSource::LiveObjects());
        EXPECT_HR(S_OK, DllCanUnloadNow());
        if (g_afterEachTransformTest) g_afterEachTransformTest();
    }

    // Creates the transform and initializes it with a source of this layout; configure may
    // adjust the source first. Use with ASSERT_NO_FATAL_FAILURE.
    void Start(const std::vector<StreamSpec>& layout,
               const std::function<void(FakeDeviceSource&)>& configure = nullptr,
               const wchar_t* symbolicLink = nullptr) {
        source = FakeDeviceSource::Make(layout);
        ASSERT_TRUE(source);
        if (configure) configure(*source);
        pipeline = std::make_unique<Pipeline>();
        ASSERT_HR(S_OK, pipeline->Create());
        ASSERT_HR(S_OK, pipeline->Initialize(static_cast<IMFDeviceTransform*>(source.Get()), symbolicLink));
    }

    IMFDeviceTransform* T() const { return pipeline->Transform(); }

    // A copy of the output stream's type at index; null if there is none.
    ComPtr<IMFMediaType> OutputType(DWORD outputStreamId, DWORD index) const {
        ComPtr<IMFMediaType> type;
        T()->GetOutputAvailableType(outputStreamId, index, type.GetAddressOf());
        return type;
    }

    // Sets the output stream to the state with its type at index, through the handshake.
    HRESULT StartOutput(DWORD outputStreamId, DWORD typeIndex, DeviceStreamState state = DeviceStreamState_Run) {
        ComPtr<IMFMediaType> type = OutputType(outputStreamId, typeIndex);
        if (!type) return E_UNEXPECTED;
        return pipeline->SetOutputState(outputStreamId, type.Get(), state);
    }

    DeviceStreamState OutputState(DWORD outputStreamId) const {
        DeviceStreamState state = static_cast<DeviceStreamState>(-1);
        T()->GetOutputStreamState(outputStreamId, &state);
        return state;
    }
    DeviceStreamState InputState(DWORD inputStreamId) const {
        DeviceStreamState state = static_cast<DeviceStreamState>(-1);
        T()->GetInputStreamState(inputStreamId, &state);
        return state;
    }

    // ProcessInput with a reference of the caller's own: the transform takes over that one.
    HRESULT Deliver(DWORD inputStreamId, IMFSample* sample) const {
        sample->AddRef();
        return T()->ProcessInput(inputStreamId, sample, 0);
    }

    // ProcessOutput for one stream; the sample (if any) is handed to the caller.
    HRESULT Collect(DWORD outputStreamId, ComPtr<IMFSample>* sample) const {
        MFT_OUTPUT_DATA_BUFFER buffer{outputStreamId, nullptr, 0, nullptr};
        DWORD status = 0;
        const HRESULT hr = T()->ProcessOutput(0, 1, &buffer, &status);
        sample->Attach(buffer.pSample);
        return hr;
    }

    std::vector<DWORD> StreamIds(bool inputs) const {
        DWORD inputCount = 0, outputCount = 0;
        if (FAILED(T()->GetStreamCount(&inputCount, &outputCount))) return {};
        std::vector<DWORD> in(inputCount + 1), out(outputCount + 1);
        if (FAILED(T()->GetStreamIDs(inputCount, in.data(), outputCount, out.data()))) return {};
        in.resize(inputCount);
        out.resize(outputCount);
        return inputs ? in : out;
    }

    ComPtr<FakeDeviceSource> source;
    std::unique_ptr<Pipeline> pipeline;
};

}  // namespace dmfttest
