// The camera's kernel-streaming controls: each request is read only as far as its caller says it
// reaches, answered from the profile's controls, and logged for the report.
#include <cstring>

#include "host/camera/virtual_camera.h"

namespace host {

HRESULT PropertyStore::Handle(KsRequest::Kind kind, std::optional<DWORD> stream, PKSIDENTIFIER request,
                              ULONG requestLength, LPVOID data, ULONG dataLength, ULONG* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    KsRequest rec{kind, stream, GUID_NULL, 0, 0, requestLength, dataLength, S_OK};
    MutexLock lock(mutex_);
    auto finish = [&](HRESULT hr) REQUIRES(mutex_) {
        rec.result = hr;
        try {
            log_.push_back(rec);
        } catch (...) {
        }
        return hr;
    };
    // Read the request only as far as the caller says it reaches.
    if (!request || requestLength < sizeof(KSIDENTIFIER)) return finish(E_INVALIDARG);
    rec.set = request->Set;
    rec.id = request->Id;
    rec.flags = request->Flags;
    if (kind != KsRequest::Kind::Property) return finish(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    ControlSpec* control = nullptr;
    for (auto& c : controls_)
        if (IsEqualGUID(c.set, rec.set) && c.id == rec.id) control = &c;
    if (!control) return finish(HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND));
    if (rec.flags & KSPROPERTY_TYPE_GET) {
        if (bytesReturned) *bytesReturned = sizeof(LONG);
        if (!data || dataLength < sizeof(LONG)) return finish(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
        std::memcpy(data, &control->value, sizeof(LONG));
        return finish(S_OK);
    }
    if (rec.flags & KSPROPERTY_TYPE_SET) {
        if (!data || dataLength < sizeof(LONG)) return finish(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        LONG value;
        std::memcpy(&value, data, sizeof(LONG));
        if (value < control->min || value > control->max) return finish(E_INVALIDARG);
        control->value = value;
        return finish(S_OK);
    }
    return finish(E_NOTIMPL);
}

std::vector<KsRequest> PropertyStore::Requests() const {
    MutexLock lock(mutex_);
    return log_;
}

}  // namespace host
