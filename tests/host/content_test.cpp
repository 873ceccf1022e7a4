// A transform must hand every sample on as the camera delivered it: one that flips a byte of a
// frame, or drops an attribute the camera put on it, fails `run` and `check` with the content
// violation, whose detail says where; with the content check off, the same transform passes.
#include <random>
#include <regex>
#include <vector>

#include <nlohmann/json.hpp>

#include "forwarding_transform.h"
#include "host/contract/block_checksum.h"
#include "host/contract/content.h"
#include "host/check/check.h"
#include "host/camera/virtual_camera.h"
#include "host_fixture.h"

namespace {

using K = host::ViolationKind;

enum class Tamper { FlipByte, DropMetadata };

// The expected detail in kCases spells this number out, so the two have to change together.
constexpr DWORD kFlippedByte = 1000;

// Forwards everything; the third sample of its stream comes out tampered with.
class TamperingTransform final : public hosttest::ForwardingTransform {
public:
    TamperingTransform(IMFDeviceTransform* inner, Tamper tamper) : ForwardingTransform(inner), tamper_(tamper) {}

    STDMETHODIMP ProcessOutput(DWORD flags, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
        // The real transform answers first and its result is returned unchanged; the tampering
        // touches just the sample, which is altered in place after the checker took its content at
        // delivery.
        const HRESULT hr = Inner()->ProcessOutput(flags, count, buffers, status);
        for (DWORD i = 0; i < count; ++i) {
            IMFSample* s = buffers[i].pSample;
            // The order of the tests matters: samples_ grows only for a real sample on the chosen
            // stream. Samples 1 and 2 pass, 3 is tampered with, and from 4 on all pass again, so a
            // run yields one violation.
            if (!s || buffers[i].dwStreamID != Stream() || ++samples_ != 3) continue;
            if (tamper_ == Tamper::DropMetadata) {
                s->DeleteItem(host::kCameraCaptureMetadata);
                continue;
            }
            ComPtr<IMFMediaBuffer> buffer;
            BYTE* bytes = nullptr;
            DWORD length = 0;
            // The second call runs only if the first succeeded, and Unlock is reached only after a
            // successful Lock.
            if (SUCCEEDED(s->GetBufferByIndex(0, buffer.GetAddressOf())) &&
                SUCCEEDED(buffer->Lock(&bytes, nullptr, &length))) {
                // Flipping a bit changes the byte whatever its value was; a payload of 1000 bytes
                // or fewer has no such byte and is left alone.
                if (length > kFlippedByte) bytes[kFlippedByte] ^= 0x10;
                buffer->Unlock();
            }
        }
        return hr;
    }

    // The camera puts its metadata on the record stream only.
    DWORD Stream() const { return tamper_ == Tamper::DropMetadata ? 1 : 0; }

private:
    const Tamper tamper_;
    unsigned samples_ = 0;  // event thread only
};

host::PipelineConfig TamperingConfig(Tamper tamper) {
    host::PipelineConfig config = hosttest::Config();
    // Taken out before createTransform is overwritten, and captured by value so that it outlives
    // this function. A failure of the real factory is passed on with the caller's pointer
    // untouched.
    auto real = config.createTransform;
    config.createTransform = [real, tamper](IMFDeviceTransform** t) {
        ComPtr<IMFDeviceTransform> inner;
        HRESULT hr = real(inner.ReleaseAndGetAddressOf());
        if (SUCCEEDED(hr)) *t = new TamperingTransform(inner.Get(), tamper);
        return hr;
    };
    return config;
}

struct Case {
    const char* name;
    Tamper tamper;
    const char* detail;  // a pattern of the one violation's detail
};
// The outputs named here must match Stream(): 0 for the flipped byte, 1 for the attribute. The
// sample number is left open.
const Case kCases[] = {
    {"a flipped byte", Tamper::FlipByte, "output 0: sample [0-9]+: byte 1000 differs from what the camera delivered"},
    {"a dropped attribute", Tamper::DropMetadata, "output 1: sample [0-9]+: attribute the camera's capture metadata is missing"},
};

TEST(Content, RunReportsATamperedFrameWithStreamFrameAndPlace) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool checked : {true, false}) {
            host::PipelineConfig config = TamperingConfig(c.tamper);
            config.contentCheck = checked;
            host::ScenarioOptions options;
            options.frames = 10;
            // Both outputs run, as one case tampers with output 0 and the other with output 1; ten
            // frames are enough to reach the third sample.
            options.outputs = {0, 1};
            const host::Report r = host::RunScenario(options, config);
            if (!checked) {
                EXPECT_TRUE(r.Passed()) << "a transform that processes frames may change them\n" << hosttest::Text(r);
                continue;
            }
            EXPECT_FALSE(r.Passed());
            ASSERT_EQ(r.violationCounts[size_t(K::ContentChanged)], 1u) << hosttest::Text(r);
            EXPECT_EQ(r.TotalViolations(), 1u) << hosttest::Text(r);
            ASSERT_EQ(r.violations.size(), 1u);
            // The pattern has to match the whole detail here, while the check test below searches
            // for it inside a longer reason.
            EXPECT_TRUE(std::regex_match(r.violations[0].detail, std::regex(c.detail))) << r.violations[0].detail;
            EXPECT_NE(hosttest::Text(r).find(r.violations[0].detail), std::string::npos) << hosttest::Text(r);
            const auto doc = nlohmann::json::parse(host::ReportToJson(r));
            EXPECT_EQ(doc["violations"]["byKind"][host::ViolationName(K::ContentChanged)]["count"].get<uint64_t>(), 1u);
        }
    }
}

