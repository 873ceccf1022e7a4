/*
 * Compares media types and turns GUIDs, attribute values and whole media types into narrow text
 * for traces. CMediaTypePrinter::ToString walks a fixed list of keys, has FormatAttributeValue
 * render each value, and joins the pieces with Append, which grows the buffer through Reserve.
 * FormatAttributeValue in turn uses GuidToString for GUIDs and NarrowInto for strings. The text
 * helpers hand out new[] buffers and report failure as null, which Append accepts as an empty
 * piece.
 */
#include "util/multipinmftutils.h"

#include <cstdio>
#include <cstring>

DMFT_TRACE_FILE(0x62db6984, 0xd232, 0x475a, 0x91, 0xa9, 0xe0, 0x2d, 0xd6, 0x7a, 0x9c, 0xa4);

// The header's extern declaration, included above, gives this constant external linkage. Without
// it a namespace-scope const would be private to this source.
const GUID CUSTOM_STREAM_CATEGORY = {0x888C4105, 0xB328, 0x4ED6, {0xA3, 0xCA, 0x2F, 0xF4, 0xC0, 0x3A, 0x9F, 0x33}};

namespace {

// Room for one formatted value: 255 characters and the terminator.
constexpr size_t kValueTextSize = 256;
constexpr UINT32 kInitialTextCapacity = 512;

// The attributes a media-type description shows, in order; it ends at the first one missing.
const GUID* const kPrintedKeys[] = {
    &MF_MT_SUBTYPE, &MF_MT_FRAME_SIZE, &MF_MT_SAMPLE_SIZE, &MF_MT_FRAME_RATE, &MF_MT_DEFAULT_STRIDE, &MF_XVP_DISABLE_FRC,
};

// The result code goes out separately because a value of 0 alone cannot tell a missing attribute
// from one stored as 0.
UINT64 ReadUINT64OrZero(IMFMediaType* type, REFGUID key, HRESULT* hr) noexcept {
    UINT64 value = 0;
    *hr = type->GetUINT64(key, &value);
    return SUCCEEDED(*hr) ? value : 0;
}

// Bytes that count wide units take in the ANSI code page, without a terminator. Zero is answered
// here because WideCharToMultiByte treats a zero length as an error.
int NarrowLength(const wchar_t* wide, int count) noexcept {
    if (count == 0) return 0;
    return WideCharToMultiByte(CP_ACP, 0, wide, count, nullptr, 0, nullptr, nullptr);
}

// Converts the longest prefix of wide whose narrow form fits into out (cbOut bytes with the
// terminator); a longer text is cut at a character boundary, never mid-character.
void NarrowInto(const wchar_t* wide, char* out, size_t cbOut) noexcept {
    out[0] = '\0';
    if (!wide) return;
    // One byte is held back for the terminator, so cbOut must be at least 1.
    const int maxBytes = static_cast<int>(cbOut - 1);
    const size_t length = std::wcslen(wide);
    // Every wide unit becomes at least one byte, so no more than maxBytes units can fit.
    int units = length < static_cast<size_t>(maxBytes) ? static_cast<int>(length) : maxBytes;
    if (NarrowLength(wide, units) > maxBytes) {
        int fits = 0;  // NarrowLength(fits) <= maxBytes < NarrowLength(tooLong)
        int tooLong = units;
        // Bisects for the longest prefix that fits. With 255 units of two bytes each and maxBytes
        // 255, the first mid is 127 (254 bytes, fits), the next 191 (382 bytes, too long), and the
        // search closes at 127 and 128.
        while (tooLong - fits > 1) {
            const int mid = fits + (tooLong - fits) / 2;
            if (NarrowLength(wide, mid) <= maxBytes)
                fits = mid;
            else
                tooLong = mid;
        }
        units = fits;
    }
    // Keep a surrogate pair whole rather than ending on half of it.
    if (units > 0 && static_cast<size_t>(units) < length && wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF)
        --units;
    // The length is explicit, so the conversion adds no terminator; the next line writes it, at
    // index 0 when nothing was converted.
    const int written = units ? WideCharToMultiByte(CP_ACP, 0, wide, units, out, maxBytes, nullptr, nullptr) : 0;
    out[written > 0 ? written : 0] = '\0';
}

}  // namespace

