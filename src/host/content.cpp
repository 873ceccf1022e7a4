/*
 * Reduces a media sample to its length, times and checksums, and later tells in words how two such
 * records differ, without needing the payload again. TakeContent cuts the payload into blocks for
 * BlockChecksum and adds a checksum for each attribute value. A block has two sums, one weighted
 * modulo a prime and one plain modulo 2^64; ContentDifference subtracts them, and LocateByte uses
 * both differences to trace a single changed byte to its offset.
 */
#include "host/content.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "host/mftext.h"
#include "host/virtual_camera.h"

namespace host {

namespace {

constexpr size_t kBlockWords = SampleContent::kBlockBytes / 8;
// Modulo this prime 2^61 is 1, so reducing takes shifts and adds instead of a division.
constexpr uint64_t kPrime = (uint64_t(1) << 61) - 1;
using u128 = unsigned __int128;

// Bytes past `available` are not read and count as zero. The copy also allows any alignment.
uint64_t Word(const BYTE* p, size_t available) {
    uint64_t w = 0;
    std::memcpy(&w, p, std::min<size_t>(8, available));
    return w;
}

// Below 2^63, congruent to x modulo the prime (2^64 is 8 modulo 2^61 - 1).
uint64_t Fold(u128 x) {
    // The high half stands for hi * 8, split at bit 61 like the low half. Two parts are below 2^61
    // and the others at most 7 and 63, so the total cannot overflow.
    const uint64_t lo = uint64_t(x), hi = uint64_t(x >> 64);
    return (lo & kPrime) + (lo >> 61) + ((hi << 3) & kPrime) + (hi >> 58);
}

uint64_t Reduce(uint64_t x) {
    // The fold leaves at most kPrime + 7, so a single subtraction brings the result into 0 to
    // kPrime - 1.
    x = (x & kPrime) + (x >> 61);
    return x >= kPrime ? x - kPrime : x;
}

uint64_t MulMod(uint64_t a, uint64_t b) { return Reduce(Fold(u128(a) * b)); }

// Each word of a block has its own factor, spread over the field, so that no two words' factors
// stand in a small ratio: a change to one word cannot pass for a change to another.
constexpr std::array<uint64_t, kBlockWords> kFactors = [] {
    std::array<uint64_t, kBlockWords> f{};
    uint64_t state = 0x9e3779b97f4a7c15;
    for (auto& v : f) {
        // Draws again on 0 and kPrime, which are both zero in the field: a change to a word with
        // such a factor would not show in the weighted sum.
        do {
            uint64_t z = (state += 0x9e3779b97f4a7c15);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            v = (z ^ (z >> 31)) & kPrime;
        } while (v == 0 || v == kPrime);
    }
    return f;
}();

// The payload offset of the one byte whose change explains the blocks' differences, if one
// does. The plain sums differ by the changed word's difference, d * 2^(8q) for its byte q and
// |d| < 256 (of the top byte only d modulo 256 shows); the weighted ones by that times the word's
// factor.
std::optional<uint64_t> LocateByte(uint64_t weighted, uint64_t sum, uint64_t blockLength) {
    // A single changed byte cannot leave the plain sum as it was, so here several bytes must have
    // changed.
    if (sum == 0) return std::nullopt;
    // A difference below 256 adds at most seven trailing zero bits, so dividing by 8 still finds
    // the byte. If byte 2 went from 0x10 to 0x13, sum is -3 * 2^16: q is 2 and the signed shift
    // gives d = -3.
    const unsigned q = unsigned(std::countr_zero(sum)) / 8;
    const int64_t d = int64_t(sum) >> (8 * q);
    std::vector<int64_t> candidates;
    if (q < 7) {
        if (d < -255 || d > 255) return std::nullopt;
        candidates = {d};
    } else {
        // In the top byte the sign is lost to the wrap: 200 and -56 leave the same plain
        // difference, so both are tried against the weighted one.
        const int64_t low = d & 0xff;
        candidates = {low, low - 256};
    }
    for (int64_t c : candidates) {
        if (c == 0) continue;
        // The word's difference as an element of the field.
        const uint64_t magnitude = MulMod(uint64_t(c < 0 ? -c : c), uint64_t(1) << (8 * q));
        const uint64_t change = c < 0 ? (magnitude ? kPrime - magnitude : 0) : magnitude;
        // The bound on blockLength keeps the zero padding of a short last word from being named as
        // a payload byte.
        for (uint64_t i = 0; i < kBlockWords && i * 8 + q < blockLength; ++i)
            if (MulMod(change, kFactors[i]) == weighted) return i * 8 + q;
    }
    return std::nullopt;
}

// Points at the bytes that hold the value and sums them block by block. A type without a case has
// length 0, so only its type number counts.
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
    // Multiplying by 31 between blocks makes their order count. With length 0 the loop does not
    // run, so a null pointer is not read.
    for (size_t at = 0; at < length; at += SampleContent::kBlockBytes)
        sum = sum * 31 + BlockChecksum(bytes + at, std::min(SampleContent::kBlockBytes, length - at)).weighted;
    // Zero padding would give the bytes {5} and {5, 0} the same sum, so the length is mixed in;
    // the type keeps a VT_UI4 of 7 apart from a VT_I4 of 7.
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

SampleContent::Block BlockChecksum(const BYTE* bytes, size_t length) {
    // Four weighted sums, so that the multiplications do not wait on one another, each folded
    // after four products (it stays below 2^63 + 4 * 2^125).
    u128 a = 0, b = 0, c = 0, d = 0;
    uint64_t sum = 0;
    // Rounded up so that a partial last word counts: 13 bytes make two words, the second holding
    // five bytes. The cap matches the number of factors.
    const size_t words = std::min(kBlockWords, (length + 7) / 8);
    size_t j = 0;
    // The second test keeps whole-word reads inside the buffer: 125 bytes round up to 16 words,
    // but those would take 128 bytes, so they go to the loop below.
    for (; j + 16 <= words && (j + 16) * 8 <= length; j += 16) {
        for (size_t k = j; k < j + 16; k += 4) {
            const uint64_t w0 = Word(bytes + 8 * k, 8), w1 = Word(bytes + 8 * k + 8, 8);
            const uint64_t w2 = Word(bytes + 8 * k + 16, 8), w3 = Word(bytes + 8 * k + 24, 8);
            a += u128(w0) * kFactors[k];
            b += u128(w1) * kFactors[k + 1];
            c += u128(w2) * kFactors[k + 2];
            d += u128(w3) * kFactors[k + 3];
            sum += w0 + w1 + w2 + w3;
        }
        a = Fold(a), b = Fold(b), c = Fold(c), d = Fold(d);
    }
    for (; j < words; ++j) {
        const uint64_t w = Word(bytes + 8 * j, length - 8 * j);
        // The remaining words all go into one accumulator; the four are added in the end, so it
        // does not matter which.
        a = Fold(a + u128(w) * kFactors[j]);
        sum += w;
    }
    // Each part is reduced below 2^61 first, so the four add up to less than 2^63 before the last
    // reduction.
    return {Reduce(Reduce(Fold(a)) + Reduce(Fold(b)) + Reduce(Fold(c)) + Reduce(Fold(d))), sum};
}

// A missing time or duration is no failure and stays empty. After a false return *content may be
// partly filled.
bool TakeContent(IMFSample* sample, SampleContent* content) {
    *content = SampleContent{};
    LONGLONG t = 0;
    if (SUCCEEDED(sample->GetSampleTime(&t))) content->time = t;
    if (SUCCEEDED(sample->GetSampleDuration(&t))) content->duration = t;

    DWORD count = 0;
    if (FAILED(sample->GetBufferCount(&count))) return false;
    ComPtr<IMFMediaBuffer> buffer;
    // A single buffer is read in place. Several are joined first, which leaves the sample with the
    // one joined buffer; a sample without buffers keeps length 0 and no blocks.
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
        // The value is a copy owned here, so strings, arrays and object references must be
        // released once the checksum is taken.
        PropVariantClear(&value);
    }
    return true;
}

// The comparison is one-sided: what `in` has must come out unchanged, while a time or attribute
// found only in `out` is no difference. Returns the first difference found, or nothing.
std::optional<std::string> ContentDifference(const SampleContent& in, const SampleContent& out) {
    if (in.length != out.length)
        return "came out with " + std::to_string(out.length) + " bytes, delivered with " + std::to_string(in.length);
    for (size_t b = 0; b < in.blocks.size() && b < out.blocks.size(); ++b) {
        if (in.blocks[b] == out.blocks[b]) continue;
        const uint64_t start = b * SampleContent::kBlockBytes;
        const uint64_t blockLength = std::min<uint64_t>(SampleContent::kBlockBytes, in.length - start);
        // Subtracts modulo the prime, adding it where the result would be negative. The plain sums
        // need no such step, as unsigned subtraction wraps by itself.
        const uint64_t weighted = in.blocks[b].weighted >= out.blocks[b].weighted
                                      ? in.blocks[b].weighted - out.blocks[b].weighted
                                      : in.blocks[b].weighted + kPrime - out.blocks[b].weighted;
        if (auto at = LocateByte(weighted, in.blocks[b].sum - out.blocks[b].sum, blockLength))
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
