// Initialization: builds the transform's input and output pins from the connected device source.
//
// Runs before any other stream call and takes no lock: nothing else can see the pins yet.
#include "transform/multipinmft.h"
#include "util/multipinmftutils.h"

DMFT_TRACE_FILE(0x2f3c484d, 0xb166, 0x4013, 0xae, 0xf7, 0x2a, 0x45, 0x81, 0x86, 0xea, 0xde);

namespace {
// initializeCalled: no call yet, a call running, or done. A second call is refused.
constexpr LONG kNotInitialized = 0;
constexpr LONG kInitializing = 1;
constexpr LONG kInitialized = 2;

template <class T>
struct ArrayHolder {
    T* p = nullptr;
    ~ArrayHolder() { delete[] p; }
};
}  // namespace

STDMETHODIMP CMultipinMft::InitializeTransform(IMFAttributes* pipelineAttributes) {
    ComPtr<IMFDeviceTransform> self(this);
    if (!pipelineAttributes) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    if (InterlockedCompareExchange(&initializeCalled, kInitializing, kNotInitialized) != kNotInitialized) {
        TRACE_ERROR(MF_E_INVALIDREQUEST);
        return MF_E_INVALIDREQUEST;
    }
    // A retry after a failed attempt starts from scratch.
    customPinCount = 0;
    outputToInputStreamMap.clear();

    ArrayHolder<DWORD> sourceInputIds;
    ArrayHolder<DWORD> sourceOutputIds;
    const HRESULT hr = [&]() NO_THREAD_SAFETY_ANALYSIS -> HRESULT {
        ComPtr<IUnknown> device;
        HRESULT result = pipelineAttributes->GetUnknown(MF_DEVICEMFT_CONNECTED_FILTER_KSCONTROL, IID_IUnknown,
                                                        reinterpret_cast<void**>(device.GetAddressOf()));
        if (FAILED(result)) {
            TRACE_ERROR(result);
            return result;
        }

        UINT32 linkLength = 0;
        if (SUCCEEDED(pipelineAttributes->GetStringLength(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                                          &linkLength))) {
            delete[] symbolicLink;
            symbolicLink = NewArrayNoThrow<WCHAR>(static_cast<size_t>(linkLength) + 1);
            if (!symbolicLink) {
                TRACE_ERROR(E_OUTOFMEMORY);
                return E_OUTOFMEMORY;
            }
            result = pipelineAttributes->GetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                                                   symbolicLink, linkLength + 1, &linkLength);
            if (FAILED(result)) {
                TRACE_ERROR(result);
                return result;
            }
        }

        sourceTransform = nullptr;
        result = device->QueryInterface(IID_IMFDeviceTransform, reinterpret_cast<void**>(sourceTransform.GetAddressOf()));
        if (FAILED(result)) {
            TRACE_ERROR(result);
            return result;
        }
        sourceKsControl = nullptr;
        result = sourceTransform->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(sourceKsControl.GetAddressOf()));
        if (FAILED(result)) {
            TRACE_ERROR(result);
            return result;
        }
        DWORD sourceInputCount = 0;
        DWORD sourceOutputCount = 0;
        result = sourceTransform->GetStreamCount(&sourceInputCount, &sourceOutputCount);
        if (FAILED(result)) {
            TRACE_ERROR(result);
            return result;
        }
        device = nullptr;

        if (sourceInputCount != 0 || sourceOutputCount != 0) {
            sourceInputIds.p = NewArrayNoThrow<DWORD>(sourceInputCount);
            sourceOutputIds.p = NewArrayNoThrow<DWORD>(sourceOutputCount);
            if (!sourceInputIds.p || !sourceOutputIds.p) {
                TRACE_ERROR(E_OUTOFMEMORY);
                return E_OUTOFMEMORY;
            }
            result = sourceTransform->GetStreamIDs(sourceInputCount, sourceInputIds.p, sourceOutputCount,
                                                   sourceOutputIds.p);
            if (FAILED(result)) {
                TRACE_ERROR(result);
                return result;
            }

            // One input pin per output stream of the source, with the same identifier.
            for (DWORD i = 0; i < sourceOutputCount; ++i) {
                CBasePin* created = nullptr;
                BOOL isCustom = FALSE;
                result = CreatePin(sourceOutputIds.p[i], 0, kInputPinKind, &created, &isCustom, 0);
                if (FAILED(result)) {
                    TRACE_ERROR(result, sourceOutputIds.p[i]);
                    return result;
                }
                ComPtr<CInPin> pin;
                pin.Attach(static_cast<CInPin*>(created));
                if (isCustom) ++customPinCount;
                result = AddInputPin(pin.Get());
                if (FAILED(result)) {
                    TRACE_ERROR(result, sourceOutputIds.p[i]);
                    return result;
                }
                result = pin->Initialize(sourceTransform.Get());
                if (FAILED(result)) {
                    TRACE_ERROR(result, sourceOutputIds.p[i]);
                    return result;
                }
            }

            // One output pin per ordinary input pin that offers a type, numbered 0, 1, 2, ...
            DWORD outputId = 0;
            for (const ComPtr<CInPin>& inputPin : inputPins) {
                BOOL isCustom = FALSE;
                if (SUCCEEDED(IsCustomStreamPin(inputPin.Get(), &isCustom)) && isCustom) continue;
                UINT32 streamIdValue = 0;
                if (FAILED(inputPin->GetUINT32(MF_DEVICESTREAM_STREAM_ID, &streamIdValue))) streamIdValue = 0;
                CBasePin* created = nullptr;
                result = CreatePin(inputPin->GetStreamId(), outputId, kOutputPinKind, &created, &isCustom,
                                   streamIdValue);
                if (FAILED(result)) {
                    TRACE_ERROR(result, inputPin->GetStreamId());
                    return result;
                }
                ComPtr<COutPin> outputPin;
                outputPin.Attach(static_cast<COutPin*>(created));
                result = PopulateOutputPin(inputPin.Get(), outputPin.Get());
                if (result == MF_E_INVALID_STREAM_DATA) continue;  // no type: no output stream
                if (FAILED(result)) {
                    TRACE_ERROR(result, inputPin->GetStreamId());
                    return result;
                }
                result = AddOutputPin(outputPin.Get());
                if (FAILED(result)) {
                    TRACE_ERROR(result, inputPin->GetStreamId());
                    return result;
                }
                ++outputId;
            }
        }
        inputStreamCount = static_cast<DWORD>(inputPins.size());
        outputStreamCount = static_cast<DWORD>(outputPins.size());
        return S_OK;
    }();

    if (FAILED(hr)) {
        ReleasePins();
        sourceTransform = nullptr;
        sourceKsControl = nullptr;
        InterlockedExchange(&initializeCalled, kNotInitialized);
        return hr;
    }
    InterlockedExchange(&initializeCalled, kInitialized);
    return S_OK;
}

