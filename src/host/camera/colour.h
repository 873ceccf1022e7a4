// Colour conversions of the host's pictures: BT.601 with studio range (Y 16-235, chroma 16-240),
// what a camera's uncompressed YUV formats carry unless their type says otherwise.
#pragma once

#include <algorithm>
#include <cstdint>

namespace host {

struct Yuv {
    uint8_t y, u, v;
};
struct Rgb {
    uint8_t r, g, b;
};

inline uint8_t ClampByte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Fixed point (16 fractional bits), so every caller rounds the same way.
inline Rgb ToRgb(Yuv c) {
    const int y = (int(c.y) - 16) * 76309, u = int(c.u) - 128, v = int(c.v) - 128;
    return {ClampByte((y + 104597 * v + 32768) >> 16), ClampByte((y - 25675 * u - 53279 * v + 32768) >> 16),
            ClampByte((y + 132201 * u + 32768) >> 16)};
}

inline Yuv ToYuv(Rgb c) {
    const int r = c.r, g = c.g, b = c.b;
    return {ClampByte(((16829 * r + 33039 * g + 6416 * b + 32768) >> 16) + 16),
            ClampByte(((-9714 * r - 19071 * g + 28784 * b + 32768) >> 16) + 128),
            ClampByte(((28784 * r - 24103 * g - 4681 * b + 32768) >> 16) + 128)};
}

}  // namespace host
