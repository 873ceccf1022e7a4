// Bad input on every face of an initialized, streaming transform: each pointer argument null in
// turn and each identifier out of range gives a defined HRESULT, does not crash and changes no
// observable state (stream counts and identifiers, input, preferred and output states, current
// output types, pending handshakes, the device's request count where the call must not reach it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/capabilities.h"
#include "module/dllmain.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

namespace dmfttest {
namespace {

// The rows pair these bad identifiers with otherwise valid arguments where the call allows it.
// kNoInput lies far past the four input streams, while kNoOutput sits right on the boundary: with
// two outputs, a check written as id <= count instead of id < count would let 2 through.
constexpr DWORD kNoInput = 99;         // no input stream has this identifier
constexpr DWORD kNoOutput = 2;         // equal to the output stream count of the mixed profile
constexpr DWORD kHuge = 0xFFFFFFFF;    // out of range for every kind of identifier
// The top bit is set, so FAILED() holds for it. No row lists it as accepted, so a wrapper that
// returns it makes its row fail, and the printed code tells that failure apart from a plain wrong
// HRESULT.
constexpr HRESULT kOutTouched = static_cast<HRESULT>(0x8FFF0001);  // a failing call wrote its out value

// Rows that read this key need it to be absent from the pin attributes, and rows that write it
// pass a null value, so it must stay absent. The attribute counts compared after each row would
// show a key that got stored on the input or output pin.
constexpr GUID kAbsentKey = {0x71e2a0d4, 0x0c6b, 0x4a8e, {0x93, 0x15, 0x2d, 0x6f, 0x88, 0x40, 0xbe, 0x11}};
// Passed to QueryInterface on each face, where E_NOINTERFACE is the only accepted answer. It must
// therefore differ from every interface that the transform or its pins implement.
constexpr GUID kUnknownIid = {0x1b5a7c3e, 0x9f20, 0x4d61, {0x8a, 0x07, 0xc4, 0x3e, 0x5b, 0x92, 0x6d, 0xf0}};

// Not a Direct3D manager, not an allocator: for arguments that must be of another interface.
class PlainObject final : public IUnknown {
public:
    // Answers IID_IUnknown only. When a row passes this object as a Direct3D manager or an
    // allocator, the callee's query for the real interface gets E_NOINTERFACE, and that is the
    // code those rows expect back. The out pointer is cleared before the identifier is compared,
    // so a refused query leaves null behind, as COM requires.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Counts down but does not delete: the object is a member of the fixture and lives exactly as
    // long as it does. The count starts at 1 for the fixture itself.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    ULONG refs = 1;
};

// Formats a result for failure messages, for example E_INVALIDARG as "80070057". Eight digits and
// the terminator take 9 of the 16 bytes. The cast is needed because HRESULT is a signed long,
// while %X reads an unsigned int.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
    return text;
}

// Everything a bad call could disturb and a caller could observe, gathered by Take(). The state
// vectors run parallel to the identifier vectors: inputStates[i] belongs to inputIds[i]. A new
// field is compared automatically through the defaulted operator==, but Take() must fill it.
struct Snapshot {
    DWORD inputs = 0, outputs = 0;
    std::vector<DWORD> inputIds, outputIds;
    std::vector<uint32_t> inputStates, preferredStates, outputStates;  // raw: a bad call may store any value
    // No reference is held, so these pointers must not be dereferenced. A type replaced by an
    // equal copy at another address counts as a change.
    std::vector<IMFMediaType*> currentTypes;  // identity only
    long handshakes = 0;

    bool operator==(const Snapshot&) const = default;
};

// Brings one transform to the state in which bad calls could do the most damage: initialized,
// output 0 running, streaming begun and one sample queued. The faces and pin objects are fetched
// once in SetUp and shared by all rows, and TearDown must let go of each of them before it asks
// whether the module can unload.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MFStartup(MF_VERSION, MFSTARTUP_FULL), S_OK);
        camera = FakeDeviceSource::Make(MixedProfile());
        ASSERT_TRUE(camera);
        camera->SetInputStreamIds({});
        camera->AnswerKsLikeDriver(true);
        pipeline = std::make_unique<Pipeline>();
        // TearDown calls Shutdown itself, so that it can check the result, and only then destroys
        // the pipeline.
        pipeline->ShutdownOnDestroy(false);
        pipeline->SetReportPreferredFailure(true);
        ASSERT_EQ(pipeline->Create(), S_OK);
        transform = pipeline->Transform();
        ComPtr<IMFAttributes> init;
        // The transform gets the fake source through its IKsControl interface. Requests it
        // forwards there end up in the camera's call log, which SourceKsCalls() reads.
        ASSERT_EQ(CreateInitAttributes(static_cast<IKsControl*>(camera.Get()), nullptr, init.GetAddressOf()), S_OK);
        ASSERT_EQ(transform->InitializeTransform(init.Get()), S_OK);
        Query(IID_IMFTransform, mft);
        Query(IID_IMFShutdown, shutdown);
        Query(IID_IMFMediaEventGenerator, events);
        Query(IID_IMFRealTimeClientEx, realtime);
        Query(IID_IMFSampleAllocatorControl, allocator);
        Query(IID_IKsControl, ks);

