// The input pin of a custom-category stream: it drops every sample, and its state is negotiated
// with the pipeline instead of being set directly.
#pragma once

#include "pins/basepin.h"

class CCustomPin final : public CInPin {
public:
    CCustomPin(IMFAttributes* sourceStreamAttributes, DWORD streamId, IPinOwner* owner) noexcept;
    ~CCustomPin() override;

    bool IsCustom() const noexcept override { return true; }
    // Called without the transform lock (it waits for the pipeline's answers); takes the pin
    // lock only around its requests. The one negotiation of a custom stream: through Disabled
    // (unless the stream prefers Disabled already), then to the target, offered with the first
    // type when the target is Run. A failed Disabled step ends it with that failure; a failed
    // step keeps the previous preference. MF_E_INVALIDREQUEST while another negotiation of the
    // stream waits for its answer: one wait per answer.
    HRESULT Negotiate(DeviceStreamState target);
    // The source's delivery thread; transform lock held; no pin lock. Drops the sample, releasing
    // the caller's reference (S_FALSE).
    HRESULT SendSample(IMFSample* sample) override REQUIRES(*transformLock);
    // The pipeline's answer (transform and pin locks held): records the state as the preferred
    // state without negotiating, since a wait here could never be answered.
    DeviceStreamState ApplyPipelineState(DeviceStreamState newState) override;
};
