// Initialization: builds the transform's input and output pins from the connected device source.
//
// Runs before any other stream call, under the transform's lock, which nobody else contends yet.
#include "transform/multipinmft.h"
#include "util/multipinmftutils.h"

// Asks the connected device for its streams, wraps each one in an input pin, then derives the
// output pins from those input pins and ties each pair together. InitializeTransform admits one
// attempt at a time and undoes a failed one; BuildPins does the work in a fixed order, since
// output pins look up finished input pins. A new pin is created with one reference for its caller,
// filled, and then put in the pin list. The output-to-input map written here is what later output
// state changes use to find the input stream behind an output.
DMFT_TRACE_FILE(0x2f3c484d, 0xb166, 0x4013, 0xae, 0xf7, 0x2a, 0x45, 0x81, 0x86, 0xea, 0xde);

namespace {
// More streams than any camera has: a source that reports more is refused before anything is
// allocated for its identifiers.
constexpr DWORD kMaxSourceStreams = 256;
}  // namespace

STDMETHODIMP CMultipinMft::InitializeTransform(IMFAttributes* pipelineAttributes) {
    DMFT_LIFECYCLE(Uninitialized);
    ComPtr<IMFDeviceTransform> self(this);
    if (!pipelineAttributes) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    // Only one call moves the life on from Created; a call that loses the race is refused.
    if (InterlockedCompareExchange(&lifecycle, static_cast<LONG>(Lifecycle::Initializing),
                                   static_cast<LONG>(Lifecycle::Created)) != static_cast<LONG>(Lifecycle::Created)) {
        const HRESULT refused = Admit(LifecycleNeed::Uninitialized);
        RETURN_IF_FAILED_TRACED(FAILED(refused) ? refused : MF_E_INVALIDREQUEST);
    }
    // Uncontended (no other call reaches the pins before this one returns), but held so that the
    // pin lists are only ever written under the lock that guards them.
    AutoLock guard(lock);
    ComPtr<IKsControl> control;
    const HRESULT hr = BuildPins(pipelineAttributes, control.GetAddressOf());
    // A Shutdown that began meanwhile keeps its own state: the life never moves back from it.
    if (FAILED(hr)) {
        ReleasePins();
        sourceTransform = nullptr;
        InterlockedCompareExchange(&lifecycle, static_cast<LONG>(Lifecycle::Created),
                                   static_cast<LONG>(Lifecycle::Initializing));
        return hr;
    }
    sourceKsControl = control;
    InterlockedCompareExchange(&lifecycle, static_cast<LONG>(Lifecycle::Initialized),
                               static_cast<LONG>(Lifecycle::Initializing));
    return S_OK;
}

