// The module's trace statements, generated at build time from its sources: for each statement
// its file's message GUID and its message number (the statement's line), so that the host can
// show a trace event as the statement that wrote it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace host {

struct TraceStatement {
    GUID messageGuid;
    unsigned line;
    const char* file;    // relative to src/
    const char* level;   // "error" or "info"
    const char* source;  // the statement's text, for example "TRACE_ERROR(hr, streamId)"
};

extern const TraceStatement kTraceStatements[];
extern const size_t kTraceStatementCount;

const TraceStatement* FindTraceStatement(REFGUID messageGuid, unsigned number);

// The values of an event: 32-bit values in decimal (failure HRESULTs in hexadecimal), 64-bit
// values in decimal, strings quoted. A value's type is not recorded, so a four- or eight-byte
// value reads as a number unless it is printable text.
std::string TraceValuesText(const std::vector<std::vector<BYTE>>& values);

// "error transform/multipinmft.cpp:212 TRACE_ERROR(hr, streamId) [0x80070057, 3]"
std::string TraceLine(REFGUID messageGuid, unsigned number, const std::vector<std::vector<BYTE>>& values);

}  // namespace host
