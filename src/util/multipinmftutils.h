// Media type helpers shared by the transform and its pins, and the text that describes media
// types and messages in trace events. Stateless and lock-free: any thread may call them.
#pragma once

#include "platform/platform.h"

// The stream category that marks a source stream as a custom stream.
extern const GUID CUSTOM_STREAM_CATEGORY;

// TRUE when both types carry the same frame size and, when b has one, the same frame rate
// (compared as stored: 30/1 and 60/2 differ). An unreadable attribute counts as 0; null gives FALSE.
BOOL IsSameFrameSizeAndRate(IMFMediaType* a, IMFMediaType* b) noexcept;

// The GUID in registry form as narrow text, or null; the caller frees it with delete[].
char* GuidToString(REFGUID guid) noexcept;

// The Media Foundation constant's name for a known GUID, or null.
const char* GetGuidName(REFGUID guid) noexcept;

// One attribute value as narrow text (at most 255 characters, or a GUID's registry form); the
// caller frees it with delete[]. Null when the text cannot be built.
char* FormatAttributeValue(MF_ATTRIBUTE_TYPE type, const PROPVARIANT& value) noexcept;

// One information event per known message kind; nothing for the others.
void TraceMftMessage(MFT_MESSAGE_TYPE message) noexcept;

// Describes a media type as "name=value : name=value ..." for trace events. Callers build the
// text only when information tracing is on: nothing is read or allocated before ToString.
// Belongs to one thread; borrows the media type, which must outlive the printer.
class CMediaTypePrinter {
public:
    explicit CMediaTypePrinter(IMFAttributes* type) noexcept : mediaType(type) {}
    ~CMediaTypePrinter() { delete[] text; }
    CMediaTypePrinter(const CMediaTypePrinter&) = delete;
    CMediaTypePrinter& operator=(const CMediaTypePrinter&) = delete;

    // The text, built on the first successful call and returned unchanged afterwards; null for a
    // null media type or when memory runs out. Owned by the printer.
    const char* ToString() noexcept;

private:
    bool Reserve(size_t needed) noexcept;
    bool Append(const char* piece) noexcept;

    IMFAttributes* mediaType;
    char* text = nullptr;
    UINT32 capacity = 0;
};
