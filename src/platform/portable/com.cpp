// COM basics of the stand-in: GUID text, task memory, text conversion and bounded strings.
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace plat {

namespace {
// Takes the place of whatever a conversion cannot represent, so ToUtf8 and FromUtf8 carry on past
// bad input instead of failing. The two API conversions built on them therefore report only
// parameter and buffer errors.
constexpr wchar_t kReplacement = 0xFFFD;

// Surrogates (0xD800 to 0xDFFF) are rejected in both directions, since they are not characters on
// their own in UTF-8 or UTF-32.
bool ValidCodePoint(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Picks the shortest form that holds the code point, with six payload bits in each trailing byte.
// U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, giving E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
    if (!ValidCodePoint(c)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

// Treats each wchar_t as one whole code point and does not join surrogate pairs: each half becomes
// its own U+FFFD. The length is explicit, so embedded and trailing NULs are converted like other
// characters.
std::string ToUtf8(const wchar_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) AppendUtf8(out, static_cast<uint32_t>(s[i]));
    return out;
}

// Decodes by lead byte. Any malformed sequence yields one U+FFFD and advances a single byte, so
// decoding resumes at the next possible lead: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
std::wstring FromUtf8(const char* s, size_t n) {
    std::wstring out;
    out.reserve(n);
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        uint32_t c;
        size_t len;
        if (b < 0x80) { c = b; len = 1; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
        else { out += kReplacement; ++i; continue; }
        // Must come before the continuation loop, which reads up to p[i + len - 1] without a
        // bounds check of its own.
        if (i + len > n) { out += kReplacement; ++i; continue; }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by len. It rejects overlong forms:
        // C0 80 decodes to 0, which is below 0x80, so it becomes two U+FFFD and not a NUL.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || c < kMin[len] || !ValidCodePoint(c)) { out += kReplacement; ++i; continue; }
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return out;
}

namespace {
// Rewrites a format written for the platform's printf into the C library's: the platform's
// wide printf reads %s as a wide string, the C library's as a narrow one.
template <class Ch>
std::basic_string<Ch> TranslateFormat(const Ch* f, bool wide) {
    // Only the spelling of a conversion changes. The number and order of arguments must stay the
    // same, because the caller's va_list is read with the result; this is why each '*' is copied
    // through. With wide set, "%-8I64d" becomes "%-8lld" and "%s" becomes "%ls".
    std::basic_string<Ch> out;
    while (*f) {
        if (*f != '%') { out += *f++; continue; }
        out += *f++;
        if (*f == '%') { out += *f++; continue; }
        // flags, width, precision
        while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') out += *f++;
        while (*f == '*' || (*f >= '0' && *f <= '9')) out += *f++;
        if (*f == '.') {
            out += *f++;
            while (*f == '*' || (*f >= '0' && *f <= '9')) out += *f++;
        }
        // length: the platform's own sizes first
        enum { None, Short, Long, Wide } strLen = None;
        // Longer prefixes are tested before the shorter ones they begin with: I64 and I32 before
        // I, hh before h, ll before l. I32 is dropped because a plain int conversion already has
        // that size.
        if (f[0] == 'I' && f[1] == '6' && f[2] == '4') { out += 'l'; out += 'l'; f += 3; }
        else if (f[0] == 'I' && f[1] == '3' && f[2] == '2') { f += 3; }
        else if (f[0] == 'I') { out += 'z'; f += 1; }
        else if (f[0] == 'h' && f[1] == 'h') { out += 'h'; out += 'h'; f += 2; }
        else if (f[0] == 'h') { strLen = Short; f += 1; }
        else if (f[0] == 'l' && f[1] == 'l') { out += 'l'; out += 'l'; f += 2; }
        else if (f[0] == 'l') { strLen = Long; f += 1; }
        else if (f[0] == 'w') { strLen = Wide; f += 1; }
        else if (f[0] == 'z' || f[0] == 'j' || f[0] == 't' || f[0] == 'L') { out += *f++; }
        // h, l and w have been consumed but not yet written, because their meaning depends on the
        // conversion character that follows.
        const Ch conv = *f;
        if (!conv) break;
        ++f;
        if (conv == 's' || conv == 'c' || conv == 'S' || conv == 'C') {
            // Narrow or wide argument, as the platform reads it.
            bool wideArg;
            // An explicit prefix wins. Without one, lower case follows the format's own width and
            // upper case means the opposite: "%S" becomes "%s" in a wide format and "%ls" in a
            // narrow one.
            if (strLen == Short) wideArg = false;
            else if (strLen == Long || strLen == Wide) wideArg = true;
            else if (conv == 'S' || conv == 'C') wideArg = !wide;
            else wideArg = wide;
            if (wideArg) out += 'l';
            out += (conv == 'S' || conv == 's') ? Ch('s') : Ch('c');
        } else {
            if (strLen == Short) out += 'h';
            else if (strLen == Long) out += 'l';
            out += conv;
        }
    }
    return out;
}
}  // namespace

}  // namespace plat

extern "C" {

// Returns the characters written including the terminator: 38 of text plus the NUL make 39. A
// smaller buffer gets nothing written and 0 returned.
int StringFromGUID2(REFGUID g, LPOLESTR out, int cchMax) {
    if (!out || cchMax < 39) return 0;
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    // The text is pure ASCII, so widening each char is a complete conversion. The loop runs to 39
    // to carry the NUL across.
    for (int i = 0; i < 39; ++i) out[i] = static_cast<wchar_t>(text[i]);
    return 39;
}

// The caller owns the string and releases it with CoTaskMemFree. On allocation failure *out is
// left null.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* out) {
    if (!out) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(WCHAR)));
    if (!*out) return E_OUTOFMEMORY;
    StringFromGUID2(clsid, *out, 39);
    return S_OK;
}

// A request for zero bytes still allocates one, so a null result can only mean that memory ran
// out.
void* CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
void CoTaskMemFree(void* pv) { std::free(pv); }

// There is no apartment state to set up, so the call succeeds whatever the arguments and needs no
// matching CoUninitialize.
HRESULT CoInitializeEx(void*, DWORD) { return S_OK; }
void CoUninitialize() {}

// Output is UTF-8 for every code page; codePage matters only to the parameter check, where CP_UTF8
// refuses the default-character arguments.
int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wide, int cchWide, LPSTR multi, int cbMulti, LPCSTR defaultChar,
                        BOOL* usedDefaultChar) {
    if (!wide || cchWide == 0 || cbMulti < 0 || (codePage == CP_UTF8 && (defaultChar || usedDefaultChar))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    // A negative length means NUL-terminated, and the terminator is then converted and counted:
    // "é" with -1 gives C3 A9 00 and returns 3. With an explicit length, a terminator appears only
    // if the input contains one.
    const size_t n = cchWide < 0 ? std::wcslen(wide) + 1 : static_cast<size_t>(cchWide);
    const std::string s = plat::ToUtf8(wide, n);
    // A zero buffer size asks for the required size in bytes; multi is not touched.
    if (cbMulti == 0) return static_cast<int>(s.size());
    if (s.size() > static_cast<size_t>(cbMulti)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multi, s.data(), s.size());
    return static_cast<int>(s.size());
}

// Mirror of WideCharToMultiByte, with the same rules for negative lengths and the zero-size query.
// The input is decoded as UTF-8 whatever the code page, and the flags are ignored, so malformed
// bytes become U+FFFD and are not reported as an error.
int MultiByteToWideChar(UINT, DWORD, LPCSTR multi, int cbMulti, LPWSTR wide, int cchWide) {
    if (!multi || cbMulti == 0 || cchWide < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t n = cbMulti < 0 ? std::strlen(multi) + 1 : static_cast<size_t>(cbMulti);
    const std::wstring w = plat::FromUtf8(multi, n);
    if (cchWide == 0) return static_cast<int>(w.size());
    // Checked before copying, so a buffer that is too small is left unchanged and not partly
    // filled.
    if (w.size() > static_cast<size_t>(cchWide)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(wide, w.data(), w.size());
    return static_cast<int>(w.size());
}

// Formats with the platform's rules by passing the format through TranslateFormat first. Once dest
// and cchDest have been accepted, dest is terminated on every return, including failures.
HRESULT StringCchPrintfW(LPWSTR dest, size_t cchDest, LPCWSTR format, ...) {
    if (!dest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (!format) {
        dest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const std::wstring f = plat::TranslateFormat(format, true);
    va_list ap;
    va_start(ap, format);
    const int n = std::vswprintf(dest, cchDest, f.c_str(), ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= cchDest) {
        // The C library reports truncation as an error; what was written is the truncated text.
        dest[cchDest - 1] = 0;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    return S_OK;
}

HRESULT StringCchPrintfA(LPSTR dest, size_t cchDest, LPCSTR format, ...) {
    if (!dest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (!format) {
        dest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    const std::string f = plat::TranslateFormat(format, false);
    va_list ap;
    va_start(ap, format);
    // Unlike vswprintf, vsnprintf returns the full length it wanted and terminates the truncated
    // text itself. Ten characters into a buffer of 8 return 10 and leave 7 plus the NUL, so only
    // the result code has to be chosen below.
    const int n = std::vsnprintf(dest, cchDest, f.c_str(), ap);
    va_end(ap);
    if (n < 0) {
        dest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return static_cast<size_t>(n) >= cchDest ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

}  // extern "C"

namespace {
// Requires start < cchDest, which Copy and Cat establish, so the terminator has room. Text that
// does not fit is cut and reported: "abcd" into 4 characters leaves "abc" and returns
// STRSAFE_E_INSUFFICIENT_BUFFER.
template <class Ch>
HRESULT CopyBounded(Ch* dest, size_t cchDest, size_t start, const Ch* src) {
    size_t i = start;
    while (*src && i + 1 < cchDest) dest[i++] = *src++;
    dest[i] = 0;
    return *src ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}
// Never reads past cchMax characters. The terminator must lie within them, so "abc" with cchMax 3
// fails while cchMax 4 gives 3. On failure *len is set to 0; len itself may be null.
template <class Ch>
HRESULT LengthBounded(const Ch* s, size_t cchMax, size_t* len) {
    if (!s || cchMax == 0 || cchMax > STRSAFE_MAX_CCH) {
        if (len) *len = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && s[n]) ++n;
    if (n == cchMax) {
        if (len) *len = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    if (len) *len = n;
    return S_OK;
}
// The existing text must be terminated within cchDest. That check also yields the position to
// append at and guarantees it is below cchDest, as CopyBounded needs.
template <class Ch>
HRESULT Cat(Ch* dest, size_t cchDest, const Ch* src) {
    size_t len = 0;
    if (!dest || !src || FAILED(LengthBounded(dest, cchDest, &len))) return STRSAFE_E_INVALID_PARAMETER;
    return CopyBounded(dest, cchDest, len, src);
}
// A null source still leaves dest an empty string, so a caller that ignores the result does not
// read stale text.
template <class Ch>
HRESULT Copy(Ch* dest, size_t cchDest, const Ch* src) {
    if (!dest || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
    if (!src) {
        dest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return CopyBounded(dest, cchDest, 0, src);
}
}  // namespace

extern "C" {
// The wide and narrow entry points share one template each, so a change to a template alters both.
HRESULT StringCchCopyW(LPWSTR d, size_t n, LPCWSTR s) { return Copy(d, n, s); }
HRESULT StringCchCopyA(LPSTR d, size_t n, LPCSTR s) { return Copy(d, n, s); }
HRESULT StringCchCatW(LPWSTR d, size_t n, LPCWSTR s) { return Cat(d, n, s); }
HRESULT StringCchCatA(LPSTR d, size_t n, LPCSTR s) { return Cat(d, n, s); }
HRESULT StringCchLengthW(LPCWSTR s, size_t max, size_t* len) { return LengthBounded(s, max, len); }
HRESULT StringCchLengthA(LPCSTR s, size_t max, size_t* len) { return LengthBounded(s, max, len); }
}