BOOL IsSameFrameSizeAndRate(IMFMediaType* a, IMFMediaType* b) noexcept {
    if (!a || !b) return FALSE;

    HRESULT hrA = S_OK;
    HRESULT hrB = S_OK;
    const UINT64 sizeA = ReadUINT64OrZero(a, MF_MT_FRAME_SIZE, &hrA);
    const UINT64 sizeB = ReadUINT64OrZero(b, MF_MT_FRAME_SIZE, &hrB);
    if (sizeA != sizeB) return FALSE;
    // hrB still holds the result of reading b's frame size. When b has none, both sizes compared
    // equal as 0 and the rates are not looked at.
    if (FAILED(hrB)) return TRUE;

    const UINT64 rateA = ReadUINT64OrZero(a, MF_MT_FRAME_RATE, &hrA);
    const UINT64 rateB = ReadUINT64OrZero(b, MF_MT_FRAME_RATE, &hrB);
    return rateA == rateB ? TRUE : FALSE;
}

char* GuidToString(REFGUID guid) noexcept {
    LPOLESTR wide = nullptr;
    if (FAILED(StringFromCLSID(guid, &wide))) return nullptr;

    // The length of -1 makes the count include the terminator: the 38 characters of a GUID in
    // registry form need 39 bytes.
    const int needed = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        CoTaskMemFree(wide);
        return nullptr;
    }
    char* text = NewArrayNoThrow<char>(static_cast<size_t>(needed));
    if (!text) {
        CoTaskMemFree(wide);
        return nullptr;
    }
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, text, needed, nullptr, nullptr);
    // StringFromCLSID allocates with the COM task allocator, so the wide text is released with
    // CoTaskMemFree on each path, never with delete[].
    CoTaskMemFree(wide);
    text[needed - 1] = '\0';
    return text;
}

char* FormatAttributeValue(MF_ATTRIBUTE_TYPE type, const PROPVARIANT& value) noexcept {
    char* text = NewArrayNoThrow<char>(kValueTextSize);
    if (!text) return nullptr;

    // snprintf cuts an over-long value at 255 characters.
    switch (type) {
    case MF_ATTRIBUTE_UINT32:
        if (value.vt == VT_UI4) std::snprintf(text, kValueTextSize, "%u", static_cast<unsigned>(value.ulVal));
        break;
    case MF_ATTRIBUTE_UINT64:
        if (value.vt == VT_UI8) {
            // Media Foundation packs pairs into one UINT64, so both halves are shown too: a
            // 1920x1080 frame size is 8246337209400, high 1920, low 1080.
            const UINT64 v = value.uhVal.QuadPart;
            std::snprintf(text, kValueTextSize, PLATFORM_PRId64 "  (high: %d low: %d)", static_cast<int64_t>(v),
                          static_cast<int>(static_cast<int32_t>(v >> 32)),
                          static_cast<int>(static_cast<int32_t>(v & 0xFFFFFFFFu)));
        }
        break;
    case MF_ATTRIBUTE_DOUBLE:
        if (value.vt == VT_R8) std::snprintf(text, kValueTextSize, "%.4f", value.dblVal);
        break;
    case MF_ATTRIBUTE_STRING:
        if (value.vt == VT_LPWSTR) NarrowInto(value.pwszVal, text, kValueTextSize);
        break;
    case MF_ATTRIBUTE_GUID:
        if (value.vt == VT_CLSID && value.puuid) {
            // GuidToString allocates its own buffer, so this one is freed first; the caller still
            // has exactly one to delete.
            delete[] text;
            return GuidToString(*value.puuid);
        }
        break;
    case MF_ATTRIBUTE_IUNKNOWN:
        break;
    default:
        std::printf("(Unknown Attribute Type = %d) ", static_cast<int>(type));
        std::fflush(stdout);
        break;
    }
    return text;
}

