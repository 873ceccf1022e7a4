// Y4M and PNG files as a test reads them, checked as a player or a browser would check them:
// the Y4M header's fields and whole frames; the PNG signature, every chunk's CRC, the zlib
// stream's blocks and Adler-32, and the scanlines' filters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hosttest {

std::vector<uint8_t> ReadFileBytes(const std::string& path);

struct Y4m {
    uint32_t width = 0, height = 0;
    std::string colourspace;  // the C parameter ("420mpeg2"; empty: 420jpeg by default)
    std::map<char, std::string> fields;  // every header parameter by its letter
    std::vector<std::vector<uint8_t>> frames;  // planes of each frame
    std::string error;

    size_t LumaBytes() const { return size_t(width) * height; }
};
Y4m ReadY4m(const std::vector<uint8_t>& file);

struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows of width * 3, top first
    std::string error;
};
// Reads 8-bit RGB files; the zlib stream's stored and fixed-code blocks are inflated here, a
// block in dynamic codes is refused (the host writes none).
Png ReadPng(const std::vector<uint8_t>& file);

}  // namespace hosttest
