// IsEqual as the platform computes it (the cases checked against Windows' mfplat), and samples
// with their time stamps, flags and buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

namespace {

// Checks how Media Foundation's data objects behave: comparing media types, time stamps and
// buffers of samples, the system clock, collections and the device manager. The media type tests
// build NV12 types with one helper and alter or omit single attributes, so that a changed result
// can be traced to that attribute. The other tests create their own objects, and no state is
// shared between tests. Media Foundation has to be started before they run, as nothing here does
// it.
ComPtr<IMFMediaType> Nv12(UINT32 width, UINT32 height, UINT32 fpsNum) {
    ComPtr<IMFMediaType> type;
    EXPECT_EQ(MFCreateMediaType(type.GetAddressOf()), S_OK);
    EXPECT_EQ(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), S_OK);
    EXPECT_EQ(type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12), S_OK);
    EXPECT_EQ(MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, width, height), S_OK);
    EXPECT_EQ(MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, fpsNum, 1), S_OK);
    return type;
}

TEST(MediaTypeIsEqual, FlagsAsThePlatformComputesThem) {
    struct Case {
        const char* what;
        void (*change)(IMFMediaType*);
        HRESULT result;
        // The bits 1, 2, 4 and 8 report equal major type, subtype, format data and user data. A
        // different frame rate clears 4, leaving 0xB; a different subtype clears both 2 and 4,
        // leaving 0x9.
        DWORD flags;
    } cases[] = {
        {"identical", [](IMFMediaType*) {}, S_OK, 0xF},
        {"other has an extra attribute", [](IMFMediaType* t) { t->SetUINT32(MF_MT_SAMPLE_SIZE, 460800); }, S_OK, 0xF},
        {"frame rate differs", [](IMFMediaType* t) { MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 15, 1); }, S_FALSE, 0xB},
        {"subtype differs", [](IMFMediaType* t) { t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_MJPG); }, S_FALSE, 0x9},
    };
    for (const Case& c : cases) {
        // Both types are built anew for each case, so they differ only by that case's change.
        ComPtr<IMFMediaType> a = Nv12(640, 480, 30);
        ComPtr<IMFMediaType> b = Nv12(640, 480, 30);
        c.change(b.Get());
        DWORD flags = 0;
        EXPECT_EQ(a->IsEqual(b.Get(), &flags), c.result) << c.what;
        EXPECT_EQ(flags, c.flags) << c.what;
        flags = 0;
        // The comparison has to give the same answer from either side. This matters most for the
        // extra attribute, which is ignored whether the caller or the argument has it.
        EXPECT_EQ(b->IsEqual(a.Get(), &flags), c.result) << c.what << " (reversed)";
        EXPECT_EQ(flags, c.flags) << c.what << " (reversed)";
    }
}

TEST(MediaTypeIsEqual, EitherTypeWithoutMajorTypeIsInvalid) {
    ComPtr<IMFMediaType> full = Nv12(640, 480, 30);
    ComPtr<IMFMediaType> bare;
    ASSERT_EQ(MFCreateMediaType(bare.GetAddressOf()), S_OK);
    ASSERT_EQ(bare->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12), S_OK);
    DWORD flags = 0;
    // The missing major type makes the comparison itself fail, instead of giving S_FALSE for types
    // that differ.
    EXPECT_EQ(full->IsEqual(bare.Get(), &flags), E_INVALIDARG);
    EXPECT_EQ(bare->IsEqual(full.Get(), &flags), E_INVALIDARG);
}

TEST(MediaType, MajorTypeAndFrameSizeHelpers) {
    ComPtr<IMFMediaType> type = Nv12(1920, 1080, 60);
    GUID major = GUID_NULL;
    EXPECT_EQ(type->GetMajorType(&major), S_OK);
    EXPECT_TRUE(IsEqualGUID(major, MFMediaType_Video));
    UINT32 w = 0, h = 0;
    EXPECT_EQ(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &w, &h), S_OK);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    UINT64 packed = 0;
    EXPECT_EQ(type->GetUINT64(MF_MT_FRAME_SIZE, &packed), S_OK);
    // The size is one 64-bit attribute with the width in the upper 32 bits and the height in the
    // lower, so both are set and read together.
    EXPECT_EQ(packed, (1920ull << 32) | 1080);
}