HRESULT CMultipinMft::BuildPins(IMFAttributes* pipelineAttributes, IKsControl** control) {
    // A retry after a failed attempt starts from scratch.
    customPinCount = 0;
    customStreams.Clear();
    outputToInputStreamMap.clear();

    ComPtr<IUnknown> device;
    RETURN_IF_FAILED_TRACED(pipelineAttributes->GetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, IID_IUnknown,
                                                           reinterpret_cast<void**>(device.GetAddressOf())));

    UINT32 linkLength = 0;
    if (SUCCEEDED(pipelineAttributes->GetStringLength(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                                      &linkLength))) {
        symbolicLink.Reset(NewArrayNoThrow<WCHAR>(static_cast<size_t>(linkLength) + 1));
        if (!symbolicLink) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY);
        RETURN_IF_FAILED_TRACED(pipelineAttributes->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                                              symbolicLink.Get(), linkLength + 1, &linkLength));
    }

    sourceTransform = nullptr;
    RETURN_IF_FAILED_TRACED(
        device->QueryInterface(IID_IMFDeviceTransform, reinterpret_cast<void**>(sourceTransform.GetAddressOf())));
    RETURN_IF_FAILED_TRACED(sourceTransform->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(control)));
    DWORD sourceInputCount = 0;
    DWORD sourceOutputCount = 0;
    RETURN_IF_FAILED_TRACED(sourceTransform->GetStreamCount(&sourceInputCount, &sourceOutputCount));
    device = nullptr;
    if (sourceInputCount > kMaxSourceStreams || sourceOutputCount > kMaxSourceStreams) {
        RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, sourceInputCount, sourceOutputCount);
    }

    if (sourceInputCount != 0 || sourceOutputCount != 0) {
        const UniqueArray<DWORD> sourceInputIds(NewArrayNoThrow<DWORD>(sourceInputCount));
        const UniqueArray<DWORD> sourceOutputIds(NewArrayNoThrow<DWORD>(sourceOutputCount));
        if (!sourceInputIds || !sourceOutputIds) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY);
        RETURN_IF_FAILED_TRACED(sourceTransform->GetStreamIDs(sourceInputCount, sourceInputIds.Get(), sourceOutputCount,
                                                              sourceOutputIds.Get()));

        // One input pin per output stream of the source, with the same identifier: an identifier
        // named twice would leave the second stream reachable only as the first.
        for (DWORD i = 0; i < sourceOutputCount; ++i) {
            const DWORD id = sourceOutputIds[i];
            if (LookUpInputPin(id)) RETURN_IF_FAILED_TRACED(MF_E_INVALIDSTREAMNUMBER, id);
            CBasePin* created = nullptr;
            BOOL isCustom = FALSE;
            RETURN_IF_FAILED_TRACED(CreatePin(id, 0, kInputPinKind, &created, &isCustom, 0), id);
            ComPtr<CInPin> pin;
            pin.Attach(static_cast<CInPin*>(created));
            RETURN_IF_FAILED_TRACED(AddInputPin(pin.Get()), id);
            if (isCustom) {
                ++customPinCount;
                RETURN_IF_FAILED_TRACED(customStreams.Add(static_cast<CCustomPin*>(pin.Get())), id);
            }
            RETURN_IF_FAILED_TRACED(pin->Initialize(sourceTransform.Get()), id);
        }

        // One output pin per ordinary input pin that offers a type, numbered 0, 1, 2, ...
        DWORD outputId = 0;
        for (const ComPtr<CInPin>& inputPin : inputPins) {
            if (inputPin->IsCustom()) continue;
            const DWORD id = inputPin->GetStreamId();
            UINT32 streamIdValue = 0;
            if (FAILED(inputPin->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &streamIdValue))) streamIdValue = 0;
            CBasePin* created = nullptr;
            BOOL isCustom = FALSE;
            RETURN_IF_FAILED_TRACED(CreatePin(id, outputId, kOutputPinKind, &created, &isCustom, streamIdValue), id);
            ComPtr<COutPin> outputPin;
            outputPin.Attach(static_cast<COutPin*>(created));
            const HRESULT populated = PopulateOutputPin(inputPin.Get(), outputPin.Get());
            if (populated == MF_E_INVALID_STREAM_DATA) continue;  // no type: no output stream
            RETURN_IF_FAILED_TRACED(populated, id);
            RETURN_IF_FAILED_TRACED(AddOutputPin(outputPin.Get()), id);
            ++outputId;
        }
    }
    inputStreamCount = static_cast<DWORD>(inputPins.size());
    outputStreamCount = static_cast<DWORD>(outputPins.size());
    return S_OK;
}

// For both kinds streamId names a source stream, which is also the input pin's identifier.
// outputStreamId and streamIdValue matter only for output pins. On success the caller owns one
// reference to *pin; on failure *pin is null, unless pin itself was null.
HRESULT CMultipinMft::CreatePin(DWORD streamId, DWORD outputStreamId, DWORD kind, CBasePin** pin, BOOL* isCustom,
                                UINT32 streamIdValue) {
    if (!pin) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    *pin = nullptr;
    if (isCustom) *isCustom = FALSE;
    if (!sourceTransform) RETURN_IF_FAILED_TRACED(MF_E_NOT_INITIALIZED, streamId);
    ComPtr<IMFAttributes> sourceStreamAttributes;
    HRESULT hr = sourceTransform->GetOutputStreamAttributes(streamId, sourceStreamAttributes.GetAddressOf());
    RETURN_IF_FAILED_TRACED(hr, streamId);

    if (kind == kInputPinKind) {
        GUID category = GUID_NULL;
        hr = sourceStreamAttributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
        RETURN_IF_FAILED_TRACED(hr, streamId);
        CInPin* inputPin = nullptr;
        if (IsEqualGUID(category, CUSTOM_STREAM_CATEGORY)) {
            inputPin = NewNoThrow<CCustomPin>(sourceStreamAttributes.Get(), streamId, this);
            if (isCustom) *isCustom = TRUE;
        } else {
            inputPin = NewNoThrow<CInPin>(sourceStreamAttributes.Get(), streamId, this);
        }
        if (!inputPin) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY, streamId);
        // The raw pointer holds no reference yet; this one becomes the caller's.
        inputPin->AddRef();
        *pin = inputPin;
        return S_OK;
    }

    if (kind == kOutputPinKind) {
        // The input pin must already be in the list, which is why BuildPins finishes its input
        // loop first.
        ComPtr<CInPin> inputPin = FindInputPin(streamId);
        if (!inputPin) RETURN_IF_FAILED_TRACED(E_INVALIDARG, streamId);
        ComPtr<IKsControl> inputControl;
        hr = inputPin->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(inputControl.GetAddressOf()));
        RETURN_IF_FAILED_TRACED(hr, streamId);
        GUID category = GUID_NULL;
        hr = inputPin->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
        RETURN_IF_FAILED_TRACED(hr, streamId);
        ComPtr<COutPin> outputPin;
        // Assigning to the ComPtr takes the reference that Detach later passes to the caller; an
        // early return releases the pin instead.
        outputPin = NewNoThrow<COutPin>(outputStreamId, this, inputControl.Get(), MFSampleAllocatorUsage_DoesNotAllocate);
        if (!outputPin) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY, streamId);
        hr = outputPin->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, category);
        RETURN_IF_FAILED_TRACED(hr, outputStreamId);
        hr = outputPin->SetUINT32(MF_DEVICESTREAM_STREAM_ID, streamIdValue);
        RETURN_IF_FAILED_TRACED(hr, outputStreamId);
        UINT32 frameSourceTypes = 0;
        // An optional attribute: its absence is skipped, while a failure to copy it ends the
        // creation.
        if (SUCCEEDED(inputPin->GetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &frameSourceTypes))) {
            hr = outputPin->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, frameSourceTypes);
            RETURN_IF_FAILED_TRACED(hr, outputStreamId);
        }
        GUID pluginClsid = GUID_NULL;
        if (SUCCEEDED(inputPin->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &pluginClsid))) {
            hr = outputPin->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, pluginClsid);
            RETURN_IF_FAILED_TRACED(hr, outputStreamId);
            // The transform's IKsControl face, reached without a counted reference: the
            // attribute must not keep the transform alive when it is released without Shutdown.
            if (!connectionPoint) {
                connectionPoint.Attach(NewNoThrow<CKsControlConnectionPoint>(this));
                if (!connectionPoint) RETURN_IF_FAILED_TRACED(E_OUTOFMEMORY, outputStreamId);
            }
            hr = outputPin->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, connectionPoint.Get());
            RETURN_IF_FAILED_TRACED(hr, outputStreamId);
        }
        *pin = outputPin.Detach();
        return S_OK;
    }

    TRACE_ERROR(E_INVALIDARG, kind);
    return E_INVALIDARG;
}

