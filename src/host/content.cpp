#include "host/content.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/mftext.h"
#include "host/virtual_camera.h"

namespace host {

namespace {

constexpr size_t kBlockWords = SampleContent::kBlockBytes / 8;

uint64_t Word(const BYTE* p, size_t available) {
    uint64_t w = 0;
    std::memcpy(&w, p, std::min<size_t>(8, available));
    return w;
}

// The multiplicative inverse of an odd number modulo 2^64 (Newton's iteration doubles the
// correct bits each step).
constexpr uint64_t Inverse(uint64_t odd) {
    uint64_t x = odd;
    for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
    return x;
}

// The payload offset of the one byte whose change explains the checksums' difference, if one does.
std::optional<uint64_t> LocateByte(uint64_t difference, uint64_t blockLength) {
    for (uint64_t i = 0; i < kBlockWords && i * 8 < blockLength; ++i) {
        // The word's own difference, were it the only word changed.
        const uint64_t d = difference * Inverse(2 * i + 1);
        const int p = std::countr_zero(d) / 8;
        const int64_t rest = int64_t(d) >> (8 * p);
        if (p < 7 && (rest < -255 || rest > 255)) continue;
        if (i * 8 + uint64_t(p) < blockLength) return i * 8 + uint64_t(p);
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
    const uint64_t sum = length ? BlockChecksum(bytes, length) : 0;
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

uint64_t BlockChecksum(const BYTE* bytes, size_t length) {
    // Four sums, so that the multiplications do not wait on one another.
    uint64_t a = 0, b = 0, c = 0, d = 0;
    uint64_t k = 1;
    size_t i = 0;
    for (; i + 32 <= length; i += 32, k += 8) {
        a += Word(bytes + i, 8) * k;
        b += Word(bytes + i + 8, 8) * (k + 2);
        c += Word(bytes + i + 16, 8) * (k + 4);
        d += Word(bytes + i + 24, 8) * (k + 6);
    }
    for (; i < length; i += 8, k += 2) a += Word(bytes + i, length - i) * k;
    return a + b + c + d;
}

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
        if (auto at = LocateByte(in.blocks[b] - out.blocks[b], blockLength))
            return "byte " + std::to_string(start + *at) + " differs from what the camera delivered";
        return "the first differing byte is one of bytes " + std::to_string(start) + "-" +
               std::to_string(start + blockLength - 1) + " (more than one changed)";
    }
    if (in.time && in.time != out.time)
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
