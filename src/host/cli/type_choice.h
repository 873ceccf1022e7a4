// `run --type 0=NV12:1280x720@30` (or `--type 1=2`, by index): the type to start an output stream
// with, matched against what the stream offers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace host {

struct TypeChoice {
    DWORD output = 0;
    std::optional<int> index;  // by position in the offered list
    GUID subtype{};
    UINT32 width = 0;
    UINT32 height = 0;
    std::optional<double> fps;  // empty: any rate
    // A rate given as a ratio (@30000/1001) matches exactly; 0/0 for one given as a number.
    UINT32 rateNumerator = 0;
    UINT32 rateDenominator = 0;
    std::string text;           // as given, for messages
};

// "STREAM=INDEX" or "STREAM=SUBTYPE:WIDTHxHEIGHT[@FPS]", FPS a number (29.97) or a ratio as
// types print it (30000/1001); false with *error set otherwise.
bool ParseTypeChoice(const std::string& text, TypeChoice* choice, std::string* error);

// The index of the first offered type that matches, or -1 with *error naming what the stream offers.
int ResolveTypeChoice(const TypeChoice& choice, const std::vector<ComPtr<IMFMediaType>>& offered, std::string* error);

}  // namespace host