TEST(Sample, TimeStampDurationAndFlags) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
    LONGLONG time = 123;
    EXPECT_EQ(sample->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
    // The failed call leaves the caller's variable as it was. Callers must look at the result
    // code, since no time value marks a missing stamp.
    EXPECT_EQ(time, 123);
    LONGLONG duration = 0;
    EXPECT_EQ(sample->GetSampleDuration(&duration), MF_E_NO_SAMPLE_DURATION);

    ASSERT_EQ(sample->SetSampleTime(0), S_OK);  // zero is a time stamp like any other
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, 0);
    ASSERT_EQ(sample->SetSampleTime(-5), S_OK);
    EXPECT_EQ(sample->GetSampleTime(&time), S_OK);
    EXPECT_EQ(time, -5);
    // Durations are in units of 100 ns, so 333333 is about 33.3 ms, one frame at 30 frames per
    // second.
    ASSERT_EQ(sample->SetSampleDuration(333333), S_OK);
    EXPECT_EQ(sample->GetSampleDuration(&duration), S_OK);
    EXPECT_EQ(duration, 333333);

    // Starts at 1, so reading 0 proves that the call wrote it.
    DWORD flags = 1;
    EXPECT_EQ(sample->GetSampleFlags(&flags), S_OK);
    EXPECT_EQ(flags, 0u);

    // A sample is an attribute store; copying its attributes copies neither time nor buffers.
    ASSERT_EQ(sample->SetUINT32(MFSampleExtension_Discontinuity, 1), S_OK);
    ComPtr<IMFSample> copy;
    ASSERT_EQ(MFCreateSample(copy.GetAddressOf()), S_OK);
    ASSERT_EQ(sample->CopyAllItems(copy.Get()), S_OK);
    UINT32 discontinuity = 0;
    EXPECT_EQ(copy->GetUINT32(MFSampleExtension_Discontinuity, &discontinuity), S_OK);
    EXPECT_EQ(discontinuity, 1u);
    // The source sample has the time -5, but time is not stored as an attribute and so is not
    // copied.
    EXPECT_EQ(copy->GetSampleTime(&time), MF_E_NO_SAMPLE_TIMESTAMP);
}

