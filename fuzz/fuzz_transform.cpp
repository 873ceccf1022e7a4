// libFuzzer target: decodes its input into a sequence of calls on an initialized transform —
// arbitrary stream identifiers and states, media types (offered, mutated, unoffered, missing
// attributes), null pointers, buffer counts, messages with their parameters, and kernel-streaming
// requests of any length in buffers of exactly that length, so that an overread is caught.
//
// The pipeline's side runs on a thread of its own and answers every handshake, so a state change
// can only block if the transform never lets it end; a watchdog turns a stalled input into a
// crash. After each input the transform is shut down and released, and the module must hold no
// platform object, no kernel event and no live object of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "module/dllmain.h"
#include "module/ids.h"
#include "platform/testing.h"
#include "support/fake_device_source.h"
#include "support/pipeline.h"

namespace {

using namespace dmfttest;

// ---- Input decoding --------------------------------------------------------------------------
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return pos_ >= size_; }
    // Past the end a read gives 0 and pos_ stays put, so a step cut off by the end of the input
    // still decodes fully, with zeros for the missing operands.
    uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    bool Flag() { return U8() & 1; }
    // Fills dst with input bytes (zeros once the input is used up).
    void Fill(void* dst, size_t n) {
        auto* out = static_cast<uint8_t*>(dst);
        for (size_t i = 0; i < n; ++i) out[i] = U8();
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Keys a mutation may touch: the ones the transform compares and prints, and one it has never seen.
const GUID* const kKeys[] = {&MF_MT_MAJOR_TYPE,   &MF_MT_SUBTYPE,        &MF_MT_FRAME_SIZE,
                             &MF_MT_FRAME_RATE,   &MF_MT_SAMPLE_SIZE,    &MF_MT_DEFAULT_STRIDE,
                             &MF_MT_INTERLACE_MODE, &MF_MT_PIXEL_ASPECT_RATIO, &MF_MT_USER_DATA,
                             &MF_DEVICESTREAM_STREAM_ID, &MF_DEVICESTREAM_STREAM_CATEGORY,
                             &MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, &MFT_ENUM_HARDWARE_URL_Attribute};
constexpr GUID kStrangeKey = {0x0badf00d, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
const GUID* const kSubtypes[] = {&MFVideoFormat_NV12, &MFVideoFormat_YUY2, &MFVideoFormat_MJPG, &MFVideoFormat_H264,
                                 &MFVideoFormat_RGB32, &MFAudioFormat_PCM};

// Bytes 0 to 12 pick a listed key and 13 to 255 give kStrangeKey. A used-up reader therefore gives
// MF_MT_MAJOR_TYPE.
const GUID& Key(Reader& in) {
    const uint8_t k = in.U8();
    return k < std::size(kKeys) ? *kKeys[k] : kStrangeKey;
}

const MFT_MESSAGE_TYPE kMessages[] = {
    MFT_MESSAGE_COMMAND_FLUSH,          MFT_MESSAGE_COMMAND_DRAIN,
    MFT_MESSAGE_SET_D3D_MANAGER,        MFT_MESSAGE_DROP_SAMPLES,
    MFT_MESSAGE_COMMAND_TICK,           MFT_MESSAGE_NOTIFY_BEGIN_STREAMING,
    MFT_MESSAGE_NOTIFY_END_STREAMING,   MFT_MESSAGE_NOTIFY_END_OF_STREAM,
    MFT_MESSAGE_NOTIFY_START_OF_STREAM, MFT_MESSAGE_NOTIFY_RELEASE_RESOURCES,
    MFT_MESSAGE_NOTIFY_REACQUIRE_RESOURCES, MFT_MESSAGE_NOTIFY_EVENT,
    MFT_MESSAGE_COMMAND_SET_OUTPUT_STREAM_STATE, MFT_MESSAGE_COMMAND_FLUSH_OUTPUT_STREAM,
    MFT_MESSAGE_COMMAND_MARKER,
};

// Not a device manager, not an allocator, not a device source.
class PlainObject final : public IUnknown {
public:
    // Answers IUnknown alone, so a caller that asks for the interface it really needs gets
    // E_NOINTERFACE from a live object instead of a crash on a bad pointer.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Never deletes: the object is a member of Session. The count starts at 1 for that owner, and
    // Teardown expects to find exactly 1 again, so a reference kept and one released too often
    // both show up.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

// ---- Watchdog --------------------------------------------------------------------------------
constexpr auto kInputDeadline = std::chrono::seconds(10);
std::atomic<int64_t> g_deadline{0};  // steady-clock milliseconds; 0 while no input runs

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Runs for the life of the process and polls every 200 ms, so a stall is noticed a little over 10
// s after the input began.
void Watchdog() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Read once: if the input ended between two separate reads, the second could give 0, and
        // the current time is past 0.
        const int64_t deadline = g_deadline.load();
        if (deadline != 0 && NowMs() > deadline) {
            std::fprintf(stderr, "fuzz_transform: an input ran past %lld s: the transform stalled\n",
                         static_cast<long long>(kInputDeadline.count()));
            std::abort();
        }
    }
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_transform: %s\n", what);
    std::abort();
}

// ---- One input -------------------------------------------------------------------------------
class Session {
public:
    explicit Session(Reader& in) : in_(in) {}

    void Run() {
        // Setup returns false only when there is no camera, before a transform exists, so Teardown
        // would have nothing to take apart.
        if (!Setup()) return;
        // The cap of 400 steps bounds the work of a long input against the watchdog's deadline.
        // Each step reads at least one byte, so a shorter input ends the loop by itself.
        for (int ops = 0; ops < 400 && !in_.Done(); ++ops) Step();
        Teardown();
    }

private:
    // The low two bits choose the profile and, for the wide one, the next two bits its width: 13
    // is 0b1101, so 13 % 4 = 1 picks WideProfile with 1 + 3 % 4 = 4.
    std::vector<StreamSpec> Profile() {
        const uint8_t choice = in_.U8();
        switch (choice % 4) {
            case 0: return MixedProfile();
            case 1: return WideProfile(1 + (choice >> 2) % 4);
            case 2: {
                // Identifiers far apart, so that identifiers and positions differ.
                auto profile = MixedProfile();
                // One entry for each stream, so MixedProfile must not have more than four. 7 and
                // 100 lie outside the small range that StreamId mostly draws from, while its short
                // forms can hit 1 and 0xFFFFFFF0.
                const DWORD ids[] = {7, 0xFFFFFFF0u, 100, 1};
                for (size_t i = 0; i < profile.size(); ++i) {
                    profile[i].id = ids[i];
                    profile[i].streamIdAttribute = ids[i];
                }
                return profile;
            }
            default: return {};  // a source without streams
        }
    }

    bool Setup() {
        camera_ = FakeDeviceSource::Make(Profile());
        if (!camera_) return false;
        camera_->SetInputStreamIds({});
        camera_->AnswerKsLikeDriver(true);
        pipeline_ = std::make_unique<Pipeline>();
        pipeline_->ShutdownOnDestroy(false);
        pipeline_->SetReportPreferredFailure(true);
        if (FAILED(pipeline_->Create())) Fail("the transform could not be created");
        transform_ = pipeline_->Transform();

        // Sometimes a malformed initialization first: it must fail and leave a usable transform.
        switch (in_.U8() % 6) {
            case 0: transform_->InitializeTransform(nullptr); break;
            case 1: {
                ComPtr<IMFAttributes> empty;
                if (SUCCEEDED(MFCreateAttributes(empty.GetAddressOf(), 0))) transform_->InitializeTransform(empty.Get());
                break;
            }
            case 2: {
                ComPtr<IMFAttributes> wrong;
                if (SUCCEEDED(MFCreateAttributes(wrong.GetAddressOf(), 1)) &&
                    SUCCEEDED(wrong->SetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, &plain_)))
                    transform_->InitializeTransform(wrong.Get());
                break;
            }
            default: break;
        }
        ComPtr<IMFAttributes> init;
        if (SUCCEEDED(CreateInitAttributes(static_cast<IKsControl*>(camera_.Get()), nullptr, init.GetAddressOf()))) {
            if (in_.Flag()) init->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, L"\\\\?\\fuzz#cam");
            transform_->InitializeTransform(init.Get());
        }
        // These queries run whether or not the initialization succeeded; a source without streams,
        // for instance, must still leave a transform that answers them. The pointers are tested
        // together below instead of each result.
        transform_->QueryInterface(IID_IMFTransform, mft_.ReleaseAndGetVoidAddressOf());
        transform_->QueryInterface(IID_IKsControl, ks_.ReleaseAndGetVoidAddressOf());
        transform_->QueryInterface(IID_IMFSampleAllocatorControl, allocator_.ReleaseAndGetVoidAddressOf());
        transform_->QueryInterface(IID_IMFRealTimeClientEx, realtime_.ReleaseAndGetVoidAddressOf());
        transform_->QueryInterface(IID_IMFMediaEventGenerator, events_.ReleaseAndGetVoidAddressOf());
        if (!mft_ || !ks_ || !allocator_ || !realtime_ || !events_) Fail("a face of the transform is missing");

        // Put in first, so that the pool has a large H.264 type and one with no attributes at all
        // even when the loop below finds nothing.
        ComPtr<IMFMediaType> unoffered;
        if (SUCCEEDED(CreateVideoType({MFVideoFormat_H264, 4096, 2160, 24}, unoffered.GetAddressOf())))
            types_.push_back(unoffered);
        ComPtr<IMFMediaType> empty;
        if (SUCCEEDED(MFCreateMediaType(empty.GetAddressOf()))) types_.push_back(empty);
        // The offered types, as the pipeline would find them.
        for (DWORD out = 0; out < 4; ++out) {
            for (DWORD i = 0; i < 4; ++i) {
                ComPtr<IMFMediaType> t;
                // A failure ends this stream's list only. Identifiers 0 to 3 are probed, so in the
                // profile with identifiers far apart only identifier 1 can yield types.
                if (FAILED(transform_->GetOutputAvailableType(out, i, t.GetAddressOf()))) break;
                types_.push_back(t);
            }
        }
        return true;
    }

    // Order matters here. The transform is shut down first, then the event reading is stopped and
    // the references this session holds are dropped, so that the last release of the transform
    // must give 0. Only then can the module and platform counts be compared with zero, because the
    // platform counts also cover what the session itself created.
    void Teardown() {
        ComPtr<IMFShutdown> shutdown;
        transform_->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf());
        if (shutdown) shutdown->Shutdown();
        pipeline_->StopEvents();
        pipeline_.reset();
        // Attribute stores come from the transform, so a kept one could hold the transform or the
        // module alive past the checks.
        attributes_.clear();
        types_.clear();
        mft_ = nullptr;
        ks_ = nullptr;
        allocator_ = nullptr;
        realtime_ = nullptr;
        events_ = nullptr;
        // This local pointer counts as a reference too, and its scope would end only after the
        // check.
        shutdown = nullptr;
        dxgi_ = nullptr;
        // The raw Release gives the remaining count; Detach then forgets the pointer, since
        // another release by the smart pointer would touch a freed object.
        if (transform_.Get()->Release() != 0) Fail("the transform is still referenced after the pipeline let go");
        transform_.Detach();
        camera_ = nullptr;
        if (plain_.refs != 1) Fail("a reference to a caller's object was kept or lost");
        if (DllCanUnloadNow() != S_OK) Fail("DllCanUnloadNow is not S_OK after the release");
        if (platform::testing::LiveObjectsTotal() != 0) Fail("platform objects leaked");
        if (platform::testing::LiveKernelEvents() != 0) Fail("kernel events leaked");
    }

    // Bytes 0 to 199 give 0 to 5, where streams usually are; 200 to 229 give identifiers from
    // 0xFFFFFFF0 up (208 gives exactly that); the rest read a full 32-bit value.
    DWORD StreamId() {
        const uint8_t b = in_.U8();
        if (b < 200) return b % 6;
        if (b < 230) return 0xFFFFFFF0u + (b & 0xF);
        return in_.U32();
    }
    // Half of the byte values give one of the four defined states. Remainders 4 and 5 give
    // undefined values just above them, from 4 to 35 (12 gives 4 + 1 = 5), and 6 and 7 take 32
    // bits from the input.
    DeviceStreamState State() {
        const uint8_t b = in_.U8();
        if (b % 8 < 4) return static_cast<DeviceStreamState>(b % 8);
        if (b % 8 < 6) return static_cast<DeviceStreamState>(4 + (b >> 3));
        return static_cast<DeviceStreamState>(in_.U32());
    }
    // The pointer is borrowed from the pool, so callers do not release it. 0 gives null, 1 the
    // first entry, and larger bytes wrap around: with 18 types, 19 gives the first again.
    IMFMediaType* Type() {
        const uint8_t b = in_.U8();
        if (b == 0 || types_.empty()) return nullptr;
        return types_[(b - 1u) % types_.size()].Get();
    }
    // Takes a reference of its own, so the caller still releases the one it holds. The limit of 64
    // bounds the pool; a type that comes later is dropped.
    void Keep(IMFMediaType* t) {
        if (t && types_.size() < 64) types_.emplace_back(t);
    }

    // The caller owns the result, which is null when creation fails. Bit 0 adds a time stamp and
    // bit 1 a 64-byte buffer, so a sample may lack either.
    IMFSample* NewSample() {
        ComPtr<IMFSample> sample;
        if (FAILED(MFCreateSample(sample.GetAddressOf()))) return nullptr;
        const uint8_t b = in_.U8();
        if (b & 1) sample->SetSampleTime(static_cast<LONGLONG>(in_.U32()));
        if (b & 2) {
            ComPtr<IMFMediaBuffer> buffer;
            if (SUCCEEDED(MFCreateMemoryBuffer(64, buffer.GetAddressOf()))) sample->AddBuffer(buffer.Get());
        }
        return sample.Detach();
    }

    // A request and its data in buffers of exactly the decoded lengths.
    void Ks(IKsControl* target) {
        const uint8_t kind = in_.U8() % 3;
        const uint8_t shape = in_.U8();
        // Either 0 to 255 bytes, which may be too short for a header, or a full KSIDENTIFIER
        // followed by up to 7 bytes.
        ULONG requestLength = (shape & 1) ? in_.U8() : static_cast<ULONG>(sizeof(KSIDENTIFIER) + (in_.U8() % 8));
        ULONG dataLength = (shape & 2) ? in_.U16() % 4097 : in_.U8() % 16;
        std::unique_ptr<BYTE[]> request(new BYTE[requestLength]);
        in_.Fill(request.get(), requestLength);
        // Overwrites the leading GUID with a real property set, which random bytes would hardly
        // ever form; the identifier and flags after it stay as decoded. The length test keeps the
        // copy inside the request.
        if ((shape & 4) && requestLength >= sizeof(KSIDENTIFIER)) {
            const GUID& set = (shape & 8) ? KSPROPERTYSETID_ExtendedCameraControl : PROPSETID_VIDCAP_CAMERACONTROL;
            std::memcpy(request.get(), &set, sizeof set);
        }
        std::unique_ptr<BYTE[]> data(new BYTE[dataLength]);
        in_.Fill(data.get(), dataLength);
        ULONG bytes = 0;
        void* req = (shape & 16) ? nullptr : request.get();
        void* dat = (shape & 32) ? nullptr : data.get();
        ULONG* ret = (shape & 64) ? nullptr : &bytes;
        switch (kind) {
            case 0: target->KsProperty(static_cast<PKSPROPERTY>(req), requestLength, dat, dataLength, ret); break;
            case 1: target->KsMethod(static_cast<PKSMETHOD>(req), requestLength, dat, dataLength, ret); break;
            default: target->KsEvent(static_cast<PKSEVENT>(req), requestLength, dat, dataLength, ret); break;
        }
    }

    // Works directly on the store passed in, so a change made here stays for later steps that
    // reach the same store. Most results are ignored: what counts is that each call returns and
    // leaks nothing.
    void AttributeOp(IMFAttributes* a) {
        const GUID& key = Key(in_);
        switch (in_.U8() % 12) {
            case 0: {
                UINT32 v;
                a->GetUINT32(key, in_.Flag() ? nullptr : &v);
                break;
            }
            case 1: a->SetUINT32(key, in_.U32()); break;
            case 2: a->DeleteItem(key); break;
            case 3: {
                GUID g;
                a->GetGUID(key, &g);
                break;
            }
            case 4: {
                const UINT32 n = in_.U8();
                // Allocates at least one element so that the array exists for n = 0, but passes
                // the real n, with a null buffer when it is 0.
                std::unique_ptr<WCHAR[]> text(new WCHAR[n ? n : 1]);
                UINT32 length = 0;
                a->GetString(key, n ? text.get() : nullptr, n, &length);
                break;
            }
            case 5: {
                const UINT32 n = in_.U8();
                std::unique_ptr<UINT8[]> blob(new UINT8[n ? n : 1]);
                UINT32 size = 0;
                a->GetBlob(key, blob.get(), n, &size);
                break;
            }
            case 6: {
                const UINT32 n = in_.U8();
                std::unique_ptr<UINT8[]> blob(new UINT8[n ? n : 1]);
                in_.Fill(blob.get(), n);
                a->SetBlob(key, blob.get(), n);
                break;
            }
            case 7: {
                GUID k;
                PROPVARIANT v;
                PropVariantInit(&v);
                // The index is mostly past the end of a small store. v owns data only after a
                // success, so only then is it cleared.
                if (SUCCEEDED(a->GetItemByIndex(in_.U8(), &k, &v))) PropVariantClear(&v);
                break;
            }
            case 8: {
                ComPtr<IMFAttributes> copy;
                if (SUCCEEDED(MFCreateAttributes(copy.GetAddressOf(), 0))) a->CopyAllItems(copy.Get());
                break;
            }
            case 9: {
                ComPtr<IKsControl> control;
                if (SUCCEEDED(a->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf()))) Ks(control.Get());
                break;
            }
            case 10: {
                ComPtr<IUnknown> unknown;
                if (SUCCEEDED(a->GetUnknown(key, IID_IUnknown, unknown.ReleaseAndGetVoidAddressOf())) && unknown) {
                    ComPtr<IKsControl> control;
                    if (SUCCEEDED(unknown->QueryInterface(IID_IKsControl, control.ReleaseAndGetVoidAddressOf())))
                        Ks(control.Get());
                }
                break;
            }
            default: {
                UINT32 count = 0;
                a->GetCount(&count);
                break;
            }
        }
    }

    // A copy of a pooled type with one attribute changed, removed or of the wrong kind.
    void Mutate() {
        IMFMediaType* base = Type();
        ComPtr<IMFMediaType> t;
        if (FAILED(MFCreateMediaType(t.GetAddressOf()))) return;
        if (base) base->CopyAllItems(t.Get());
        const GUID& key = Key(in_);
        switch (in_.U8() % 7) {
            case 0: t->DeleteItem(key); break;
            case 1: t->SetUINT64(key, (static_cast<UINT64>(in_.U32()) << 32) | in_.U32()); break;
            case 2: t->SetUINT32(key, in_.U32()); break;
            case 3: t->SetGUID(key, *kSubtypes[in_.U8() % std::size(kSubtypes)]); break;
            case 4: {
                WCHAR text[8] = {};
                // Setting bit 5 makes each character non-zero, so the text is always 7 characters
                // long; an input byte of 0 becomes a space.
                for (int i = 0; i < 7; ++i) text[i] = static_cast<WCHAR>(in_.U8() | 0x20);
                t->SetString(key, text);
                break;
            }
            case 5: {
                UINT8 blob[16];
                in_.Fill(blob, sizeof blob);
                t->SetBlob(key, blob, in_.U8() % 17);
                break;
            }
            default: t->SetDouble(key, static_cast<double>(in_.U32()) / 7.0); break;
        }
        Keep(t.Get());
    }

    ULONG_PTR MessageParam(MFT_MESSAGE_TYPE message) {
        if (message == MFT_MESSAGE_SET_D3D_MANAGER) {
            switch (in_.U8() % 4) {
                case 0: return 0;
                case 1:
                    // Made once per session and kept in dxgi_, so the pointer passed stays valid
                    // until Teardown.
                    if (!dxgi_) {
                        UINT token = 0;
                        MFCreateDXGIDeviceManager(&token, dxgi_.GetAddressOf());
                    }
                    return reinterpret_cast<ULONG_PTR>(dxgi_.Get());
                // The parameter is an interface pointer for this message, so the wrong values are
                // live objects of another kind; a random number would crash on first use and prove
                // nothing.
                case 2: return reinterpret_cast<ULONG_PTR>(&plain_);
                default: return reinterpret_cast<ULONG_PTR>(Type());
            }
        }
        // The parameter of a notification is an event; the others are values the transform ignores.
        if (message == MFT_MESSAGE_NOTIFY_EVENT) return 0;
        return in_.U32();
    }

    // Decodes one call: cases 0 to 20 are listed and remainder 21 falls to the default. Results
    // are ignored unless they tell whether something must be released, kept or used further, since
    // refusing bad arguments is a proper outcome.
    void Step() {
        IMFDeviceTransform* t = transform_.Get();
        switch (in_.U8() % 22) {
            case 0: {
                // Operands go into locals first, because the order in which call arguments are
                // evaluated is not fixed and the same bytes must decode to the same call.
                const DWORD id = StreamId();
                IMFMediaType* type = Type();
                const DeviceStreamState state = State();
                t->SetOutputStreamState(id, type, state, in_.U32());
                break;
            }
            case 1: {
                const DWORD id = StreamId();
                IMFMediaType* type = Type();
                const DeviceStreamState state = State();
                t->SetInputStreamState(id, type, state, in_.Flag() ? static_cast<DWORD>(E_FAIL) : 0);
                break;
            }
            case 2: {
                const DWORD id = StreamId();
                const uint8_t b = in_.U8();
                DeviceStreamState state;
                IMFMediaType* type = nullptr;
                // Bits 0 and 1 null the two out pointers separately. The returned type is an owned
                // reference, so it is released once the pool has its own.
                if (SUCCEEDED(t->GetInputStreamPreferredState(id, (b & 1) ? nullptr : &state, (b & 2) ? nullptr : &type)) &&
                    type) {
                    Keep(type);
                    type->Release();
                }
                break;
            }
            case 3: {
                const DWORD id = StreamId();
                DeviceStreamState state;
                DeviceStreamState* p = in_.Flag() ? nullptr : &state;
                if (in_.Flag()) t->GetInputStreamState(id, p);
                else t->GetOutputStreamState(id, p);
                break;
            }
            case 4:
            case 5: {
                const DWORD id = StreamId();
                // The reference made by NewSample goes with the call, and nothing here releases it
                // afterwards; ProcessInput has to consume it even when it refuses the sample, or
                // Teardown finds a live platform object.
                t->ProcessInput(id, in_.U8() == 0 ? nullptr : NewSample(), in_.U8());
                break;
            }
            case 6: {
                const DWORD count = in_.U8() % 6;
                const uint8_t b = in_.U8();
                // Zeroed, because the loop below tests pSample and pEvents even when the call
                // failed or was given no array.
                std::unique_ptr<MFT_OUTPUT_DATA_BUFFER[]> buffers(count ? new MFT_OUTPUT_DATA_BUFFER[count]() : nullptr);
                for (DWORD i = 0; i < count; ++i) buffers[i].dwStreamID = StreamId();
                DWORD status = 0;
                t->ProcessOutput(in_.U8(), count, (b & 1) ? nullptr : buffers.get(),
                                 (b & 2) ? nullptr : &status);
                for (DWORD i = 0; i < count; ++i) {
                    if (buffers[i].pSample) buffers[i].pSample->Release();
                    if (buffers[i].pEvents) buffers[i].pEvents->Release();
                }
                break;
            }
            case 7: {
                const uint8_t b = in_.U8();
                // There are 15 messages and 240 = 16 * 15, so bytes below 240 pick each equally
                // often. The others cast 32 bits to a message; if that happens to be a known one,
                // MessageParam still treats it by value.
                const MFT_MESSAGE_TYPE message =
                    b < 240 ? kMessages[b % std::size(kMessages)] : static_cast<MFT_MESSAGE_TYPE>(in_.U32());
                t->ProcessMessage(message, MessageParam(message));
                break;
            }
            case 8: {
                const DWORD id = StreamId();
                if (in_.Flag()) t->FlushInputStream(id, in_.U32());
                else t->FlushOutputStream(id, in_.U32());
                break;
            }
            case 9: {
                const DWORD id = StreamId();
                const DWORD index = in_.U8() < 240 ? in_.U8() % 6 : in_.U32();
                const bool input = in_.Flag();
                IMFMediaType* type = nullptr;
                IMFMediaType** p = in_.Flag() ? nullptr : &type;
                HRESULT hr = input ? t->GetInputAvailableType(id, index, p) : t->GetOutputAvailableType(id, index, p);
                if (SUCCEEDED(hr) && type) {
                    Keep(type);
                    type->Release();
                }
                break;
            }
            case 10: {
                const DWORD id = StreamId();
                IMFMediaType* type = nullptr;
                const bool input = in_.Flag();
                HRESULT hr = input ? t->GetInputCurrentType(id, &type) : t->GetOutputCurrentType(id, &type);
                if (SUCCEEDED(hr) && type) {
                    Keep(type);
                    type->Release();
                }
                break;
            }
            case 11:
            case 12: {
                const DWORD id = StreamId();
                ComPtr<IMFAttributes> a;
                if (in_.Flag()) t->GetInputStreamAttributes(id, a.GetAddressOf());
                else t->GetOutputStreamAttributes(id, a.GetAddressOf());
                if (a) {
                    AttributeOp(a.Get());
                    // Up to 8 stores outlive this step, so that later steps reach them after a
                    // state change or even a Shutdown. An identifier that gives no store falls
                    // back to one of these.
                    if (attributes_.size() < 8) attributes_.push_back(a);
                } else if (!attributes_.empty()) {
                    AttributeOp(attributes_[in_.U8() % attributes_.size()].Get());
                }
                break;
            }
            case 13: {
                const DWORD nIn = in_.U8() % 8, nOut = in_.U8() % 8;
                // Arrays of exactly the counts passed, so a write past either is caught by a
                // memory checker; a count of 0 goes with a null array.
                std::unique_ptr<DWORD[]> ins(nIn ? new DWORD[nIn] : nullptr), outs(nOut ? new DWORD[nOut] : nullptr);
                const uint8_t b = in_.U8();
                if (b & 1) {
                    DWORD a = 0, c = 0;
                    t->GetStreamCount((b & 2) ? nullptr : &a, (b & 4) ? nullptr : &c);
                } else {
                    t->GetStreamIDs(nIn, (b & 2) ? nullptr : ins.get(), nOut, (b & 4) ? nullptr : outs.get());
                }
                break;
            }
            case 14:
            case 15: Ks(ks_.Get()); break;
            case 16: {
                IMFTransform* m = mft_.Get();
                const DWORD id = StreamId();
                switch (in_.U8() % 8) {
                    case 0: {
                        ComPtr<IMFAttributes> a;
                        if (SUCCEEDED(m->GetAttributes(a.GetAddressOf())) && a) AttributeOp(a.Get());
                        break;
                    }
                    case 1: {
                        DWORD a, b, c, d;
                        m->GetStreamLimits(&a, &b, &c, &d);
                        break;
                    }
                    case 2: m->SetInputType(id, Type(), in_.U8()); break;
                    case 3: m->SetOutputType(id, Type(), in_.U8()); break;
                    case 4: m->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0); break;
                    case 5: {
                        IMFMediaType* type = nullptr;
                        if (SUCCEEDED(m->GetOutputCurrentType(id, &type)) && type) type->Release();
                        break;
                    }
                    case 6: {
                        ComPtr<IMFAttributes> a;
                        m->GetOutputStreamAttributes(id, a.GetAddressOf());
                        break;
                    }
                    default: {
                        DWORD a = 0, c = 0;
                        m->GetStreamCount(&a, &c);
                        break;
                    }
                }
                break;
            }
            case 17: {
                const DWORD id = StreamId();
                const uint8_t b = in_.U8();
                if (b & 1) {
                    // Passes an object that is not an allocator, or none at all. A reference taken
                    // here has to be gone when Teardown checks plain_.
                    allocator_->SetDefaultAllocator(id, (b & 2) ? nullptr : static_cast<IUnknown*>(&plain_));
                } else {
                    DWORD input = 0;
                    MFSampleAllocatorUsage usage;
                    allocator_->GetAllocatorUsage(id, (b & 2) ? nullptr : &input, (b & 4) ? nullptr : &usage);
                }
                break;
            }
            case 18: {
                const uint8_t b = in_.U8();
                if (b & 1) {
                    realtime_->SetWorkQueueEx(in_.U32(), static_cast<LONG>(in_.U32()));
                } else {
                    DWORD task = 0;
                    realtime_->RegisterThreadsEx((b & 2) ? nullptr : &task, nullptr, 0);
                    realtime_->UnregisterThreads();
                }
                break;
            }
            case 19: Mutate(); break;
            case 20: {
                // Events the pipeline reads; handshake requests are the transform's alone to raise.
                const MediaEventType types[] = {MEUnknown, MEError, METransformHaveOutput, METransformMarker};
                // The pipeline's thread reads these, so METransformHaveOutput may be announced
                // with no sample waiting. The status is 32 arbitrary bits, success or failure.
                events_->QueueEvent(types[in_.U8() % std::size(types)], GUID_NULL, static_cast<HRESULT>(in_.U32()),
                                    nullptr);
                break;
            }
            default: {
                // Shutdown in mid-sequence lets the following steps run on a transform already
                // shut down. The other branch initializes it again on the same camera, which may
                // come after a shutdown as well.
                if (in_.Flag()) {
                    ComPtr<IMFShutdown> shutdown;
                    if (SUCCEEDED(t->QueryInterface(IID_IMFShutdown, shutdown.ReleaseAndGetVoidAddressOf())))
                        shutdown->Shutdown();
                } else {
                    ComPtr<IMFAttributes> init;
                    if (SUCCEEDED(CreateInitAttributes(static_cast<IKsControl*>(camera_.Get()), nullptr,
                                                       init.GetAddressOf())))
                        t->InitializeTransform(init.Get());
                }
                break;
            }
        }
    }

    Reader& in_;
    ComPtr<FakeDeviceSource> camera_;
    ComPtr<IMFDeviceTransform> transform_;
    std::unique_ptr<Pipeline> pipeline_;
    ComPtr<IMFTransform> mft_;
    ComPtr<IKsControl> ks_;
    ComPtr<IMFSampleAllocatorControl> allocator_;
    ComPtr<IMFRealTimeClientEx> realtime_;
    ComPtr<IMFMediaEventGenerator> events_;
    ComPtr<IMFDXGIDeviceManager> dxgi_;
    std::vector<ComPtr<IMFMediaType>> types_;
    std::vector<ComPtr<IMFAttributes>> attributes_;
    PlainObject plain_;
};

