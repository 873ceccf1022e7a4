/*
 * Turns a pixel position in an uncompressed frame into byte offsets, and reads, writes and copies
 * pixels there. For checks a subtype, size and stride, and the constructor turns them into plane
 * offsets that Set, Get, CopyRow and WriteLuma use through Row and ChromaAt. An object holds
 * geometry only: the caller passes the frame's bytes to each call and must supply at least
 * FrameBytes() of them. FillLuma and PutLuma clip to the picture, while Set, Get, GetRgb and
 * CopyRow expect coordinates already inside it.
 */
#include "host/camera/raw_picture.h"

#include <algorithm>
#include <cstring>

namespace host {

std::optional<RawPicture> RawPicture::For(const std::string& subtype, uint32_t width, uint32_t height,
                                          int64_t stride) {
    static const struct {
        const char* name;
        PixelLayout layout;
        unsigned rowBytes;  // per pixel, of the first plane
    } kLayouts[] = {{"NV12", PixelLayout::Nv12, 1}, {"I420", PixelLayout::I420, 1}, {"IYUV", PixelLayout::I420, 1},
                    {"YV12", PixelLayout::Yv12, 1}, {"YUY2", PixelLayout::Yuy2, 2}, {"UYVY", PixelLayout::Uyvy, 2},
                    {"RGB32", PixelLayout::Rgb32, 4}, {"RGB24", PixelLayout::Rgb24, 3}};
    for (const auto& l : kLayouts) {
        if (subtype != l.name) continue;
        // Computed in 64 bits, so a huge width cannot wrap and slip past the check against the
        // stride.
        const int64_t row = int64_t(width) * l.rowBytes;
        if (stride == 0) stride = row;
        const int64_t length = stride < 0 ? -stride : stride;
        // Built before the checks only so that Planar() can be asked; a refused picture is
        // dropped.
        RawPicture p(l.layout, width, height, stride);
        const bool planar = p.Planar();
        if (width == 0 || height == 0 || length < row) return std::nullopt;
        // I420 and YV12 chroma rows are half a stride long, so a stride of 7 would need rows of
        // 3.5 bytes. NV12 chroma rows take the full stride, so an odd one is accepted there.
        if (planar && (width % 2 || height % 2 || (l.layout != PixelLayout::Nv12 && length % 2))) return std::nullopt;
        if ((l.layout == PixelLayout::Yuy2 || l.layout == PixelLayout::Uyvy) && width % 2) return std::nullopt;
        return p;
    }
    return std::nullopt;
}

RawPicture RawPicture::Planar420(uint32_t width, uint32_t height) {
    // Makes none of the checks in For: the caller must bring even, non-zero sizes.
    return RawPicture(PixelLayout::I420, width, height, width);
}

// The stride's sign moves into bottomUp_ and its size into stride_. For I420 at 640x480 with
// stride 640, luma is 307200, so u_ is 307200, v_ is 384000 and the frame has 460800 bytes. Packed
// layouts leave u_ and v_ at 0.
RawPicture::RawPicture(PixelLayout layout, uint32_t w, uint32_t h, int64_t stride) : layout_(layout), w_(w), h_(h) {
    bottomUp_ = stride < 0;
    stride_ = size_t(stride < 0 ? -stride : stride);
    const size_t luma = stride_ * h;
    frameBytes_ = Planar() ? luma + luma / 2 : luma;
    if (layout == PixelLayout::I420) u_ = luma, v_ = luma + luma / 4;
    if (layout == PixelLayout::Yv12) v_ = luma, u_ = luma + luma / 4;
    if (layout == PixelLayout::Nv12) u_ = luma, v_ = luma + 1;
}

bool RawPicture::Planar() const {
    return layout_ == PixelLayout::Nv12 || layout_ == PixelLayout::I420 || layout_ == PixelLayout::Yv12;
}

uint32_t RawPicture::ChromaStepX() const { return Planar() || layout_ == PixelLayout::Yuy2 || layout_ == PixelLayout::Uyvy ? 2 : 1; }
uint32_t RawPicture::ChromaStepY() const { return Planar() ? 2 : 1; }

// A bottom-up picture flips its chroma rows within their own plane: at height 480, y = 0 lands in
// chroma row 239. In NV12, x = 5 gives offset 4, since each U and V pair takes two bytes.
size_t RawPicture::ChromaAt(uint32_t x, uint32_t y) const {
    const uint32_t rows = h_ / 2, cy = y / 2;
    const size_t stride = layout_ == PixelLayout::Nv12 ? stride_ : stride_ / 2;
    return (bottomUp_ ? rows - 1 - cy : cy) * stride + (layout_ == PixelLayout::Nv12 ? 2 : 1) * size_t(x / 2);
}

void RawPicture::Set(uint8_t* bytes, uint32_t x, uint32_t y, Yuv c) const {
    uint8_t* row = bytes + Row(y);
    switch (layout_) {
        case PixelLayout::Nv12:
        case PixelLayout::I420:
        case PixelLayout::Yv12:
            row[x] = c.y;
            // One chroma sample covers 2x2 pixels. Writing it from the even corner alone means the
            // colours passed for the other three pixels do not count.
            if (!(x & 1) && !(y & 1)) {
                const size_t at = ChromaAt(x, y);
                bytes[u_ + at] = c.u;
                bytes[v_ + at] = c.v;
            }
            break;
        case PixelLayout::Yuy2:
        case PixelLayout::Uyvy: {
            // Two pixels share four bytes. For x = 5 the pair starts at byte 8, and the pixel's
            // luma is byte 10 in YUY2 and byte 11 in UYVY.
            uint8_t* p = row + 2 * size_t(x & ~1u);
            const bool uyvy = layout_ == PixelLayout::Uyvy;
            p[(x & 1) * 2 + uyvy] = c.y;
            if (!(x & 1)) p[uyvy ? 0 : 1] = c.u, p[uyvy ? 2 : 3] = c.v;
            break;
        }
        case PixelLayout::Rgb24:
        case PixelLayout::Rgb32: {
            const Rgb rgb = ToRgb(c);
            uint8_t* p = row + size_t(x) * (layout_ == PixelLayout::Rgb32 ? 4 : 3);
            // RGB pixels lie in memory as blue, green, red.
            p[0] = rgb.b, p[1] = rgb.g, p[2] = rgb.r;
            if (layout_ == PixelLayout::Rgb32) p[3] = 0xff;
            break;
        }
    }
}

Yuv RawPicture::Get(const uint8_t* bytes, uint32_t x, uint32_t y) const {
    const uint8_t* row = bytes + Row(y);
    switch (layout_) {
        case PixelLayout::Nv12:
        case PixelLayout::I420:
        case PixelLayout::Yv12: {
            const size_t at = ChromaAt(x, y);
            return {row[x], bytes[u_ + at], bytes[v_ + at]};
        }
        case PixelLayout::Yuy2:
        case PixelLayout::Uyvy: {
            const uint8_t* p = row + 2 * size_t(x & ~1u);
            const bool uyvy = layout_ == PixelLayout::Uyvy;
            return {p[(x & 1) * 2 + uyvy], p[uyvy ? 0 : 1], p[uyvy ? 2 : 3]};
        }
        case PixelLayout::Rgb24:
        case PixelLayout::Rgb32:
            return ToYuv(GetRgb(bytes, x, y));
    }
    return {};
}

Rgb RawPicture::GetRgb(const uint8_t* bytes, uint32_t x, uint32_t y) const {
    // Get calls this method for RGB layouts and this one calls Get for the rest, so the test keeps
    // the two from calling each other endlessly.
    if (!IsRgb()) return ToRgb(Get(bytes, x, y));
    const uint8_t* p = bytes + Row(y) + size_t(x) * (layout_ == PixelLayout::Rgb32 ? 4 : 3);
    return {p[2], p[1], p[0]};
}

void RawPicture::CopyRow(const RawPicture& from, const uint8_t* source, uint32_t fromRow, uint8_t* bytes,
                         uint32_t to) const {
    // Whole strides, so a padded row's padding is what the source's is, not what the buffer held.
    std::memcpy(bytes + Row(to), source + from.Row(fromRow), stride_);
    // Copying row 4 over row 7 moves luma only, because row 7 shares its chroma with row 6.
    if (!Planar() || (fromRow & 1) || (to & 1)) return;
    const size_t length = layout_ == PixelLayout::Nv12 ? stride_ : stride_ / 2;
    std::memcpy(bytes + u_ + ChromaAt(0, to), source + from.u_ + from.ChromaAt(0, fromRow), length);
    if (layout_ != PixelLayout::Nv12)
        std::memcpy(bytes + v_ + ChromaAt(0, to), source + from.v_ + from.ChromaAt(0, fromRow), length);
}

namespace {

// The painter's runs are mostly a few words long (a glyph's unit, a band cell): word stores, the
// last one overlapping, instead of a library call each.
inline void SetRun(uint8_t* p, uint8_t value, size_t n) {
    // Under 8 bytes the final overlapping store would begin before p.
    if (n < 8 || n > 64) {
        std::memset(p, value, n);
        return;
    }
    const uint64_t word = 0x0101010101010101ull * value;
    // For n = 20 the loop stores at 0 and 8, and the last store at 12 rewrites four bytes. For n =
    // 16 it stores at 0 only, leaving 8 to the last store.
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(p + i, &word, 8);
    std::memcpy(p + n - 8, &word, 8);
}

inline void CopyRun(uint8_t* to, const uint8_t* from, size_t n) {
    if (n < 8 || n > 64) {
        std::memcpy(to, from, n);
        return;
    }
    uint64_t word;
    for (size_t i = 0; i + 8 < n; i += 8) {
        std::memcpy(&word, from + i, 8);
        std::memcpy(to + i, &word, 8);
    }
    std::memcpy(&word, from + n - 8, 8);
    std::memcpy(to + n - 8, &word, 8);
}

}  // namespace

// The painter draws a few hundred small rectangles a frame: one layout decision per rectangle,
// not per row or pixel. luma(i) is the value of a row's pixel i; run(p, n) writes a planar row's
// n luma bytes at p.
template <class Luma, class Run>
void RawPicture::WriteLuma(uint8_t* bytes, uint32_t x, uint32_t y, uint32_t rows, uint32_t count, Luma luma,
                           Run run) const {
    // Testing x first keeps w_ - x from wrapping. With w_ = 640 and x = 636, a count of 10 becomes
    // 4.
    count = std::min(count, x < w_ ? w_ - x : 0);
    rows = std::min(rows, y < h_ ? h_ - y : 0);
    if (!count) return;
    // Signed, because moving down a bottom-up picture means moving backwards in memory.
    const ptrdiff_t step = bottomUp_ ? -ptrdiff_t(stride_) : ptrdiff_t(stride_);
    uint8_t* row = bytes + Row(y);
    // Chroma 128 is neutral, so one channel serves for all three.
    auto grey = [&](uint32_t i) { return ToRgb({luma(i), 128, 128}).r; };
    switch (layout_) {
        case PixelLayout::Nv12:
        case PixelLayout::I420:
        case PixelLayout::Yv12:
            for (uint32_t n = 0; n < rows; ++n, row += step) run(row + x, count);
            return;
        case PixelLayout::Yuy2:
        case PixelLayout::Uyvy:
            for (uint32_t n = 0; n < rows; ++n, row += step) {
                // Starts at the pixel's luma byte and steps by two, which leaves the chroma
                // between untouched.
                uint8_t* p = row + 2 * size_t(x) + (layout_ == PixelLayout::Uyvy);
                for (uint32_t i = 0; i < count; ++i) p[2 * i] = luma(i);
            }
            return;
        case PixelLayout::Rgb24:
            for (uint32_t n = 0; n < rows; ++n, row += step)
                for (uint32_t i = 0; i < count; ++i) std::memset(row + 3 * (size_t(x) + i), grey(i), 3);
            return;
        case PixelLayout::Rgb32:
            for (uint32_t n = 0; n < rows; ++n, row += step)
                for (uint32_t i = 0; i < count; ++i) {
                    const uint8_t g = grey(i);
                    const uint8_t px[4] = {g, g, g, 0xff};
                    std::memcpy(row + 4 * (size_t(x) + i), px, 4);
                }
            return;
    }
}

void RawPicture::FillLuma(uint8_t* bytes, Rect r, uint8_t luma) const {
    WriteLuma(
        bytes, r.x, r.y, r.h, r.w, [luma](uint32_t) { return luma; },
        [luma](uint8_t* p, uint32_t n) { SetRun(p, luma, n); });
}

// Each row starts again at luma[0], so the array needs only `count` values however many rows are
// drawn.
void RawPicture::PutLuma(uint8_t* bytes, uint32_t x, uint32_t y, uint32_t rows, const uint8_t* luma,
                         uint32_t count) const {
    WriteLuma(
        bytes, x, y, rows, count, [luma](uint32_t i) { return luma[i]; },
        [luma](uint8_t* p, uint32_t n) { CopyRun(p, luma, n); });
}

}  // namespace host