TEST(Sample, BuffersAndContiguousCopy) {
    ComPtr<IMFSample> sample;
    ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
    const char* parts[] = {"abc", "defg"};
    for (const char* part : parts) {
        ComPtr<IMFMediaBuffer> buffer;
        ASSERT_EQ(MFCreateMemoryBuffer(16, buffer.GetAddressOf()), S_OK);
        BYTE* data = nullptr;
        // current starts at 1 to prove that Lock reports the length 0 of a new buffer.
        DWORD max = 0, current = 1;
        ASSERT_EQ(buffer->Lock(&data, &max, &current), S_OK);
        EXPECT_EQ(max, 16u);
        EXPECT_EQ(current, 0u);
        std::memcpy(data, part, std::strlen(part));
        ASSERT_EQ(buffer->Unlock(), S_OK);
        // Writing through the locked pointer does not change the length. Without this call the
        // buffer would still count as empty, and its bytes would be missing from the total and the
        // joined copy.
        ASSERT_EQ(buffer->SetCurrentLength(static_cast<DWORD>(std::strlen(part))), S_OK);
        // One more than the capacity of 16 is refused, and the length set just before stays in
        // force, as the total below shows.
        EXPECT_EQ(buffer->SetCurrentLength(17), E_INVALIDARG);
        ASSERT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
    }
    DWORD count = 0, total = 0;
    EXPECT_EQ(sample->GetBufferCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(sample->GetTotalLength(&total), S_OK);
    // The sum of the current lengths, 3 and 4, not of the two capacities of 16.
    EXPECT_EQ(total, 7u);

    ComPtr<IMFMediaBuffer> joined;
    // Besides returning the joined buffer, this replaces the sample's own buffers with it, which
    // is why the count drops from 2 to 1 below.
    ASSERT_EQ(sample->ConvertToContiguousBuffer(joined.GetAddressOf()), S_OK);
    BYTE* data = nullptr;
    DWORD current = 0;
    // The capacity is not needed here, and Lock accepts null for it.
    ASSERT_EQ(joined->Lock(&data, nullptr, &current), S_OK);
    ASSERT_EQ(current, 7u);
    EXPECT_EQ(std::memcmp(data, "abcdefg", 7), 0);
    joined->Unlock();
    EXPECT_EQ(sample->GetBufferCount(&count), S_OK);
    EXPECT_EQ(count, 1u);

    ComPtr<IMFMediaBuffer> none;
    // Index 1 was valid before the buffers were joined; now only index 0 is left.
    EXPECT_EQ(sample->GetBufferByIndex(1, none.GetAddressOf()), E_INVALIDARG);
    EXPECT_EQ(sample->RemoveAllBuffers(), S_OK);
    EXPECT_EQ(sample->GetBufferCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

TEST(SystemTime, AdvancesInHundredNanosecondUnits) {
    const MFTIME before = MFGetSystemTime();
    // 20 ms are 200000 units, so the lower bound of 150000 forgives 5 ms.
    Sleep(20);
    const MFTIME elapsed = MFGetSystemTime() - before;
    EXPECT_GE(elapsed, 150000);   // 15 ms, allowing for a coarse clock
    EXPECT_LT(elapsed, 50000000);  // well under 5 s
}

TEST(Collection, HoldsOneReferencePerElement) {
    ComPtr<IMFCollection> collection;
    ASSERT_EQ(MFCreateCollection(collection.GetAddressOf()), S_OK);
    ComPtr<IMFAttributes> a, b;
    ASSERT_EQ(MFCreateAttributes(a.GetAddressOf(), 0), S_OK);
    ASSERT_EQ(MFCreateAttributes(b.GetAddressOf(), 0), S_OK);
    ASSERT_EQ(collection->AddElement(a.Get()), S_OK);
    // Inserting at 0 moves the existing element up, so the order becomes b, a.
    ASSERT_EQ(collection->InsertElementAt(0, b.Get()), S_OK);
    DWORD count = 0;
    EXPECT_EQ(collection->GetElementCount(&count), S_OK);
    EXPECT_EQ(count, 2u);
    ComPtr<IUnknown> first;
    EXPECT_EQ(collection->GetElement(0, first.GetAddressOf()), S_OK);
    EXPECT_EQ(first.Get(), static_cast<IUnknown*>(b.Get()));
    ComPtr<IUnknown> removed;
    // The removed element is handed to the caller together with a reference, which the ComPtr
    // releases.
    EXPECT_EQ(collection->RemoveElement(1, removed.GetAddressOf()), S_OK);
    EXPECT_EQ(removed.Get(), static_cast<IUnknown*>(a.Get()));
    EXPECT_EQ(collection->RemoveAllElements(), S_OK);
}

TEST(DeviceManager, AnswersItsInterface) {
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    ASSERT_EQ(MFCreateDXGIDeviceManager(&token, manager.GetAddressOf()), S_OK);
    ComPtr<IMFDXGIDeviceManager> same;
    EXPECT_EQ(manager->QueryInterface(IID_IMFDXGIDeviceManager, same.ReleaseAndGetVoidAddressOf()), S_OK);
    EXPECT_EQ(same.Get(), manager.Get());
    ComPtr<IMFAttributes> not_attributes;
    // An interface the object lacks must be refused with E_NOINTERFACE.
    EXPECT_EQ(manager->QueryInterface(IID_IMFAttributes, not_attributes.ReleaseAndGetVoidAddressOf()),
              E_NOINTERFACE);
}

}  // namespace