        // Output 0 runs with a sample queued, streaming is on (the custom stream runs too).
        ASSERT_EQ(transform->GetOutputAvailableType(0, 0, runType.GetAddressOf()), S_OK);
        // runType is the first type offered by output 0, so it is known to be valid there. Rows
        // reuse it next to a bad state or a bad stream identifier, which leaves one wrong argument
        // to be judged.
        ASSERT_EQ(transform->SetOutputStreamState(0, runType.Get(), DeviceStreamState_Run, 0), S_OK);
        ASSERT_EQ(transform->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0), S_OK);
        // The custom stream's steps are answered after the message returns: all of them, before
        // any state is compared.
        ASSERT_TRUE(pipeline->Settle());
        // This sample stays queued on output 0 while all rows run, and the end of the test pulls
        // it out again. Detach() hands the only reference to ProcessInput, so the ComPtr does not
        // release it a second time.
        ComPtr<IMFSample> sample;
        ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
        ASSERT_EQ(transform->ProcessInput(0, sample.Detach(), 0), S_OK);


        ASSERT_EQ(transform->GetInputStreamAttributes(0, inputAttributes.GetAddressOf()), S_OK);
        // Stream 3 is the custom stream, the last of the four inputs.
        ASSERT_EQ(transform->GetInputStreamAttributes(3, customAttributes.GetAddressOf()), S_OK);
        ASSERT_EQ(transform->GetOutputStreamAttributes(0, outputAttributes.GetAddressOf()), S_OK);
        // The order input, custom, output is fixed here: faces() and the pin rows pair pinControls
        // with their names by index, so a change of order would mislabel the failures.
        for (IMFAttributes* a : {inputAttributes.Get(), customAttributes.Get(), outputAttributes.Get()}) {
            ComPtr<IKsControl> control;
            ASSERT_EQ(a->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()), S_OK);
            pinControls.push_back(control);
        }
        // Serves two purposes: a well-formed type that output 0 must refuse with
        // MF_E_INVALIDMEDIATYPE, and a recognizable non-null pointer that untouchedType() places
        // in the out argument before a call.
        ASSERT_EQ(CreateVideoType({MFVideoFormat_H264, 4000, 3000, 7}, unofferedType.GetAddressOf()), S_OK);
    }

    // The order matters. Pin objects and most faces are released first, then the transform is shut
    // down through the face kept for it, then the pipeline goes, and after it the remaining
    // references. A ComPtr to a module object that is added to the fixture must be reset here too,
    // because the unload check below runs before the members are destroyed.
    void TearDown() override {
        pinControls.clear();
        inputAttributes = customAttributes = outputAttributes = nullptr;
        mft = nullptr;
        realtime = nullptr;
        allocator = nullptr;
        ks = nullptr;
        // GoogleTest runs TearDown even when an ASSERT ended SetUp early, so the face may never
        // have been fetched.
        if (shutdown) {
            EXPECT_EQ(shutdown->Shutdown(), S_OK);
        }
        shutdown = nullptr;
        pipeline.reset();
        events = nullptr;
        transform = nullptr;
        camera = nullptr;
        runType = unofferedType = nullptr;
        // S_OK means that the module counts no live object. A reference leaked by any row, such as
        // one taken on a failing path, therefore shows up here rather than in the row itself.
        // Media Foundation is shut down last, after its objects have been released.
        EXPECT_EQ(DllCanUnloadNow(), S_OK);
        MFShutdown();
    }

    // riid must be the identifier of I. The pointer travels as void**, so the compiler can't
    // notice a mismatch.
    template <class I>
    void Query(REFIID riid, ComPtr<I>& face) {
        ASSERT_EQ(transform->QueryInterface(riid, face.ReleaseAndGetVoidAddressOf()), S_OK);
    }

    // A state read as its raw 32 bits, so that a value outside the enumeration shows as itself.
    template <class F>
    static uint32_t Raw(F read) {
        // The fill is not a DeviceStreamState value. If the read fails without writing, the fill
        // itself lands in the snapshot. It then compares equal only while the read keeps failing,
        // so a query that starts or stops working also counts as a change. The assertion below
        // guards the cast: the callee writes sizeof(DeviceStreamState) bytes into raw.
        uint32_t raw = 0xEEEEEEEEu;
        static_assert(sizeof(DeviceStreamState) == sizeof(raw));
        read(reinterpret_cast<DeviceStreamState*>(&raw));
        return raw;
    }

    // Reads the state through the transform's own public queries and ignores their results: a
    // query that fails leaves zeros, fill values or nulls, which differ from a good snapshot. The
    // steps build on each other, since the counts size the identifier arrays and the identifiers
    // drive the state queries.
    Snapshot Take() {
        Snapshot s;
        transform->GetStreamCount(&s.inputs, &s.outputs);
        // The arrays must have exactly the reported sizes before GetStreamIDs is called, since it
        // gets the same counts as capacities. For the mixed profile that is 4 inputs and 2
        // outputs.
        s.inputIds.assign(s.inputs, 0);
        s.outputIds.assign(s.outputs, 0);
        transform->GetStreamIDs(s.inputs, s.inputIds.data(), s.outputs, s.outputIds.data());
        for (DWORD id : s.inputIds) {
            s.inputStates.push_back(Raw([&](DeviceStreamState* st) { return transform->GetInputStreamState(id, st); }));
            s.preferredStates.push_back(Raw([&](DeviceStreamState* st) {
                ComPtr<IMFMediaType> preferred;
                return transform->GetInputStreamPreferredState(id, st, preferred.GetAddressOf());
            }));
        }
        for (DWORD id : s.outputIds) {
            s.outputStates.push_back(Raw([&](DeviceStreamState* st) { return transform->GetOutputStreamState(id, st); }));
            ComPtr<IMFMediaType> current;
            transform->GetOutputCurrentType(id, current.GetAddressOf());
            // current drops its reference at the end of each pass and only the address is kept. An
            // output whose type was never set, such as output 1, contributes null.
            s.currentTypes.push_back(current.Get());
        }
        s.handshakes = static_cast<long>(pipeline->Answers().size());
        return s;
    }

    // Requests that reached the source itself (not one of its streams).
    long SourceKsCalls() const {
        long count = 0;
        // Counts over the whole log each time, so one value means little. The test subtracts
        // nothing either: it compares the count just before a call with the count just after it.
        for (const KsCall& call : camera->KsCalls()) count += call.target == kSourceLevel ? 1 : 0;
        return count;
    }

    ComPtr<FakeDeviceSource> camera;
    ComPtr<IMFDeviceTransform> transform;
    std::unique_ptr<Pipeline> pipeline;
    ComPtr<IMFTransform> mft;
    ComPtr<IMFShutdown> shutdown;
    ComPtr<IMFMediaEventGenerator> events;
    ComPtr<IMFRealTimeClientEx> realtime;
    ComPtr<IMFSampleAllocatorControl> allocator;
    ComPtr<IKsControl> ks;
    ComPtr<IMFAttributes> inputAttributes, customAttributes, outputAttributes;
    std::vector<ComPtr<IKsControl>> pinControls;  // input, custom, output pin
    ComPtr<IMFMediaType> runType, unofferedType;
    PlainObject plain;
};

