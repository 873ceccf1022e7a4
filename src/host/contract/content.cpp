#include "host/contract/content.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/contract/block_checksum.h"
#include "host/text/mftext.h"
#include "host/camera/virtual_camera.h"

namespace host {

namespace {

// The payload offset of the first differing byte, when one word's change explains both sums'
// differences. The plain sums differ by that word's difference d itself (|d| < 2^32), whose
// lowest set bit is the first bit in which the word differs; the weighted ones by d times the
// word's factor, which only that word's factor gives: d * (f - g) vanishes modulo 2^64 only
// when two factors below 2^32 agree modulo 2^33 or more.
std::optional<uint64_t> LocateByte(uint64_t weighted, uint64_t sum, uint64_t blockLength) {
    const int64_t d = int64_t(sum);
    if (d == 0 || d <= -(int64_t(1) << 32) || d >= (int64_t(1) << 32)) return std::nullopt;
    const uint64_t byte = uint64_t(std::countr_zero(sum)) / 8;
    for (uint64_t j = 0; j < kBlockWords && j * 4 + byte < blockLength; ++j)
        if (sum * kBlockFactors[j] == weighted) return j * 4 + byte;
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
    for (size_t at = 0; at < length; at += SampleContent::kBlockBytes)
        sum = sum * 31 + BlockChecksum(bytes + at, std::min(SampleContent::kBlockBytes, length - at)).weighted;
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
        content->blocks.reserve((current + SampleContent::kBlockBytes - 1) / SampleContent::kBlockBytes);
        for (size_t at = 0; at < current; at += SampleContent::kBlockBytes)
            content->blocks.push_back(BlockChecksum(bytes + at, std::min<size_t>(SampleContent::kBlockBytes, current - at)));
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
        if (auto at = LocateByte(in.blocks[b].weighted - out.blocks[b].weighted, in.blocks[b].sum - out.blocks[b].sum,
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