void TraceMftMessage(MFT_MESSAGE_TYPE message) noexcept {
    // Switched as a number: some SDKs leave kinds out of the enumeration.
    switch (static_cast<UINT32>(message)) {
    case MFT_MESSAGE_COMMAND_FLUSH: TRACE_INFO(); break;
    case MFT_MESSAGE_COMMAND_DRAIN: TRACE_INFO(); break;
    case MFT_MESSAGE_SET_D3D_MANAGER: TRACE_INFO(); break;
    case MFT_MESSAGE_DROP_SAMPLES: TRACE_INFO(); break;
    case MFT_MESSAGE_COMMAND_TICK: TRACE_INFO(); break;
    case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING: TRACE_INFO(); break;
    case MFT_MESSAGE_NOTIFY_END_OF_STREAM: TRACE_INFO(); break;
    case MFT_MESSAGE_NOTIFY_START_OF_STREAM: TRACE_INFO(); break;
    case MFT_MESSAGE_COMMAND_MARKER: TRACE_INFO(); break;
    default: break;
    }
}

// Grows text by doubling until it holds needed bytes; on failure the text is dropped.
bool CMediaTypePrinter::Reserve(size_t needed) noexcept {
    // The text must not be null here, because growing copies it. Capacity 512 with 1300 bytes
    // needed goes to 1024 and then 2048, counted in 64 bits so that doubling cannot wrap before
    // the limit check.
    if (needed <= capacity) return true;
    UINT64 newCapacity = capacity ? capacity : 1;
    while (newCapacity < needed) newCapacity *= 2;
    if (newCapacity > 0xFFFFFFFFu) newCapacity = 0;  // not representable: treat as out of memory
    char* grown = newCapacity ? NewArrayNoThrow<char>(static_cast<size_t>(newCapacity)) : nullptr;
    if (!grown) {
        delete[] text;
        text = nullptr;
        return false;
    }
    std::memcpy(grown, text, std::strlen(text) + 1);
    delete[] text;
    text = grown;
    capacity = static_cast<UINT32>(newCapacity);
    return true;
}

bool CMediaTypePrinter::Append(const char* piece) noexcept {
    // A null piece adds nothing and still succeeds, which covers a key without a known name and a
    // value that could not be formatted.
    if (!piece) return true;
    const size_t length = std::strlen(text);
    const size_t pieceLength = std::strlen(piece);
    // Reserve may move or drop the buffer, so text is read again below. After a false return text
    // is null and nothing more may be appended.
    if (!Reserve(length + pieceLength + 1)) return false;
    std::memcpy(text + length, piece, pieceLength + 1);
    return true;
}

const char* CMediaTypePrinter::ToString() noexcept {
    // Text that stopped at a missing attribute is kept as well. After running out of memory text
    // is null, so a later call starts over.
    if (!mediaType || text) return text;

    capacity = kInitialTextCapacity;
    text = NewArrayNoThrow<char>(capacity);
    if (!text) {
        TRACE_ERROR(E_OUTOFMEMORY);
        return nullptr;
    }
    text[0] = '\0';

    bool first = true;
    for (const GUID* key : kPrintedKeys) {
        // Keep ample room ahead of each entry.
        if (std::strlen(text) > static_cast<UINT64>(capacity) * 7 / 10 && !Reserve(static_cast<size_t>(capacity) * 2))
            return nullptr;

        MF_ATTRIBUTE_TYPE type = MF_ATTRIBUTE_UINT32;
        HRESULT hr = mediaType->GetItemType(*key, &type);
        if (FAILED(hr)) {
            TRACE_ERROR(hr);
            return text;
        }
        PROPVARIANT value;
        PropVariantInit(&value);
        hr = mediaType->GetItem(*key, &value);
        if (FAILED(hr)) {
            TRACE_ERROR(hr);
            return text;
        }

        char* valueText = FormatAttributeValue(type, value);
        // Cleared only after formatting, because string and GUID values point to memory the
        // PROPVARIANT owns.
        PropVariantClear(&value);
        // The chain stops at the first failure, so Append never runs on a dropped buffer. The
        // separator is skipped before the first entry.
        const bool appended = (first || Append(" : ")) && Append(GetGuidName(*key)) && Append("=") && Append(valueText);
        delete[] valueText;
        if (!appended) return nullptr;
        first = false;
    }
    return text;
}
