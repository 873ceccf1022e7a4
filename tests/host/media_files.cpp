#include "media_files.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hosttest {

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

Y4m ReadY4m(const std::vector<uint8_t>& f) {
    Y4m y;
    const char kMagic[] = "YUV4MPEG2 ";
    const auto eol = std::find(f.begin(), f.end(), uint8_t('\n'));
    if (f.size() < 10 || std::memcmp(f.data(), kMagic, 10) != 0 || eol == f.end()) {
        y.error = "no YUV4MPEG2 header line";
        return y;
    }
    std::istringstream header(std::string(f.begin() + 10, eol));
    for (std::string p; header >> p;) y.fields[p[0]] = p.substr(1);
    y.width = uint32_t(std::stoul(y.fields.count('W') ? y.fields['W'] : "0"));
    y.height = uint32_t(std::stoul(y.fields.count('H') ? y.fields['H'] : "0"));
    y.colourspace = y.fields.count('C') ? y.fields['C'] : "";
    const std::string& c = y.colourspace;
    size_t chroma = 0;
    if (c.empty() || c.rfind("420", 0) == 0)
        chroma = 2 * ((y.width + 1) / 2) * ((y.height + 1) / 2);
    else if (c == "422")
        chroma = 2 * ((y.width + 1) / 2) * y.height;
    else if (c == "444")
        chroma = 2 * y.LumaBytes();
    else
        y.error = "colourspace " + c + " not read here";
    if (!y.width || !y.height || !y.fields.count('F')) y.error = "header without W, H or F";
    if (!y.error.empty()) return y;
    const size_t frameBytes = y.LumaBytes() + chroma;
    size_t at = size_t(eol - f.begin()) + 1;
    while (at < f.size()) {
        const auto line = std::find(f.begin() + std::ptrdiff_t(at), f.end(), uint8_t('\n'));
        if (line == f.end() || std::string(f.begin() + std::ptrdiff_t(at), line).rfind("FRAME", 0) != 0) {
            y.error = "no FRAME line at byte " + std::to_string(at);
            return y;
        }
        at = size_t(line - f.begin()) + 1;
        if (f.size() - at < frameBytes) {
            y.error = "frame " + std::to_string(y.frames.size()) + " is cut short";
            return y;
        }
        y.frames.emplace_back(f.begin() + std::ptrdiff_t(at), f.begin() + std::ptrdiff_t(at + frameBytes));
        at += frameBytes;
    }
    return y;
}

namespace {

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t Crc(const uint8_t* p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

}  // namespace

Png ReadPng(const std::vector<uint8_t>& f) {
    Png png;
    const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (f.size() < 8 || std::memcmp(f.data(), kSignature, 8) != 0) {
        png.error = "no PNG signature";
        return png;
    }
    std::vector<uint8_t> z;
    bool ended = false;
    for (size_t at = 8; at < f.size() && !ended;) {
        if (f.size() - at < 12) return png.error = "chunk cut short", png;
        const uint32_t length = Be32(&f[at]);
        if (f.size() - at - 12 < length) return png.error = "chunk past the end", png;
        const std::string type(f.begin() + std::ptrdiff_t(at + 4), f.begin() + std::ptrdiff_t(at + 8));
        const uint8_t* data = &f[at + 8];
        if (Crc(&f[at + 4], length + 4) != Be32(data + length)) return png.error = "bad CRC in " + type, png;
        if (type == "IHDR") {
            if (length != 13) return png.error = "IHDR length", png;
            png.width = Be32(data);
            png.height = Be32(data + 4);
            if (data[8] != 8 || data[9] != 2 || data[10] || data[11] || data[12])
                return png.error = "not 8-bit RGB without interlace", png;
        } else if (type == "IDAT") {
            z.insert(z.end(), data, data + length);
        } else if (type == "IEND") {
            ended = true;
        }
        at += 12 + length;
    }
    if (!ended || !png.width) return png.error = "no IHDR or IEND", png;
    if (z.size() < 6 || (z[0] & 0x0f) != 8 || ((z[0] << 8) | z[1]) % 31) return png.error = "no zlib header", png;
    std::vector<uint8_t> raw;
    size_t at = 2;
    for (bool last = false; !last;) {
        if (at + 5 > z.size()) return png.error = "deflate cut short", png;
        last = z[at] & 1;
        if ((z[at] >> 1) & 3) return png.error = "a compressed deflate block (not read here)", png;
        const size_t n = z[at + 1] | z[at + 2] << 8;
        if ((n ^ (z[at + 3] | z[at + 4] << 8)) != 0xffff) return png.error = "stored block LEN/NLEN", png;
        at += 5;
        if (at + n > z.size()) return png.error = "stored block past the end", png;
        raw.insert(raw.end(), z.begin() + std::ptrdiff_t(at), z.begin() + std::ptrdiff_t(at + n));
        at += n;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    if (at + 4 != z.size() || Be32(&z[at]) != (b << 16 | a)) return png.error = "bad Adler-32", png;
    const size_t row = size_t(png.width) * 3;
    if (raw.size() != (row + 1) * png.height) return png.error = "scanlines do not fill the picture", png;
    for (uint32_t y = 0; y < png.height; ++y) {
        const uint8_t* line = &raw[y * (row + 1)];
        if (line[0] != 0) return png.error = "filter other than none (not read here)", png;
        png.rgb.insert(png.rgb.end(), line + 1, line + 1 + row);
    }
    return png;
}

}  // namespace hosttest
