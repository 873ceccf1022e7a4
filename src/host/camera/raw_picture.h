// The pixel layouts of the uncompressed camera formats the host draws and saves: where a pixel's
// luma and chroma lie in a frame's bytes, for a width, height and stride. Rows count from the top
// whatever the stride's sign (a negative stride is a bottom-up picture).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "host/camera/colour.h"

namespace host {

struct Rect {
    uint32_t x, y, w, h;
};

enum class PixelLayout { Nv12, I420, Yv12, Yuy2, Uyvy, Rgb32, Rgb24 };

class RawPicture {
public:
    RawPicture() = default;
    // The layout of a subtype by its short name ("NV12"), with the stride the type gives (0: the
    // row's own length); empty for other subtypes and for sizes or strides the layout cannot
    // hold (odd 4:2:0 sizes, a stride shorter than a row).
    static std::optional<RawPicture> For(const std::string& subtype, uint32_t width, uint32_t height, int64_t stride);
    static RawPicture Planar420(uint32_t width, uint32_t height);  // I420 with rows of `width`

    PixelLayout Layout() const { return layout_; }
    uint32_t Width() const { return w_; }
    uint32_t Height() const { return h_; }
    size_t FrameBytes() const { return frameBytes_; }
    bool IsRgb() const { return layout_ == PixelLayout::Rgb32 || layout_ == PixelLayout::Rgb24; }
    // 2 for 4:2:0 and 4:2:2 horizontally, 2 for 4:2:0 vertically, otherwise 1.
    uint32_t ChromaStepX() const;
    uint32_t ChromaStepY() const;

    // Sets the pixel's luma and, at the top-left pixel of its chroma sample, the chroma.
    void Set(uint8_t* bytes, uint32_t x, uint32_t y, Yuv c) const;
    // The pixel as stored: luma and its chroma sample (RGB layouts: converted).
    Yuv Get(const uint8_t* bytes, uint32_t x, uint32_t y) const;
    Rgb GetRgb(const uint8_t* bytes, uint32_t x, uint32_t y) const;
    // Where row y (top first) begins: the luma plane's row, or a packed layout's whole row.
    const uint8_t* RowAt(const uint8_t* bytes, uint32_t y) const { return bytes + Row(y); }
    // 4:2:0 layouts: where chroma row `cy` (of Height() / 2, top first) of U or V begins; NV12
    // interleaves them, so its V row begins one byte after its U row.
    const uint8_t* ChromaRowAt(const uint8_t* bytes, bool v, uint32_t cy) const {
        return bytes + (v ? v_ : u_) + ChromaAt(0, 2 * cy);
    }
    // Luma alone over a rectangle (clipped to the picture); chroma stays (RGB: grey pixels).
    void FillLuma(uint8_t* bytes, Rect r, uint8_t luma) const;
    // Luma alone along `count` pixels of row y from x (clipped), one value per pixel; the same
    // rows of a rectangle from `rows` rows, for a pattern whose rows repeat.
    void PutLuma(uint8_t* bytes, uint32_t x, uint32_t y, uint32_t rows, const uint8_t* luma, uint32_t count) const;
    // Copies row `from` of a picture of the same layout and stride (`from`'s height may differ)
    // over row `to`, with the chroma the row sets (4:2:0: only between even rows, the ones that
    // carry a chroma row).
    void CopyRow(const RawPicture& from, const uint8_t* source, uint32_t fromRow, uint8_t* bytes, uint32_t to) const;

private:
    RawPicture(PixelLayout layout, uint32_t w, uint32_t h, int64_t stride);
    size_t Row(uint32_t y) const { return (bottomUp_ ? h_ - 1 - y : y) * stride_; }
    template <class Luma, class Run>
    void WriteLuma(uint8_t* bytes, uint32_t x, uint32_t y, uint32_t rows, uint32_t count, Luma luma, Run run) const;
    size_t ChromaAt(uint32_t x, uint32_t y) const;  // offset of the pixel's chroma sample from u_/v_
    bool Planar() const;

    PixelLayout layout_ = PixelLayout::Nv12;
    uint32_t w_ = 0, h_ = 0;
    size_t stride_ = 0;
    bool bottomUp_ = false;
    size_t frameBytes_ = 0;
    size_t u_ = 0, v_ = 0;
};

}  // namespace host
