// PNG files of 8-bit RGB pictures, written with stored (uncompressed) deflate blocks: no zlib,
// the same code in the Linux and the Windows build, and any viewer reads them.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// The whole file for `rgb`: rows of width * 3 bytes (R, G, B), top row first.
std::vector<uint8_t> EncodePng(const uint8_t* rgb, uint32_t width, uint32_t height);

}  // namespace host
