// Shared fixture of the tests of the transform's internal classes (queue, pins, event generator,
// module): a transform object to own pins and queues and to receive their events, a fake device
// source for pins that bind to a source stream, and event read-back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "module/dllmain.h"
#include "pins/custompin.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"
#include "transform/multipinmft.h"

#ifndef EXPECT_HR
#define EXPECT_HR(expected, actual) EXPECT_EQ(::dmfttest::Hr{(expected)}, ::dmfttest::Hr{(actual)})
#define ASSERT_HR(expected, actual) ASSERT_EQ(::dmfttest::Hr{(expected)}, ::dmfttest::Hr{(actual)})
#endif

namespace coretest {

using dmfttest::FakeDeviceSource;
using dmfttest::MakeSample;
using dmfttest::Ref;
using dmfttest::MakeVideoType;
using dmfttest::Mjpg;
using dmfttest::Nv12;
using dmfttest::RefCount;
using dmfttest::Yuy2;

struct Event {
    MediaEventType type;
    GUID extendedType;
    HRESULT status;
    std::optional<UINT32> streamId;  // MF_EVENT_MFT_INPUT_STREAM_ID
};

// Every event the generator holds now, oldest first, without waiting.
inline std::vector<Event> TakeEvents(IMFMediaEventGenerator* generator) {
    std::vector<Event> events;
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        if (FAILED(generator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.GetAddressOf()))) break;
        Event e{};
        event->GetType(&e.type);
        event->GetExtendedType(&e.extendedType);
        event->GetStatus(&e.status);
        UINT32 id = 0;
        if (SUCCEEDED(event->GetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, &id))) e.streamId = id;
        events.push_back(e);
    }
    return events;
}

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_HR(S_OK, MFStartup(MF_VERSION, MFSTARTUP_FULL));
        objectsBefore = g_ObjectCount;
        transform = NewNoThrow<CMultipinMft>();
        ASSERT_TRUE(transform);
    }

    void TearDown() override {
        transform = nullptr;
        source = nullptr;
        EXPECT_EQ(objectsBefore, g_ObjectCount);
        EXPECT_EQ(0, FakeDeviceSource::LiveObjects());
        EXPECT_HR(S_OK, DllCanUnloadNow());
        MFShutdown();
    }

    CMultipinMft* Mft() const { return transform.Get(); }
    IMFMediaEventGenerator* Generator() const { return static_cast<CMediaEventGenerator*>(transform.Get()); }
    std::vector<Event> Events() const { return TakeEvents(Generator()); }

    // An input pin bound to stream id of a fake source with these types (Initialize has run).
    template <class Pin = CInPin>
    ComPtr<Pin> BoundInputPin(DWORD id, const std::vector<dmfttest::TypeSpec>& types,
                              const GUID& category = dmfttest::kCategoryPreview) {
        source = FakeDeviceSource::Make({{id, category, types}});
        if (!source) return nullptr;
        ComPtr<Pin> pin(NewNoThrow<Pin>(source->StreamAttributes(id).Get(), id, Mft()));
        if (!pin || FAILED(pin->Initialize(static_cast<IMFDeviceTransform*>(source.Get())))) return nullptr;
        return pin;
    }

    // An output pin with its queue, offering these types.
    ComPtr<COutPin> OutputPin(DWORD id, const std::vector<dmfttest::TypeSpec>& types) {
        ComPtr<COutPin> pin(NewNoThrow<COutPin>(id, Mft(), nullptr, MFSampleAllocatorUsage_DoesNotAllocate));
        if (!pin) return nullptr;
        for (const dmfttest::TypeSpec& desc : types) {
            if (FAILED(pin->AddMediaType(nullptr, MakeVideoType(desc).Get()))) return nullptr;
        }
        if (FAILED(pin->CreateQueue())) return nullptr;
        return pin;
    }

    // An output pin running with its first type, through ChangeMediaType.
    ComPtr<COutPin> RunningOutputPin(DWORD id) {
        ComPtr<COutPin> pin = OutputPin(id, {Nv12(640, 480, 30)});
        if (!pin) return nullptr;
        ComPtr<IMFMediaType> type;
        if (FAILED(pin->GetMediaTypeAt(0, type.GetAddressOf()))) return nullptr;
        if (FAILED(pin->ChangeMediaType(type.Get(), type.Get(), DeviceStreamState_Run))) return nullptr;
        return pin;
    }

    LONG objectsBefore = 0;
    ComPtr<CMultipinMft> transform;
    ComPtr<FakeDeviceSource> source;
};

}  // namespace coretest