HRESULT CMultipinMft::CreatePin(DWORD streamId, DWORD outputStreamId, DWORD kind, CBasePin** pin, BOOL* isCustom,
                                UINT32 streamIdValue) {
    if (!pin) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    *pin = nullptr;
    if (isCustom) *isCustom = FALSE;
    if (!sourceTransform) {
        TRACE_ERROR(MF_E_NOT_INITIALIZED, streamId);
        return MF_E_NOT_INITIALIZED;
    }
    ComPtr<IMFAttributes> sourceStreamAttributes;
    HRESULT hr = sourceTransform->GetOutputStreamAttributes(streamId, sourceStreamAttributes.GetAddressOf());
    if (FAILED(hr)) {
        TRACE_ERROR(hr, streamId);
        return hr;
    }

    if (kind == kInputPinKind) {
        GUID category = GUID_NULL;
        hr = sourceStreamAttributes->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
            return hr;
        }
        CInPin* inputPin = nullptr;
        if (IsEqualGUID(category, CUSTOM_STREAM_CATEGORY)) {
            inputPin = NewNoThrow<CCustomPin>(sourceStreamAttributes.Get(), streamId, this);
            if (isCustom) *isCustom = TRUE;
        } else {
            inputPin = NewNoThrow<CInPin>(sourceStreamAttributes.Get(), streamId, this);
        }
        if (!inputPin) {
            TRACE_ERROR(E_OUTOFMEMORY, streamId);
            return E_OUTOFMEMORY;
        }
        inputPin->AddRef();
        *pin = inputPin;
        return S_OK;
    }

    if (kind == kOutputPinKind) {
        ComPtr<CInPin> inputPin = FindInputPin(streamId);
        if (!inputPin) {
            TRACE_ERROR(E_INVALIDARG, streamId);
            return E_INVALIDARG;
        }
        ComPtr<IKsControl> inputControl;
        hr = inputPin->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(inputControl.GetAddressOf()));
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
            return hr;
        }
        GUID category = GUID_NULL;
        hr = inputPin->GetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, &category);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, streamId);
            return hr;
        }
        ComPtr<COutPin> outputPin;
        outputPin = NewNoThrow<COutPin>(outputStreamId, this, inputControl.Get(), MFSampleAllocatorUsage_DoesNotAllocate);
        if (!outputPin) {
            TRACE_ERROR(E_OUTOFMEMORY, streamId);
            return E_OUTOFMEMORY;
        }
        hr = outputPin->SetGUID(MF_DEVICESTREAM_STREAM_CATEGORY, category);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, outputStreamId);
            return hr;
        }
        hr = outputPin->SetUINT32(MF_DEVICESTREAM_STREAM_ID, streamIdValue);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, outputStreamId);
            return hr;
        }
        UINT32 frameSourceTypes = 0;
        if (SUCCEEDED(inputPin->GetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, &frameSourceTypes))) {
            hr = outputPin->SetUINT32(MF_DEVICESTREAM_ATTRIBUTE_FRAMESOURCE_TYPES, frameSourceTypes);
            if (FAILED(hr)) {
                TRACE_ERROR(hr, outputStreamId);
                return hr;
            }
        }
        GUID pluginClsid = GUID_NULL;
        if (SUCCEEDED(inputPin->GetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, &pluginClsid))) {
            hr = outputPin->SetGUID(MF_DEVICESTREAM_EXTENSION_PLUGIN_CLSID, pluginClsid);
            if (FAILED(hr)) {
                TRACE_ERROR(hr, outputStreamId);
                return hr;
            }
            // The transform's IKsControl face, reached without a counted reference: the
            // attribute must not keep the transform alive when it is released without Shutdown.
            if (!connectionPoint) {
                connectionPoint.Attach(NewNoThrow<CKsControlConnectionPoint>(this));
                if (!connectionPoint) {
                    TRACE_ERROR(E_OUTOFMEMORY, outputStreamId);
                    return E_OUTOFMEMORY;
                }
            }
            hr = outputPin->SetUnknown(MF_DEVICESTREAM_EXTENSION_PLUGIN_CONNECTION_POINT, connectionPoint.Get());
            if (FAILED(hr)) {
                TRACE_ERROR(hr, outputStreamId);
                return hr;
            }
        }
        *pin = outputPin.Detach();
        return S_OK;
    }

    TRACE_ERROR(E_INVALIDARG, kind);
    return E_INVALIDARG;
}

