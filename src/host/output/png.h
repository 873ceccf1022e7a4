// PNG files of 8-bit RGB pictures, written without zlib (the Windows build has none from
// Debian): every row through PNG's Up filter, then deflate with the fixed Huffman codes and
// repeats of the previous byte as its only matches. The test pattern's flat areas and vertical
// bars become runs of zeros, so its pictures come out small; any other picture stays readable.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// The whole file for `rgb`: rows of width * 3 bytes (R, G, B), top row first.
std::vector<uint8_t> EncodePng(const uint8_t* rgb, uint32_t width, uint32_t height);

}  // namespace host
