#include "host/output/y4m.h"

namespace host {

const char* Y4mColourspace(const RawPicture& picture) {
    if (picture.ChromaStepY() == 2) return "420jpeg";
    return picture.ChromaStepX() == 2 ? "422" : "444";
}

std::string Y4mHeader(const RawPicture& picture, uint32_t fpsNumerator, uint32_t fpsDenominator) {
    if (!fpsNumerator || !fpsDenominator) fpsNumerator = 30, fpsDenominator = 1;
    return "YUV4MPEG2 W" + std::to_string(picture.Width()) + " H" + std::to_string(picture.Height()) + " F" +
           std::to_string(fpsNumerator) + ":" + std::to_string(fpsDenominator) + " Ip A1:1 C" +
           Y4mColourspace(picture) + "\n";
}

void AppendY4mFrame(const RawPicture& picture, const uint8_t* bytes, std::vector<uint8_t>* out) {
    static const char kFrame[] = "FRAME\n";
    out->insert(out->end(), kFrame, kFrame + 6);
    const uint32_t w = picture.Width(), h = picture.Height();
    const uint32_t sx = picture.ChromaStepX(), sy = picture.ChromaStepY();
    out->reserve(out->size() + size_t(w) * h + 2 * size_t((w + sx - 1) / sx) * ((h + sy - 1) / sy));
    if (picture.IsRgb()) {
        // Every pixel converted once, its luma first, then the chroma planes.
        std::vector<Yuv> pixels(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) pixels[size_t(y) * w + x] = picture.Get(bytes, x, y);
        for (const Yuv& p : pixels) out->push_back(p.y);
        for (const Yuv& p : pixels) out->push_back(p.u);
        for (const Yuv& p : pixels) out->push_back(p.v);
        return;
    }
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out->push_back(picture.Get(bytes, x, y).y);
    for (int plane = 0; plane < 2; ++plane)
        for (uint32_t y = 0; y < h; y += sy)
            for (uint32_t x = 0; x < w; x += sx) {
                const Yuv c = picture.Get(bytes, x, y);
                out->push_back(plane ? c.v : c.u);
            }
}

std::vector<uint8_t> FrameToRgb(const RawPicture& picture, const uint8_t* bytes) {
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t(picture.Width()) * picture.Height() * 3);
    for (uint32_t y = 0; y < picture.Height(); ++y)
        for (uint32_t x = 0; x < picture.Width(); ++x) {
            const Rgb c = picture.GetRgb(bytes, x, y);
            rgb.insert(rgb.end(), {c.r, c.g, c.b});
        }
    return rgb;
}

}  // namespace host