TEST(Content, CheckFailsATamperedFrameWithTheSameDetail) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        host::CheckOptions options;
        options.frames = 8;
        // One scenario gives one result, which is why the test can look at results[0] alone.
        options.scenarios = {"concurrent"};
        const host::CheckRun run = host::RunCheck(options, TamperingConfig(c.tamper));
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_FALSE(run.Passed());
        EXPECT_EQ(run.results[0].violationCounts[size_t(K::ContentChanged)], 1u) << run.results[0].reason;
        const std::string reason = run.results[0].reason;
        EXPECT_TRUE(std::regex_search(reason, std::regex(std::string(host::ViolationName(K::ContentChanged)) + ": " +
                                                         c.detail)))
            << reason;
    }
}

// Every vector path this CPU runs gives the baseline's sums, whatever the length and alignment
// (a tail of whole words, a short last word), and the content check built on the widest one
// still names a changed byte exactly, the last bytes of an odd length included.
TEST(Content, EveryChecksumPathAgreesWithTheBaselineAndLocatesAChangedByte) {
    // The fixed seed makes bytes, offsets and lengths the same in each run, so a failure can be
    // repeated.
    std::mt19937_64 random(20270101);
    // The extra 64 bytes leave room for the shifted start: the offset is at most 31 and the length
    // at most one block.
    std::vector<BYTE> bytes(host::SampleContent::kBlockBytes + 64);
    for (BYTE& b : bytes) b = BYTE(random());
    const auto paths = host::ChecksumPaths();
    ASSERT_FALSE(paths.empty());
    ASSERT_EQ(paths.front(), host::ChecksumPath::Baseline);
    for (int round = 0; round < 2000; ++round) {
        const size_t offset = random() % 32;
        // The first 64 rounds take the short lengths 0 to 63, later ones any length up to a full
        // block. Every seventh round is then replaced by a length at or just below the block:
        // round 21 gives 4096 - 1 = 4095.
        size_t length = round < 64 ? size_t(round) : size_t(random() % (host::SampleContent::kBlockBytes + 1));
        if (round % 7 == 0) length = host::SampleContent::kBlockBytes - round % 5;
        const BYTE* p = bytes.data() + offset;
        const auto want = host::BlockChecksum(host::ChecksumPath::Baseline, p, length);
        for (host::ChecksumPath path : paths)
            ASSERT_EQ(host::BlockChecksum(path, p, length), want)
                << host::ChecksumPathName(path) << ", length " << length << ", offset " << offset;
        // The overload without a path chooses one itself and must give the same sum.
        ASSERT_EQ(host::BlockChecksum(p, length), want) << "length " << length;
    }

    // The lengths cover a single byte, one byte past a block, a short last block, and a large
    // payload with and without a last partial word: 460803 leaves 3 bytes over.
    for (DWORD length : {DWORD(1), DWORD(4097), DWORD(3 * 4096 + 5), DWORD(460800), DWORD(460803)}) {
        ComPtr<IMFMediaBuffer> buffer;
        ComPtr<IMFSample> sample;
        ASSERT_EQ(MFCreateMemoryBuffer(length, buffer.GetAddressOf()), S_OK);
        ASSERT_EQ(MFCreateSample(sample.GetAddressOf()), S_OK);
        ASSERT_EQ(sample->AddBuffer(buffer.Get()), S_OK);
        // The change is an XOR, so applying the same mask twice restores the byte. A failed ASSERT
        // in here leaves the lambda only.
        auto change = [&](DWORD at, BYTE mask) {
            BYTE* data = nullptr;
            ASSERT_EQ(buffer->Lock(&data, nullptr, nullptr), S_OK);
            data[at] ^= mask;
            buffer->Unlock();
        };
        for (DWORD i = 0; i < length; ++i) change(i, BYTE(random() | 1));
        ASSERT_EQ(buffer->SetCurrentLength(length), S_OK);
        host::SampleContent in;
        ASSERT_TRUE(host::TakeContent(sample.Get(), &in));
        // First, middle and last byte; for length 1 all three are byte 0. The mask has one bit,
        // picked by position: byte 460802 gives 460802 % 8 = 2, so mask 4.
        for (DWORD at : {DWORD(0), length / 2, length - 1}) {
            const BYTE mask = BYTE(1u << (at % 8));
            change(at, mask);
            host::SampleContent out;
            ASSERT_TRUE(host::TakeContent(sample.Get(), &out));
            EXPECT_EQ(host::ContentDifference(in, out),
                      "byte " + std::to_string(at) + " differs from what the camera delivered")
                << "length " << length;
            // Undoes the change, so that the next position is again the only difference from the
            // content taken first.
            change(at, mask);
        }
    }
}

}  // namespace
