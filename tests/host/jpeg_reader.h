// JPEG files as a test reads them: the marker structure walked (with the restart markers inside
// the scan in sequence), and, where the test build has a decoder, the picture's luma.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hosttest {

struct JpegInfo {
    uint32_t width = 0, height = 0;
    unsigned components = 0;
    unsigned restarts = 0;
    std::string error;  // empty: a well-formed baseline file
};
JpegInfo ReadJpeg(const uint8_t* data, size_t size);

// False where the build has no JPEG decoder (the Windows build).
bool CanDecodeJpeg();
// The picture's luma rows, top first, width bytes each.
bool DecodeJpegLuma(const uint8_t* data, size_t size, std::vector<uint8_t>* luma);

}  // namespace hosttest
