// The contract checker must see real faults: a transform wrapped so that its output loses
// samples, hands one out twice or loses the discontinuity mark is reported, each with its kind.
#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include "forwarding_transform.h"
#include "host_fixture.h"

namespace {

enum class Fault { DropEveryTenth, RepeatOne, StripDiscontinuity };

// Forwards everything to the real transform except what ProcessOutput hands out.
class FaultyTransform final : public hosttest::ForwardingTransform {
public:
    FaultyTransform(IMFDeviceTransform* inner, Fault fault) : ForwardingTransform(inner), fault_(fault) {}

    STDMETHODIMP ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
        if (fault_ == Fault::RepeatOne && repeat_) {
            // Hand the fifth sample out a second time instead of asking the transform.
            for (DWORD i = 0; i < count; ++i)
                if (buffers[i].dwStreamID == 0) buffers[i].pSample = repeat_.Detach();
            *status = 0;
            return S_OK;
        }
        HRESULT hr = Inner()->ProcessOutput(flags, count, buffers, status);
        for (DWORD i = 0; i < count; ++i) {
            IMFSample* s = buffers[i].pSample;
            if (!s || buffers[i].dwStreamID != 0) continue;
            const unsigned n = ++samples_;
            switch (fault_) {
            case Fault::DropEveryTenth:
                if (n % 10 == 0) {
                    s->Release();
                    buffers[i].pSample = nullptr;
                }
                break;
            case Fault::RepeatOne:
                if (n == 5) repeat_ = s;
                break;
            case Fault::StripDiscontinuity:
                s->DeleteItem(MFSampleExtension_Discontinuity);
                break;
            }
        }
        return hr;
    }

private:
    const Fault fault_;
    unsigned samples_ = 0;  // event thread only
    ComPtr<IMFSample> repeat_;
};

TEST(Checker, ReportsFaultsOfTheTransform) {
    using K = host::ViolationKind;
    struct Case {
        const char* name;
        Fault fault;
        K kind;
        uint64_t atLeast;
        std::optional<K> alsoAllowed;  // a consequence of the fault, not a false alarm
    };
    const Case cases[] = {
        {"samples lost", Fault::DropEveryTenth, K::LostSample, 3, std::nullopt},
        // Answering one event with the repeat leaves the last sample without an event.
        {"a sample handed out twice", Fault::RepeatOne, K::UnknownSample, 1, K::LostSample},
        {"discontinuity lost", Fault::StripDiscontinuity, K::MissingDiscontinuity, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::PipelineConfig config = hosttest::Config();
        auto real = config.createTransform;
        const Fault fault = c.fault;
        config.createTransform = [real, fault](IMFDeviceTransform** t) {
            ComPtr<IMFDeviceTransform> inner;
            HRESULT hr = real(inner.ReleaseAndGetAddressOf());
            if (SUCCEEDED(hr)) *t = new FaultyTransform(inner.Get(), fault);
            return hr;
        };
        host::ScenarioOptions options;
        options.frames = 30;
        options.outputs = {0};
        options.stallTimeout = std::chrono::milliseconds(500);
        const host::Report r = host::RunScenario(options, config);
        EXPECT_FALSE(r.Passed());
        EXPECT_GE(r.violationCounts[size_t(c.kind)], c.atLeast) << hosttest::Text(r);
        // The JSON report carries the same verdict and counts.
        const auto doc = nlohmann::json::parse(host::ReportToJson(r));
        EXPECT_FALSE(doc["passed"].get<bool>());
        EXPECT_EQ(doc["violations"]["byKind"][host::ViolationName(c.kind)]["count"].get<uint64_t>(),
                  r.violationCounts[size_t(c.kind)]);
        for (size_t k = 0; k < host::kViolationKinds; ++k) {
            if (K(k) == c.kind || K(k) == c.alsoAllowed) continue;
            EXPECT_EQ(r.violationCounts[k], 0u) << host::ViolationName(K(k)) << "\n" << hosttest::Text(r);
        }
    }
}

}  // namespace
