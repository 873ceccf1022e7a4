#include "host/contract/content.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "host/contract/block_checksum.h"
#include "host/text/mftext.h"
#include "host/camera/virtual_camera.h"

namespace host {

namespace {

// The payload offset of the first differing byte, when one word's change explains both sums'
// differences. The plain sums differ by the word's difference d modulo 2^32 (|d| < 2^32: two
// candidates), whose lowest set bit is the first bit in which the word differs. The weighted sums
// differ by the signed differences of the word's two 16-bit elements times their factors; those
// follow from d (the low element's modulo 2^16, two candidates, the high one's from the rest)
// while neither element's top bit changed, and only when nothing fits is a flipped top bit tried
// (an element's difference -+ 2^16). Another word fits only by a coincidence of its factors,
// about once in a million changes.
std::optional<uint64_t> LocateByte(uint32_t weighted, uint32_t sum, uint64_t blockLength) {
    if (sum == 0) return std::nullopt;
    constexpr int64_t kHalf = int64_t(1) << 16;
    const uint64_t byte = uint64_t(std::countr_zero(sum)) / 8;
    // The word's difference, and its split into the low and the high element's unsigned ones.
    struct Split {
        int64_t low, high;
    };
    std::vector<Split> splits;
    for (int64_t d : {int64_t(sum), int64_t(sum) - (int64_t(1) << 32)}) {
        const int64_t r = d & (kHalf - 1);
        for (int64_t low : {r, r - kHalf}) {
            const int64_t high = (d - low) / kHalf;
            if (high > -kHalf && high < kHalf) splits.push_back({low, high});
        }
    }
    const int64_t tops[] = {0, kHalf, -kHalf};
    for (int pass = 0; pass < 2; ++pass) {
        for (uint64_t k = 0; 2 * k < kBlockElements && 4 * k + byte < blockLength; ++k) {
            const int64_t f0 = kBlockFactors[2 * k], f1 = kBlockFactors[2 * k + 1];
            for (const Split& s : splits)
                for (int64_t topLow : tops)
                    for (int64_t topHigh : tops) {
                        if ((pass == 0) != (topLow == 0 && topHigh == 0)) continue;
                        const uint64_t w = uint64_t((s.low + topLow) * f0 + (s.high + topHigh) * f1);
                        if (uint32_t(w) == weighted) return 4 * k + byte;
                    }
        }
    }
    return std::nullopt;
}

uint64_t ValueChecksum(const PROPVARIANT& v) {
    const BYTE* bytes = nullptr;
    size_t length = 0;
    switch (v.vt) {
    case VT_UI4:
    case VT_I4: bytes = reinterpret_cast<const BYTE*>(&v.ulVal); length = sizeof v.ulVal; break;
    case VT_UI8:
    case VT_I8: bytes = reinterpret_cast<const BYTE*>(&v.uhVal); length = sizeof v.uhVal; break;
    case VT_R8: bytes = reinterpret_cast<const BYTE*>(&v.dblVal); length = sizeof v.dblVal; break;
    case VT_CLSID:
        if (v.puuid) bytes = reinterpret_cast<const BYTE*>(v.puuid), length = sizeof *v.puuid;
        break;
    case VT_LPWSTR:
        if (v.pwszVal) {
            size_t n = 0;
            while (v.pwszVal[n]) ++n;
            bytes = reinterpret_cast<const BYTE*>(v.pwszVal);
            length = n * sizeof v.pwszVal[0];
        }
        break;
    case VT_VECTOR | VT_UI1: bytes = v.caub.pElems; length = v.caub.cElems; break;
    // An object counts by identity: the same object must come out.
    case VT_UNKNOWN: bytes = reinterpret_cast<const BYTE*>(&v.punkVal); length = sizeof v.punkVal; break;
    default: break;
    }
    uint64_t sum = 0;
    for (size_t at = 0; at < length; at += SampleContent::kBlockBytes) {
        const SampleContent::Block b = BlockChecksum(bytes + at, std::min(SampleContent::kBlockBytes, length - at));
        sum = sum * 31 + (uint64_t(b.weighted) << 32 | b.sum);
    }
    return (sum ^ (uint64_t(length) << 16)) + v.vt;
}

std::string AttributeName(REFGUID key) {
    if (IsEqualGUID(key, kCameraFrameNumber)) return "the camera's frame number";
    if (IsEqualGUID(key, kCameraExposureTime)) return "the camera's exposure time";
    if (IsEqualGUID(key, kCameraCaptureMetadata)) return "the camera's capture metadata";
    const char* name = GuidName(key);
    return name ? name : GuidText(key);
}

std::string Time(std::optional<LONGLONG> t) { return t ? std::to_string(*t) : std::string("none"); }

}  // namespace

bool TakeContent(IMFSample* sample, SampleContent* content) {
    *content = SampleContent{};
    LONGLONG t = 0;
    if (SUCCEEDED(sample->GetSampleTime(&t))) content->time = t;
    if (SUCCEEDED(sample->GetSampleDuration(&t))) content->duration = t;

    DWORD count = 0;
    if (FAILED(sample->GetBufferCount(&count))) return false;
    ComPtr<IMFMediaBuffer> buffer;
    if (count == 1) {
        if (FAILED(sample->GetBufferByIndex(0, buffer.GetAddressOf()))) return false;
    } else if (count > 1 && FAILED(sample->ConvertToContiguousBuffer(buffer.GetAddressOf()))) {
        return false;
    }
    if (buffer) {
        BYTE* bytes = nullptr;
        DWORD max = 0, current = 0;
        if (FAILED(buffer->Lock(&bytes, &max, &current))) return false;
        content->length = current;
        current = std::min(current, max);
        content->blocks.resize((current + SampleContent::kBlockBytes - 1) / SampleContent::kBlockBytes);
        BlockChecksums(bytes, current, content->blocks.data());
        buffer->Unlock();
    }

    UINT32 items = 0;
    if (FAILED(sample->GetCount(&items))) return false;
    content->attributes.reserve(items);
    for (UINT32 i = 0; i < items; ++i) {
        GUID key;
        PROPVARIANT value;
        PropVariantInit(&value);
        if (FAILED(sample->GetItemByIndex(i, &key, &value))) return false;
        content->attributes.push_back({key, ValueChecksum(value)});
        PropVariantClear(&value);
    }
    return true;
}

std::optional<std::string> ContentDifference(const SampleContent& in, const SampleContent& out) {
    if (in.length != out.length)
        return "came out with " + std::to_string(out.length) + " bytes, delivered with " + std::to_string(in.length);
    for (size_t b = 0; b < in.blocks.size() && b < out.blocks.size(); ++b) {
        if (in.blocks[b] == out.blocks[b]) continue;
        const uint64_t start = b * SampleContent::kBlockBytes;
        const uint64_t blockLength = std::min<uint64_t>(SampleContent::kBlockBytes, in.length - start);
        if (auto at = LocateByte(uint32_t(in.blocks[b].weighted - out.blocks[b].weighted),
                                 uint32_t(in.blocks[b].sum - out.blocks[b].sum),
                                 blockLength))
            return "byte " + std::to_string(start + *at) + " differs from what the camera delivered";
        return "the first differing byte is one of bytes " + std::to_string(start) + "-" +
               std::to_string(start + blockLength - 1) + " (more than one changed)";
    }
    // A sample without a time is the missing-time-stamp rule's.
    if (in.time && out.time && in.time != out.time)
        return "sample time " + Time(out.time) + ", delivered with " + Time(in.time);
    if (in.duration && in.duration != out.duration)
        return "sample duration " + Time(out.duration) + ", delivered with " + Time(in.duration);
    for (const auto& a : in.attributes) {
        auto it = std::find_if(out.attributes.begin(), out.attributes.end(),
                               [&](const SampleContent::Attribute& o) { return IsEqualGUID(o.key, a.key); });
        if (it == out.attributes.end()) return "attribute " + AttributeName(a.key) + " is missing";
        if (it->checksum != a.checksum) return "attribute " + AttributeName(a.key) + " changed";
    }
    return std::nullopt;
}

}  // namespace host
