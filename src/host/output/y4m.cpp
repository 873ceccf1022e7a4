/*
 * Turns raw camera frames into YUV4MPEG2 text and bytes, or into packed RGB. A stream is one
 * header followed by a record per frame; both must come from the same picture description, because
 * the colourspace tag and the plane sizes follow its chroma steps. Each record is sized first,
 * then filled as Y, U and V planes whatever the source order. No state is kept between calls.
 */
#include "host/output/y4m.h"

#include <cstring>

namespace host {

const char* Y4mColourspace(const RawPicture& picture) {
    if (picture.ChromaStepY() == 2) return "420mpeg2";
    return picture.ChromaStepX() == 2 ? "422" : "444";
}

std::string Y4mHeader(const RawPicture& picture, uint32_t fpsNumerator, uint32_t fpsDenominator) {
    // Either part being zero replaces both, so 25:0 becomes 30:1, not 25:1.
    if (!fpsNumerator || !fpsDenominator) fpsNumerator = 30, fpsDenominator = 1;
    return "YUV4MPEG2 W" + std::to_string(picture.Width()) + " H" + std::to_string(picture.Height()) + " F" +
           std::to_string(fpsNumerator) + ":" + std::to_string(fpsDenominator) + " Ip A1:1 C" +
           Y4mColourspace(picture) + " XCOLORRANGE=LIMITED\n";
}

size_t Y4mFrameBytes(const RawPicture& picture) {
    const size_t w = picture.Width(), h = picture.Height();
    const size_t cw = w / picture.ChromaStepX(), ch = h / picture.ChromaStepY();
    // The 6 is the length of "FRAME\n". A 640x480 4:2:0 picture gives 6 + 307200 + 2 * 320 * 240 =
    // 460806 bytes.
    return 6 + w * h + 2 * cw * ch;
}

void AppendY4mFrame(const RawPicture& picture, const uint8_t* bytes, std::vector<uint8_t>* out) {
    // Sizes are whole chroma samples: RawPicture::For refuses odd 4:2:0 and 4:2:2 sizes.
    const uint32_t w = picture.Width(), h = picture.Height();
    const uint32_t cw = w / picture.ChromaStepX(), ch = h / picture.ChromaStepY();
    const size_t at = out->size();
    out->resize(at + Y4mFrameBytes(picture));
    // Taken after the resize, which may move the buffer; for the same reason bytes must not point
    // into *out.
    uint8_t* frame = out->data() + at;
    std::memcpy(frame, "FRAME\n", 6);
    uint8_t* const luma = frame + 6;
    uint8_t* const u = luma + size_t(w) * h;
    uint8_t* const v = u + size_t(cw) * ch;
    switch (picture.Layout()) {
    case PixelLayout::Nv12:
    case PixelLayout::I420:
    case PixelLayout::Yv12:
        for (uint32_t y = 0; y < h; ++y) std::memcpy(luma + size_t(y) * w, picture.RowAt(bytes, y), w);
        for (uint32_t cy = 0; cy < ch; ++cy) {
            uint8_t* du = u + size_t(cy) * cw;
            uint8_t* dv = v + size_t(cy) * cw;
            if (picture.Layout() == PixelLayout::Nv12) {
                const uint8_t* s = picture.ChromaRowAt(bytes, false, cy);
                for (uint32_t x = 0; x < cw; ++x) du[x] = s[2 * x], dv[x] = s[2 * x + 1];
            } else {
                // The flag selects the V plane, so I420 and YV12 share this branch and U still
                // comes first in the record.
                std::memcpy(du, picture.ChromaRowAt(bytes, false, cy), cw);
                std::memcpy(dv, picture.ChromaRowAt(bytes, true, cy), cw);
            }
        }
        return;
    case PixelLayout::Yuy2:
    case PixelLayout::Uyvy: {
        const bool uyvy = picture.Layout() == PixelLayout::Uyvy;
        // Four bytes carry two pixels. In UYVY, pixel 1 has its luma at s[3], and chroma sample 1
        // is s[4] and s[6].
        const unsigned yAt = uyvy ? 1 : 0, uAt = uyvy ? 0 : 1, vAt = uyvy ? 2 : 3;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* s = picture.RowAt(bytes, y);
            uint8_t* dy = luma + size_t(y) * w;
            uint8_t* du = u + size_t(y) * cw;
            uint8_t* dv = v + size_t(y) * cw;
            for (uint32_t x = 0; x < w; ++x) dy[x] = s[2 * x + yAt];
            for (uint32_t x = 0; x < cw; ++x) du[x] = s[4 * x + uAt], dv[x] = s[4 * x + vAt];
        }
        return;
    }
    case PixelLayout::Rgb32:
    case PixelLayout::Rgb24: {
        const size_t step = picture.Layout() == PixelLayout::Rgb32 ? 4 : 3;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* s = picture.RowAt(bytes, y);
            const size_t row = size_t(y) * w;
            for (uint32_t x = 0; x < w; ++x, s += step) {
                // The source bytes run B, G, R; the fourth byte of Rgb32 is stepped over.
                const Yuv c = ToYuv(Rgb{s[2], s[1], s[0]});
                luma[row + x] = c.y, u[row + x] = c.u, v[row + x] = c.v;
            }
        }
        return;
    }
    }
}

std::vector<uint8_t> FrameToRgb(const RawPicture& picture, const uint8_t* bytes) {
    std::vector<uint8_t> rgb;
    // Rows are packed without padding, so the result is exactly width * height * 3 bytes.
    rgb.reserve(size_t(picture.Width()) * picture.Height() * 3);
    for (uint32_t y = 0; y < picture.Height(); ++y)
        for (uint32_t x = 0; x < picture.Width(); ++x) {
            const Rgb c = picture.GetRgb(bytes, x, y);
            rgb.insert(rgb.end(), {c.r, c.g, c.b});
        }
    return rgb;
}

}  // namespace host
