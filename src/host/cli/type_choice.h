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
    std::string text;           // as given, for messages
};

// "STREAM=INDEX" or "STREAM=SUBTYPE:WIDTHxHEIGHT[@FPS]"; false with *error set otherwise.
bool ParseTypeChoice(const std::string& text, TypeChoice* choice, std::string* error);

// The index of the first offered type that matches, or -1 with *error naming what the stream offers.
int ResolveTypeChoice(const TypeChoice& choice, const std::vector<ComPtr<IMFMediaType>>& offered, std::string* error);

}  // namespace host