HRESULT CMultipinMft::PopulateOutputPin(CInPin* inputPin, COutPin* outputPin) {
    if (!inputPin || !outputPin) RETURN_IF_FAILED_TRACED(E_INVALIDARG);
    DWORD added = 0;
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> copy;
        HRESULT hr = inputPin->GetMediaTypeAt(index, copy.GetAddressOf());
        if (hr == MF_E_NO_MORE_TYPES) break;
        // A copy that cannot be made is a failure, not the end of the list: the stream would
        // otherwise lose types, or vanish, without anybody being told.
        RETURN_IF_FAILED_TRACED(hr, inputPin->GetStreamId(), index);
        GUID subtype = GUID_NULL;
        hr = copy->GetGUID(MF_MT_SUBTYPE, &subtype);
        RETURN_IF_FAILED_TRACED(hr, inputPin->GetStreamId(), index);
        hr = outputPin->AddMediaType(nullptr, copy.Get());
        RETURN_IF_FAILED_TRACED(hr, inputPin->GetStreamId(), index);
        if (hr == S_OK) ++added;
    }
    if (added == 0) return MF_E_INVALID_STREAM_DATA;
    AssertOwnPin(outputPin);
    HRESULT hr = outputPin->CreateQueue();
    RETURN_IF_FAILED_TRACED(hr, inputPin->GetStreamId());
    hr = LinkPins(inputPin, outputPin);
    RETURN_IF_FAILED_TRACED(hr, inputPin->GetStreamId());
    return S_OK;
}

HRESULT CMultipinMft::AddInputPin(CInPin* pin) {
    RETURN_IF_FAILED_TRACED(errkit::EmplaceBackNoThrow(inputPins, pin));
    // Checked after the append, so size() - 1 is the new pin's index. Once false it stays false:
    // with identifiers 0 and 2, the second pin has index 1, and the flag drops for good.
    inputIdsAreIndexes = inputIdsAreIndexes && pin->GetStreamId() == inputPins.size() - 1;
    return S_OK;
}

HRESULT CMultipinMft::AddOutputPin(COutPin* pin) {
    RETURN_IF_FAILED_TRACED(errkit::EmplaceBackNoThrow(outputPins, pin));
    outputIdsAreIndexes = outputIdsAreIndexes && pin->GetStreamId() == outputPins.size() - 1;
    return S_OK;
}

// Records the pair in both directions: the input pin learns where to deliver samples, and the map
// leads from the output identifier back to the input one, as ApplyOutputStreamState needs.
HRESULT CMultipinMft::LinkPins(CInPin* inputPin, COutPin* outputPin) {
    inputPin->ConnectOutputPin(outputPin);
    RETURN_IF_FAILED_TRACED(
        errkit::EmplaceNoThrow(outputToInputStreamMap, outputPin->GetStreamId(), inputPin->GetStreamId()));
    return S_OK;
}
