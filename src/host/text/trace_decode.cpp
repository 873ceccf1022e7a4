/*
 * Turns a recorded trace event back into a readable line. TraceLine looks the statement up by
 * message GUID and number, falls back to showing both when the table has no match, and appends the
 * values. As a value comes as bare bytes, ValueText guesses its form from length and content, and
 * the order of its tests decides between text, number and hexadecimal dump.
 */
#include <cstring>

#include "host/text/mftext.h"
#include "host/text/trace_table.h"

namespace host {

namespace {

bool PrintableNarrow(const std::vector<BYTE>& v) {
    if (v.size() < 2 || v.back() != 0) return false;
    for (size_t i = 0; i + 1 < v.size(); ++i)
        if (v[i] < 0x20 || v[i] == 0x7f) return false;  // UTF-8 continuation bytes pass
    return true;
}

bool PrintableWide(const std::vector<BYTE>& v) {
    // wchar_t has two bytes on Windows and four on Linux; the memcpy calls avoid misaligned reads.
    constexpr size_t w = sizeof(wchar_t);
    if (v.size() < 2 * w || v.size() % w != 0) return false;
    wchar_t last;
    std::memcpy(&last, v.data() + v.size() - w, w);
    if (last != 0) return false;
    for (size_t i = 0; i + w < v.size(); i += w) {
        wchar_t c;
        std::memcpy(&c, v.data() + i, w);
        // Only printable ASCII passes, so ValueText can narrow each character without loss.
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

std::string Quote(const std::string& s) {
    std::string q = "\"";
    q += s;
    q += '"';
    return q;
}

std::string ValueText(const std::vector<BYTE>& v) {
    // Text is tried before numbers: the bytes 61 62 63 00 show as "abc", not as 6513249.
    if ((v.size() == 4 || v.size() == 8) && PrintableNarrow(v)) return Quote(std::string(v.begin(), v.end() - 1));
    if (v.size() == 4) {
        uint32_t x;
        std::memcpy(&x, v.data(), 4);
        // The top bit marks a failure HRESULT, so a negative 32-bit number appears in hexadecimal
        // too.
        return (x & 0x80000000u) ? HrText(HRESULT(x)) : std::to_string(x);
    }
    if (v.size() == 8) {
        int64_t x;
        std::memcpy(&x, v.data(), 8);
        return std::to_string(x);
    }
    if (PrintableNarrow(v)) return Quote(std::string(v.begin(), v.end() - 1));
    if (PrintableWide(v)) {
        std::string s;
        for (size_t i = 0; i + sizeof(wchar_t) < v.size(); i += sizeof(wchar_t)) {
            wchar_t c;
            std::memcpy(&c, v.data() + i, sizeof c);
            s += char(c);
        }
        std::string wide = "L";
        wide += Quote(s);
        return wide;
    }
    // Last resort, also for an empty value and for a lone zero byte, which shows as 00 in angle
    // brackets.
    static const char* hex = "0123456789abcdef";
    std::string s = "<";
    for (BYTE b : v) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s + ">";
}

}  // namespace

const TraceStatement* FindTraceStatement(REFGUID messageGuid, unsigned number) {
    for (size_t i = 0; i < kTraceStatementCount; ++i)
        if (kTraceStatements[i].line == number && IsEqualGUID(kTraceStatements[i].messageGuid, messageGuid))
            return &kTraceStatements[i];
    return nullptr;
}

std::string TraceValuesText(const std::vector<std::vector<BYTE>>& values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += ValueText(values[i]);
    }
    s += ']';
    return s;
}

std::string TraceLine(REFGUID messageGuid, unsigned number, const std::vector<std::vector<BYTE>>& values) {
    std::string s;
    if (const TraceStatement* st = FindTraceStatement(messageGuid, number)) {
        s.append(st->level).append(" ").append(st->file).append(":").append(std::to_string(st->line));
        s.append(" ").append(st->source);
    } else {
        s.append("unknown statement ").append(GuidText(messageGuid)).append(" #").append(std::to_string(number));
    }
    if (!values.empty()) s.append(" ").append(TraceValuesText(values));
    return s;
}

}  // namespace host