HRESULT CMultipinMft::PopulateOutputPin(CInPin* inputPin, COutPin* outputPin) {
    if (!inputPin || !outputPin) {
        TRACE_ERROR(E_INVALIDARG);
        return E_INVALIDARG;
    }
    DWORD added = 0;
    for (DWORD index = 0;; ++index) {
        ComPtr<IMFMediaType> copy;
        HRESULT hr = inputPin->GetMediaTypeAt(index, copy.GetAddressOf());
        if (hr == MF_E_NO_MORE_TYPES) break;
        // A copy that cannot be made is a failure, not the end of the list: the stream would
        // otherwise lose types, or vanish, without anybody being told.
        if (FAILED(hr)) {
            TRACE_ERROR(hr, inputPin->GetStreamId(), index);
            return hr;
        }
        GUID subtype = GUID_NULL;
        hr = copy->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (FAILED(hr)) {
            TRACE_ERROR(hr, inputPin->GetStreamId(), index);
            return hr;
        }
        hr = outputPin->AddMediaType(nullptr, copy.Get());
        if (FAILED(hr)) {
            TRACE_ERROR(hr, inputPin->GetStreamId(), index);
            return hr;
        }
        if (hr == S_OK) ++added;
    }
    if (added == 0) return MF_E_INVALID_STREAM_DATA;
    HRESULT hr = outputPin->CreateQueue();
    if (FAILED(hr)) {
        TRACE_ERROR(hr, inputPin->GetStreamId());
        return hr;
    }
    hr = LinkPins(inputPin, outputPin);
    if (FAILED(hr)) {
        TRACE_ERROR(hr, inputPin->GetStreamId());
        return hr;
    }
    return S_OK;
}

HRESULT CMultipinMft::AddInputPin(CInPin* pin) {
    return errkit::ExceptionBoundary([&]() NO_THREAD_SAFETY_ANALYSIS -> HRESULT {
        inputPins.emplace_back(pin);
        inputIdsAreIndexes = inputIdsAreIndexes && pin->GetStreamId() == inputPins.size() - 1;
        return S_OK;
    });
}

HRESULT CMultipinMft::AddOutputPin(COutPin* pin) {
    return errkit::ExceptionBoundary([&]() NO_THREAD_SAFETY_ANALYSIS -> HRESULT {
        outputPins.emplace_back(pin);
        outputIdsAreIndexes = outputIdsAreIndexes && pin->GetStreamId() == outputPins.size() - 1;
        return S_OK;
    });
}

HRESULT CMultipinMft::LinkPins(CInPin* inputPin, COutPin* outputPin) {
    inputPin->ConnectOutputPin(outputPin);
    return errkit::ExceptionBoundary([&]() NO_THREAD_SAFETY_ANALYSIS -> HRESULT {
        outputToInputStreamMap.emplace(outputPin->GetStreamId(), inputPin->GetStreamId());
        return S_OK;
    });
}