// One bad call and what may come of it. The lambdas hold references to locals of the test and to
// fixture members, so a row may run only while the test body is active.
struct Row {
    std::string name;
    std::function<HRESULT()> call;
    std::vector<HRESULT> accepted;  // the defined results
    // False unless a row sets it. The check works in both directions: a row that leaves it false
    // fails if the source is called, and a row that sets it fails if the transform answers by
    // itself.
    bool reachesDevice = false;     // the request is the driver's to judge
};

// First the whole table is built without calling the transform: the fixed rows, then
// QueryInterface for each face, then the pins' IKsControl and, where the platform allows, their
// IMFAttributes. Then one loop runs each row and checks its result, the source's request count,
// the snapshot and the attribute counts. The rows share one transform and run in order, so a row
// must not depend on what another one leaves behind. Last, the sample queued by SetUp is pulled.
TEST_F(BadInput, EveryFaceAnswersBadArgumentsWithADefinedResultAndNoStateChange) {
    IMFDeviceTransform* t = transform.Get();
    DWORD inCount = 0, outCount = 0;
    DWORD ids[8] = {};
    ComPtr<IMFMediaType> type;
    ComPtr<IMFAttributes> attrs;
    DeviceStreamState state = DeviceStreamState_Stop;
    [[maybe_unused]] UINT32 u32 = 0;
    ULONG bytes = 0;
    // A complete, well-formed request. The rows that use it pass a null bytes-returned pointer, so
    // that pointer is the only thing wrong with the call.
    KSPROPERTY prop{};
    prop.Set = PROPSETID_VIDCAP_CAMERACONTROL;
    prop.Flags = KSPROPERTY_TYPE_GET;
    BYTE data[4] = {};
    [[maybe_unused]] const HRESULT kNotFound = MF_E_ATTRIBUTENOTFOUND;

    // Writes a sentinel before the call; a failing call that changed it answers kOutTouched.
    auto untouchedType = [&](std::function<HRESULT(IMFMediaType**)> call) {
        return [&, call] {
            IMFMediaType* sentinel = unofferedType.Get();
            IMFMediaType* out = sentinel;
            HRESULT hr = call(&out);
            if (SUCCEEDED(hr)) {
                // On success the callee has handed over a reference, which is released here so
                // that a wrongly accepted call doesn't also upset the unload check. The sentinel
                // belongs to the fixture and must not be released.
                if (out && out != sentinel) out->Release();
                return hr;
            }
            return out == nullptr || out == sentinel ? hr : kOutTouched;
        };
    };
    // Both arrays really have 8 slots, whatever sizes are claimed, so a write past the claimed
    // size is detected instead of damaging the stack. With (4, 1) the input array is large enough
    // and only the output array is short: the call must still fail before it fills in any input
    // identifier.
    auto untouchedIds = [&](DWORD nIn, DWORD nOut) {
        return [&, nIn, nOut] {
            DWORD in[8], out[8];
            std::fill(std::begin(in), std::end(in), 0xAAAAAAAAu);
            std::fill(std::begin(out), std::end(out), 0xAAAAAAAAu);
            HRESULT hr = t->GetStreamIDs(nIn, in, nOut, out);
            bool touched = std::any_of(std::begin(in), std::end(in), [](DWORD v) { return v != 0xAAAAAAAAu; }) ||
                           std::any_of(std::begin(out), std::end(out), [](DWORD v) { return v != 0xAAAAAAAAu; });
            return FAILED(hr) && touched ? kOutTouched : hr;
        };
    };
    // count is passed apart from the list of streams, so that a row can claim one buffer and
    // supply none. The stream list is captured by copy and fresh buffers are built on each run.
    auto processOutput = [&](DWORD count, std::vector<DWORD> streams, bool nullArray, bool nullStatus) {
        return [&, count, streams, nullArray, nullStatus] {
            // The vector zero-initializes its elements, so pSample and pEvents start as null and a
            // non-null value after the call must have come from the transform.
            std::vector<MFT_OUTPUT_DATA_BUFFER> buffers(streams.size());
            for (size_t i = 0; i < streams.size(); ++i) buffers[i].dwStreamID = streams[i];
            DWORD status = 0xAAAAAAAAu;
            HRESULT hr = t->ProcessOutput(0, count, nullArray ? nullptr : buffers.data(), nullStatus ? nullptr : &status);
            // Whatever came back is owned by the caller and is released here. A returned sample
            // overrides the HRESULT, even a failing one that the row would accept.
            for (auto& b : buffers) {
                if (b.pSample) {
                    b.pSample->Release();
                    hr = kOutTouched;  // a sample left a stream that must not be served
                }
                if (b.pEvents) b.pEvents->Release();
            }
            return hr;
        };
    };
    // Returns a raw pointer with one reference, which the row gives to ProcessInput and does not
    // release. The lambda is called when the row runs, so each call gets its own sample.
    auto newSample = [] {
        IMFSample* sample = nullptr;
        MFCreateSample(&sample);
        return sample;
    };
    // The first seven entries are interfaces of the transform, the other six belong to the three
    // pins. The pointers are borrowed from the fixture, which holds the references until TearDown.
    auto faces = [&]() -> std::vector<std::pair<std::string, IUnknown*>> {
        return {{"IMFDeviceTransform", t},
                {"IMFTransform", mft.Get()},
                {"IMFShutdown", shutdown.Get()},
                {"IMFMediaEventGenerator", events.Get()},
                {"IMFRealTimeClientEx", realtime.Get()},
                {"IMFSampleAllocatorControl", allocator.Get()},
                {"IKsControl", ks.Get()},
                {"input pin IMFAttributes", inputAttributes.Get()},
                {"custom pin IMFAttributes", customAttributes.Get()},
                {"output pin IMFAttributes", outputAttributes.Get()},
                {"input pin IKsControl", pinControls[0].Get()},
                {"custom pin IKsControl", pinControls[1].Get()},
                {"output pin IKsControl", pinControls[2].Get()}};
    };

    const HRESULT badPtr[] = {E_POINTER, E_INVALIDARG};
    // For calls where either code is a proper answer to a null pointer. Rows with a single
    // accepted code pin the exact result instead.
    const std::vector<HRESULT> nullPtr(std::begin(badPtr), std::end(badPtr));

    // Where a call has two faults, the accepted code also fixes which one is found first:
    // ProcessOutput with a null status and the bad stream kNoOutput must answer E_POINTER, not the
    // E_INVALIDARG of a bad stream.
    std::vector<Row> rows = {
        // ---- IMFDeviceTransform ----
        {"InitializeTransform(null) again", [&] { return t->InitializeTransform(nullptr); },
         {MF_E_INVALIDREQUEST, E_INVALIDARG, E_POINTER}},
        {"GetInputAvailableType(0, 0, null)", [&] { return t->GetInputAvailableType(0, 0, nullptr); }, {E_INVALIDARG}},
        {"GetInputAvailableType(no input)",
         untouchedType([&](IMFMediaType** p) { return t->GetInputAvailableType(kNoInput, 0, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"GetInputAvailableType(huge id)",
         untouchedType([&](IMFMediaType** p) { return t->GetInputAvailableType(kHuge, 0, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"GetInputAvailableType(index past end)",
         untouchedType([&](IMFMediaType** p) { return t->GetInputAvailableType(0, 1000, p); }), {MF_E_NO_MORE_TYPES}},
        {"GetInputAvailableType(YUY2-only stream, 0)",
         untouchedType([&](IMFMediaType** p) { return t->GetInputAvailableType(2, 0, p); }), {MF_E_NO_MORE_TYPES}},
        {"GetInputCurrentType(no input, null)", [&] { return t->GetInputCurrentType(kNoInput, nullptr); }, {S_OK}},
        {"GetInputStreamAttributes(0, null)", [&] { return t->GetInputStreamAttributes(0, nullptr); }, {E_INVALIDARG}},
        {"GetInputStreamAttributes(no input)",
         [&] { return t->GetInputStreamAttributes(kNoInput, attrs.ReleaseAndGetAddressOf()); }, {E_INVALIDARG}},
        {"GetOutputAvailableType(0, 0, null)", [&] { return t->GetOutputAvailableType(0, 0, nullptr); }, {E_INVALIDARG}},
        {"GetOutputAvailableType(no output)",
         untouchedType([&](IMFMediaType** p) { return t->GetOutputAvailableType(kNoOutput, 0, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"GetOutputAvailableType(huge id)",
         untouchedType([&](IMFMediaType** p) { return t->GetOutputAvailableType(kHuge, 0, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"GetOutputAvailableType(index past end)",
         untouchedType([&](IMFMediaType** p) { return t->GetOutputAvailableType(0, kHuge, p); }), {MF_E_NO_MORE_TYPES}},
        {"GetOutputCurrentType(0, null)", [&] { return t->GetOutputCurrentType(0, nullptr); }, {E_INVALIDARG}},
        {"GetOutputCurrentType(no output)",
         untouchedType([&](IMFMediaType** p) { return t->GetOutputCurrentType(kNoOutput, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"GetOutputCurrentType(1) never set",
         untouchedType([&](IMFMediaType** p) { return t->GetOutputCurrentType(1, p); }), {MF_E_TRANSFORM_TYPE_NOT_SET}},
        {"GetOutputStreamAttributes(0, null)", [&] { return t->GetOutputStreamAttributes(0, nullptr); }, {E_INVALIDARG}},
        {"GetOutputStreamAttributes(no output)",
         [&] { return t->GetOutputStreamAttributes(kNoOutput, attrs.ReleaseAndGetAddressOf()); }, {E_INVALIDARG}},
        {"GetStreamCount(null, out)", [&] { return t->GetStreamCount(nullptr, &outCount); }, {E_INVALIDARG}},
        {"GetStreamCount(in, null)", [&] { return t->GetStreamCount(&inCount, nullptr); }, {E_INVALIDARG}},
        {"GetStreamIDs(null input array)", [&] { return t->GetStreamIDs(4, nullptr, 2, ids); }, {E_POINTER}},
        {"GetStreamIDs(null output array)", [&] { return t->GetStreamIDs(4, ids, 2, nullptr); }, {E_POINTER}},
        {"GetStreamIDs(0, 0)", untouchedIds(0, 0), {MF_E_BUFFERTOOSMALL}},
        {"GetStreamIDs(input array too small)", untouchedIds(3, 2), {MF_E_BUFFERTOOSMALL}},
        {"GetStreamIDs(output array too small)", untouchedIds(4, 1), {MF_E_BUFFERTOOSMALL}},
        {"ProcessEvent(no input, null)", [&] { return t->ProcessEvent(kNoInput, nullptr); }, {S_OK}},
        {"ProcessInput(no input)", [&] { return t->ProcessInput(kNoInput, newSample(), 0); }, {MF_E_INVALIDSTREAMNUMBER}},
        {"ProcessInput(huge id)", [&] { return t->ProcessInput(kHuge, newSample(), 0); }, {MF_E_INVALIDSTREAMNUMBER}},
        // A running input pin ignores a null sample and reports success; nothing is queued.
        {"ProcessInput(running stream, null sample)", [&] { return t->ProcessInput(0, nullptr, 0); }, {S_OK}},
        {"ProcessMessage(SET_D3D_MANAGER, not a manager)",
         [&] { return t->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(&plain)); },
         {E_NOINTERFACE}},
        {"ProcessMessage(unknown message)",
         [&] { return t->ProcessMessage(static_cast<MFT_MESSAGE_TYPE>(0x7FFFFFFF), 12345); }, {S_OK}},
        {"ProcessOutput(null array)", processOutput(1, {}, true, false), {E_POINTER}},
        {"ProcessOutput(null status)", processOutput(1, {kNoOutput}, false, true), {E_POINTER}},
        {"ProcessOutput(more buffers than streams)", processOutput(3, {kNoOutput, kNoOutput, kNoOutput}, false, false),
         {E_INVALIDARG}},
        {"ProcessOutput(no output)", processOutput(1, {kNoOutput}, false, false), {E_INVALIDARG}},
        {"ProcessOutput(huge id)", processOutput(1, {kHuge}, false, false), {E_INVALIDARG}},
        {"SetInputStreamState(no input)",
         [&] { return t->SetInputStreamState(kNoInput, nullptr, DeviceStreamState_Run, 0); }, {MF_E_INVALIDSTREAMNUMBER}},
        // A state outside the four is refused before anything changes.
        {"SetInputStreamState(state out of range)",
         [&] { return t->SetInputStreamState(1, nullptr, static_cast<DeviceStreamState>(7), 0); }, {E_INVALIDARG}},
        {"GetInputStreamState(0, null)", [&] { return t->GetInputStreamState(0, nullptr); }, {E_INVALIDARG}},
        {"GetInputStreamState(no input)", [&] { return t->GetInputStreamState(kNoInput, &state); },
         {MF_E_INVALIDSTREAMNUMBER}},
        {"SetOutputStreamState(no output)",
         [&] { return t->SetOutputStreamState(kNoOutput, nullptr, DeviceStreamState_Run, 0); }, {E_INVALIDARG}},
        {"SetOutputStreamState(huge id)",
         [&] { return t->SetOutputStreamState(kHuge, runType.Get(), DeviceStreamState_Run, 0); }, {E_INVALIDARG}},
        {"SetOutputStreamState(state out of range)",
         [&] { return t->SetOutputStreamState(0, runType.Get(), static_cast<DeviceStreamState>(4), 0); }, {E_INVALIDARG}},
        {"SetOutputStreamState(unoffered type)",
         [&] { return t->SetOutputStreamState(0, unofferedType.Get(), DeviceStreamState_Run, 0); },
         {MF_E_INVALIDMEDIATYPE}},
        {"GetOutputStreamState(0, null)", [&] { return t->GetOutputStreamState(0, nullptr); }, {E_INVALIDARG}},
        {"GetOutputStreamState(no output)", [&] { return t->GetOutputStreamState(kNoOutput, &state); },
         {MF_E_INVALIDSTREAMNUMBER}},
        {"GetInputStreamPreferredState(0, state, null)",
         [&] { return t->GetInputStreamPreferredState(0, &state, nullptr); }, {E_INVALIDARG}},
        {"GetInputStreamPreferredState(no input)",
         untouchedType([&](IMFMediaType** p) { return t->GetInputStreamPreferredState(kNoInput, &state, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"FlushInputStream(no input)", [&] { return t->FlushInputStream(kNoInput, 0); }, {S_OK}},
        {"FlushOutputStream(no output)", [&] { return t->FlushOutputStream(kNoOutput, 0); }, {E_INVALIDARG}},

        // ---- IMFTransform ----
        {"IMFTransform::GetStreamLimits(nulls)", [&] { return mft->GetStreamLimits(nullptr, nullptr, nullptr, nullptr); },
         {E_NOTIMPL}},
        {"IMFTransform::GetStreamCount(null, null)", [&] { return mft->GetStreamCount(nullptr, nullptr); }, {E_INVALIDARG}},
        {"IMFTransform::GetStreamIDs(0, null, 0, null)", [&] { return mft->GetStreamIDs(0, nullptr, 0, nullptr); },
         {MF_E_BUFFERTOOSMALL}},
        {"IMFTransform::GetInputStreamInfo(no input, null)", [&] { return mft->GetInputStreamInfo(kNoInput, nullptr); },
         {E_NOTIMPL}},
        {"IMFTransform::GetOutputStreamInfo(no output, null)",
         [&] { return mft->GetOutputStreamInfo(kNoOutput, nullptr); }, {E_NOTIMPL}},
        {"IMFTransform::GetAttributes(null)", [&] { return mft->GetAttributes(nullptr); }, {E_INVALIDARG}},
        {"IMFTransform::GetInputStreamAttributes(no input)",
         [&] { return mft->GetInputStreamAttributes(kNoInput, attrs.ReleaseAndGetAddressOf()); }, {E_INVALIDARG}},
        {"IMFTransform::GetOutputStreamAttributes(0, null)", [&] { return mft->GetOutputStreamAttributes(0, nullptr); },
         {E_INVALIDARG}},
        {"IMFTransform::DeleteInputStream(no input)", [&] { return mft->DeleteInputStream(kNoInput); }, {E_NOTIMPL}},
        {"IMFTransform::AddInputStreams(1, null)", [&] { return mft->AddInputStreams(1, nullptr); }, {E_NOTIMPL}},
        {"IMFTransform::GetInputAvailableType(no input)",
         untouchedType([&](IMFMediaType** p) { return mft->GetInputAvailableType(kNoInput, 0, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"IMFTransform::GetOutputAvailableType(0, 0, null)", [&] { return mft->GetOutputAvailableType(0, 0, nullptr); },
         {E_INVALIDARG}},
        {"IMFTransform::SetInputType(no input, null)", [&] { return mft->SetInputType(kNoInput, nullptr, 0); },
         {E_NOTIMPL}},
        {"IMFTransform::SetOutputType(no output, null)", [&] { return mft->SetOutputType(kNoOutput, nullptr, 0); },
         {E_NOTIMPL}},
        {"IMFTransform::GetInputCurrentType(0, null)", [&] { return mft->GetInputCurrentType(0, nullptr); },
         {E_NOTIMPL}},
        {"IMFTransform::GetOutputCurrentType(no output)",
         untouchedType([&](IMFMediaType** p) { return mft->GetOutputCurrentType(kNoOutput, p); }),
         {MF_E_INVALIDSTREAMNUMBER}},
        {"IMFTransform::GetInputStatus(no input, null)", [&] { return mft->GetInputStatus(kNoInput, nullptr); },
         {E_NOTIMPL}},
        {"IMFTransform::GetOutputStatus(null)", [&] { return mft->GetOutputStatus(nullptr); }, {E_NOTIMPL}},
        {"IMFTransform::SetOutputBounds", [&] { return mft->SetOutputBounds(-1, -2); }, {E_NOTIMPL}},
        {"IMFTransform::ProcessEvent(no input, null)", [&] { return mft->ProcessEvent(kNoInput, nullptr); }, {S_OK}},
        {"IMFTransform::ProcessMessage(flush)", [&] { return mft->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); },
         {E_NOTIMPL}},
        {"IMFTransform::ProcessInput(0, null)", [&] { return mft->ProcessInput(0, nullptr, 0); }, {E_NOTIMPL}},
        {"IMFTransform::ProcessOutput(nulls)", [&] { return mft->ProcessOutput(0, 1, nullptr, nullptr); }, {E_NOTIMPL}},

        // ---- IMFShutdown: the status is the implementation's choice and writes nothing ----
        // Its answer is the implementation's choice; the row checks that it writes nothing.
        {"IMFShutdown::GetShutdownStatus(null)",
         [&] {
             (void)shutdown->GetShutdownStatus(nullptr);
             return S_OK;
         },
         {S_OK}},

        // ---- IMFMediaEventGenerator (the pipeline thread is blocked in GetEvent meanwhile) ----
        {"GetEvent(no wait, null)", [&] { return events->GetEvent(MF_EVENT_FLAG_NO_WAIT, nullptr); },
         {E_POINTER, E_INVALIDARG, MF_E_MULTIPLE_SUBSCRIBERS}},
        {"BeginGetEvent(null, null)", [&] { return events->BeginGetEvent(nullptr, nullptr); },
         {E_POINTER, E_INVALIDARG, MF_E_MULTIPLE_SUBSCRIBERS}},
        {"EndGetEvent(null, null)", [&] { return events->EndGetEvent(nullptr, nullptr); }, nullPtr},

        // ---- IMFRealTimeClientEx ----
        {"RegisterThreadsEx(null, null)", [&] { return realtime->RegisterThreadsEx(nullptr, nullptr, 0); }, {S_OK}},

        // ---- IMFSampleAllocatorControl ----
        {"SetDefaultAllocator(no output)", [&] { return allocator->SetDefaultAllocator(kNoOutput, &plain); },
         {E_INVALIDARG}},
        {"SetDefaultAllocator(0, null)", [&] { return allocator->SetDefaultAllocator(0, nullptr); }, {E_INVALIDARG}},
        {"SetDefaultAllocator(0, not an allocator)", [&] { return allocator->SetDefaultAllocator(0, &plain); },
         {E_NOINTERFACE}},
        {"GetAllocatorUsage(0, in, null)", [&] { return allocator->GetAllocatorUsage(0, &inCount, nullptr); },
         {E_INVALIDARG}},
        {"GetAllocatorUsage(0, null, usage)",
         [&] {
             MFSampleAllocatorUsage usage;
             return allocator->GetAllocatorUsage(0, nullptr, &usage);
         },
         {E_INVALIDARG}},
        {"GetAllocatorUsage(no output)",
         [&] {
             MFSampleAllocatorUsage usage;
             return allocator->GetAllocatorUsage(kNoOutput, &inCount, &usage);
         },
         {MF_E_INVALIDSTREAMNUMBER}},

        // ---- IKsControl of the transform ----
        {"KsProperty(null, full length)", [&] { return ks->KsProperty(nullptr, sizeof(KSPROPERTY), data, 4, &bytes); },
         {E_INVALIDARG}},
        {"KsProperty(null bytes returned)", [&] { return ks->KsProperty(&prop, sizeof prop, data, 4, nullptr); },
         {E_INVALIDARG}},
        // A request shorter than its identifier must reach the driver without being read past its end.
        {"KsProperty(one-byte request)",
         [&] {
             // The block is exactly one byte on the heap, so reading a whole 24-byte KSPROPERTY
             // from it leaves the allocation, which a memory checker can report. A local
             // KSPROPERTY with a short length would hide such a read.
             std::unique_ptr<BYTE[]> shortRequest(new BYTE[1]{0});
             return ks->KsProperty(reinterpret_cast<PKSPROPERTY>(shortRequest.get()), 1, data, 4, &bytes);
         },
         {E_INVALIDARG}, true},
        {"KsMethod(nulls)", [&] { return ks->KsMethod(nullptr, 0, nullptr, 0, nullptr); }, {E_POINTER}, true},
        {"KsEvent(nulls)", [&] { return ks->KsEvent(nullptr, 0, nullptr, 0, nullptr); }, {E_POINTER}, true},
    };

    // ---- QueryInterface on every face ----
    for (auto& [faceName, face] : faces()) {
        // face is copied into the lambda because the vector returned by faces() lives only until
        // this loop ends, while the rows run later.
        rows.push_back({faceName + "::QueryInterface(IUnknown, null)",
                        [face = face] { return face->QueryInterface(IID_IUnknown, nullptr); }, {E_POINTER}});
        rows.push_back({faceName + "::QueryInterface(unknown IID)",
                        [face = face] {
                            // The variable's own address is a handy non-null start value. Unlike
                            // in untouchedType(), leaving it alone is not good enough here: COM
                            // requires a failed QueryInterface to store null, so any other value
                            // gives kOutTouched.
                            void* p = &p;
                            HRESULT hr = face->QueryInterface(kUnknownIid, &p);
                            return p == nullptr ? hr : kOutTouched;
                        },
                        {E_NOINTERFACE}});
    }

    // ---- The pins' IKsControl: the driver answers malformed requests; KsMethod/KsEvent do nothing ----
    const char* pinNames[] = {"input", "custom", "output"};
    for (size_t i = 0; i < pinControls.size(); ++i) {
        // A plain copy of the pointer is enough, since pinControls keeps the object alive until
        // TearDown. data, bytes and prop are captured by reference and are declared before the
        // rows, so they outlive them.
        IKsControl* c = pinControls[i].Get();
        std::string pin = std::string(pinNames[i]) + " pin ";
        // The pin rows leave reachesDevice false even where the request goes on to the driver:
        // SourceKsCalls() counts only entries aimed at kSourceLevel, not those aimed at a stream.
        rows.push_back({pin + "KsProperty(null request)", [c, &data, &bytes] {
                            return c->KsProperty(nullptr, sizeof(KSPROPERTY), data, 4, &bytes);
                        }, {E_INVALIDARG}});
        rows.push_back({pin + "KsProperty(null bytes returned)", [c, &prop, &data] {
                            return c->KsProperty(&prop, sizeof prop, data, 4, nullptr);
                        }, {E_POINTER, E_INVALIDARG}});
        rows.push_back({pin + "KsMethod(nulls)", [c] { return c->KsMethod(nullptr, 0, nullptr, 0, nullptr); }, {S_OK}});
        rows.push_back({pin + "KsEvent(nulls)", [c] { return c->KsEvent(nullptr, 0, nullptr, 0, nullptr); }, {S_OK}});
    }

    // ---- The pins' IMFAttributes: a required out pointer that is null, and absent keys ----
    // The pins forward these calls unchanged to the platform's attribute store; the rows run where
    // that store checks its pointers (Wine's faults instead).
    if constexpr (platform::kAttributeStoreChecksPointers) {
        const char* attrNames[] = {"input", "custom", "output"};
        IMFAttributes* pinAttrs[] = {inputAttributes.Get(), customAttributes.Get(), outputAttributes.Get()};
        for (size_t i = 0; i < 3; ++i) {
            IMFAttributes* a = pinAttrs[i];
            std::string pin = std::string(attrNames[i]) + " pin ";
            // Prefixes the pin's name and appends the row at once, so capturing pin by reference
            // is fine although it changes with each pass. The calls themselves must copy a, as
            // they run after the loop has ended.
            auto add = [&](const char* what, std::function<HRESULT()> call, std::vector<HRESULT> accepted) {
                rows.push_back({pin + what, std::move(call), std::move(accepted)});
            };
            add("GetItemType(absent, null)", [a] { return a->GetItemType(kAbsentKey, nullptr); }, nullPtr);
            // The out pointer is valid here and only the key is missing, so the store must say
            // exactly that. Most of the other reads pass a null pointer as well.
            add("GetUINT32(absent)", [a, &u32] { return a->GetUINT32(kAbsentKey, &u32); }, {kNotFound});
            add("GetUINT32(stream id, null)", [a] { return a->GetUINT32(MF_DEVICESTREAM_STREAM_ID, nullptr); }, nullPtr);
            add("GetUINT64(absent, null)", [a] { return a->GetUINT64(kAbsentKey, nullptr); }, nullPtr);
            add("GetDouble(absent, null)", [a] { return a->GetDouble(kAbsentKey, nullptr); }, nullPtr);
            add("GetGUID(category, null)", [a] { return a->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, nullptr); }, nullPtr);
            add("GetStringLength(absent, null)", [a] { return a->GetStringLength(kAbsentKey, nullptr); }, nullPtr);
            // Two things are wrong at once, an absent key and null buffers. The store may look at
            // either first, so its not-found code is accepted beside the two pointer codes.
            add("GetString(absent, null, 0, null)", [a] { return a->GetString(kAbsentKey, nullptr, 0, nullptr); },
                {E_POINTER, E_INVALIDARG, kNotFound});
            add("GetAllocatedString(absent, null, null)", [a] { return a->GetAllocatedString(kAbsentKey, nullptr, nullptr); },
                nullPtr);
            add("GetBlobSize(absent, null)", [a] { return a->GetBlobSize(kAbsentKey, nullptr); }, nullPtr);
            add("GetBlob(absent, null, 0, null)", [a] { return a->GetBlob(kAbsentKey, nullptr, 0, nullptr); },
                {E_POINTER, E_INVALIDARG, kNotFound});
            add("GetAllocatedBlob(absent, null, null)", [a] { return a->GetAllocatedBlob(kAbsentKey, nullptr, nullptr); },
                nullPtr);
            add("GetUnknown(absent, null)", [a] { return a->GetUnknown(kAbsentKey, IID_IUnknown, nullptr); }, nullPtr);
            add("CompareItem(absent, null result)",
                [a] {
                    // An initialized empty value is a legal argument, which leaves the null result
                    // pointer as the only fault.
                    PROPVARIANT v;
                    PropVariantInit(&v);
                    return a->CompareItem(kAbsentKey, v, nullptr);
                },
                nullPtr);
            add("Compare(null, null)", [a] { return a->Compare(nullptr, MF_ATTRIBUTES_MATCH_OUR_ITEMS, nullptr); }, nullPtr);
            // This row and the next try to write. If the store created the key in spite of the
            // null value, the attribute count of the input or output pin would rise by one and
            // fail the row.
            add("SetString(absent, null)", [a] { return a->SetString(kAbsentKey, nullptr); }, nullPtr);
            add("SetBlob(absent, null, 8)", [a] { return a->SetBlob(kAbsentKey, nullptr, 8); }, nullPtr);
            // Deleting a missing key may count as success or as not found, but it must not remove
            // anything else, which the attribute counts check.
            add("DeleteItem(absent)", [a] { return a->DeleteItem(kAbsentKey); }, {S_OK, kNotFound});
            add("GetCount(null)", [a] { return a->GetCount(nullptr); }, nullPtr);
            add("GetItemByIndex(past end)",
                [a] {
                    GUID key;
                    PROPVARIANT v;
                    PropVariantInit(&v);
                    return a->GetItemByIndex(1000, &key, &v);
                },
                {MF_E_INVALIDINDEX, E_INVALIDARG});
            add("GetItemByIndex(0, null key)", [a] { return a->GetItemByIndex(0, nullptr, nullptr); }, nullPtr);
            add("CopyAllItems(null)", [a] { return a->CopyAllItems(nullptr); }, nullPtr);
        }
    }

    Snapshot before = Take();
    // Snapshot does not cover attributes, so their counts are kept beside it. They are taken once,
    // before the first row, and each row is held against these same values.
    const UINT32 inAttrCount = [&] { UINT32 n = 0; inputAttributes->GetCount(&n); return n; }();
    const UINT32 outAttrCount = [&] { UINT32 n = 0; outputAttributes->GetCount(&n); return n; }();
    // The table is written for 4 inputs and 2 outputs: untouchedIds(3, 2), untouchedIds(4, 1) and
    // kNoOutput would test something else with other counts. The test therefore stops here if the
    // profile differs.
    ASSERT_EQ(before.inputs, 4u);
    ASSERT_EQ(before.outputs, 2u);
    // Makes sure that output 0 really runs. On an idle transform, many rows would pass without
    // proving anything about a streaming one.
    ASSERT_EQ(before.outputStates[0], static_cast<uint32_t>(DeviceStreamState_Run));

    unsigned failures = 0;
    for (const Row& row : rows) {
        // Read right before the call, and compared again before Take() runs, so requests caused by
        // the snapshot's own queries can't be blamed on the row.
        const long ksBefore = SourceKsCalls();
        const HRESULT hr = row.call();
        const bool defined = std::find(row.accepted.begin(), row.accepted.end(), hr) != row.accepted.end();
        EXPECT_TRUE(defined) << row.name << ": " << Hex(hr);
        const bool deviceCalled = SourceKsCalls() != ksBefore;
        EXPECT_EQ(deviceCalled, row.reachesDevice) << row.name << ": device called " << deviceCalled;
        const Snapshot after = Take();
        EXPECT_TRUE(after == before) << row.name << ": the call changed the transform's state";
        UINT32 n = 0;
        inputAttributes->GetCount(&n);
        EXPECT_EQ(n, inAttrCount) << row.name;
        outputAttributes->GetCount(&n);
        EXPECT_EQ(n, outAttrCount) << row.name;
        // Adds at most one per row, however many of the checks above failed, so the summary counts
        // rows and not failed expectations.
        if (!defined || after != before || deviceCalled != row.reachesDevice) ++failures;
        before = after;  // judge each row on its own
    }
    std::printf("bad input: %zu calls over %zu faces, %u misbehaved\n", rows.size(), faces().size(), failures);

    // The queued sample is still there, exactly once: no bad call served or dropped it.
    EXPECT_EQ(PullOutput(t, {}), 1u);
    // The pull above took the sample queued by SetUp. A second one coming out here would mean that
    // a row with a null sample or a bad stream identifier had queued something on output 0.
    EXPECT_EQ(PullOutput(t, {}), 0u);
}

}  // namespace
}  // namespace dmfttest