// Tracing on at information level makes every statement format its values, media types included.
void SetTracing(uint8_t mode) {
    // Provider state outlasts an input, so the mode is remembered across calls; -1 matches no mode
    // and makes the first call apply its own.
    static int current = -1;
    const int wanted = mode % 3;
    if (wanted == current) return;
    // Turned off first, so a change between the two levels never has both registrations on. Mode 0
    // stops here.
    platform::testing::DisableProvider(DMFT_TRACE_CONTROL_GUID);
    if (wanted == 1) platform::testing::EnableProvider(DMFT_TRACE_CONTROL_GUID, TRACE_LEVEL_ERROR, 0x4, [](const auto&) {});
    if (wanted == 2)
        platform::testing::EnableProvider(DMFT_TRACE_CONTROL_GUID, TRACE_LEVEL_VERBOSE, 0x4, [](const auto&) {});
    current = wanted;
}

}  // namespace

// libFuzzer calls this once, before the first input. The platform is started before the module is
// attached and stays up for the process's life.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    // The module is linked in, not loaded: attach it as the loader would (trace provider, error kit).
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    std::thread(Watchdog).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    // The first byte sets the trace mode and is gone before Session decodes its profile from the
    // next.
    SetTracing(in.U8());
    // Set after the trace change, so only the session's own work counts: at 5000 ms the deadline
    // is 15000.
    g_deadline = NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kInputDeadline).count();
    {
        // The inner scope ends the session before the deadline is cleared, so a stall in its
        // destructor is caught as well.
        Session session(in);
        session.Run();
    }
    g_deadline = 0;
    return 0;
}
