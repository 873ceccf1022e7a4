// The virtual camera's test pattern in every layout it paints: the band reads back as the stream
// and frame it was painted with, a buffer brought up to date from an earlier frame holds exactly
// the picture a fresh paint gives, nothing is written past the frame, and MJPG frames are JPEG.
// The saved forms of each layout (a Y4M frame, a PNG) keep the band and the bars' colours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "host/camera/pattern.h"
#include "host/camera/raw_picture.h"
#include "host/output/png.h"
#include "host/output/y4m.h"
#include "jpeg_reader.h"
#include "media_files.h"

namespace {

// A type as a profile gives it; `stride` pads or flips the rows (the frame grows with it).
host::TypeSpec Type(const char* subtype, UINT32 w, UINT32 h, std::optional<INT32> stride = std::nullopt) {
    host::TypeSpec t;
    EXPECT_TRUE(host::SubtypeFromName(subtype, &t.subtype)) << subtype;
    t.subtypeName = subtype;
    t.width = w;
    t.height = h;
    const UINT32 row = host::RawRowBytes(t.subtype, w);
    if (!row) {
        t.sampleSize = w * h * 2;
        return t;
    }
    t.stride = stride.value_or(INT32(row));
    t.sampleSize = UINT32(uint64_t(host::RawFrameBytes(t.subtype, w, h)) * uint64_t(std::abs(*t.stride)) / row);
    return t;
}

// The top of a painted raw frame's luma plane (as far as the band reaches), top row first.
std::vector<uint8_t> Luma(const host::TypeSpec& t, const std::vector<uint8_t>& frame) {
    const uint32_t rows = std::min(t.height, 4 * host::PatternUnit(t.width, t.height));
    auto picture = host::RawPicture::For(t.subtypeName, t.width, t.height, t.stride.value_or(0));
    EXPECT_TRUE(picture);
    std::vector<uint8_t> luma;
    if (!picture) return luma;
    for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < t.width; ++x) luma.push_back(picture->Get(frame.data(), x, y).y);
    return luma;
}

struct Layout {
    const char* subtype;
    UINT32 width, height;
    std::optional<INT32> stride;
};

const Layout kLayouts[] = {
    {"NV12", 640, 480, {}},  {"NV12", 1280, 720, 1344},  // rows padded past the picture
    {"NV12", 320, 240, 384}, {"I420", 320, 240, {}},  {"YV12", 640, 480, {}},     {"YUY2", 640, 480, {}}, {"UYVY", 320, 240, {}},
    {"RGB32", 640, 480, {}}, {"RGB32", 320, 240, -1280},  // bottom-up
    {"RGB24", 640, 360, {}}, {"NV12", 1920, 1080, {}},   {"NV12", 48, 32, {}},
};

TEST(Pattern, EveryLayoutCarriesItsBandAndUpdatesLikeAFreshPaint) {
    constexpr size_t kGuard = 64;
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(std::string(l.subtype) + " " + std::to_string(l.width) + "x" + std::to_string(l.height));
        const host::TypeSpec t = Type(l.subtype, l.width, l.height, l.stride);
        host::PatternPainter painter(t, 5), fresh(t, 5);
        ASSERT_TRUE(painter.Paints());
        // One buffer taken from frame to frame as a pool's buffer is, and fresh paints to compare.
        std::vector<uint8_t> reused(t.sampleSize + kGuard, 0xa5);
        std::optional<uint64_t> shown;
        const uint64_t frames[] = {0, 1, 2, 9, 10, 99, 100, 12345, 12346, 0x1'0000'0007};
        std::vector<uint8_t> previous;
        for (uint64_t f : frames) {
            ASSERT_EQ(painter.Paint(reused.data(), t.sampleSize, f, shown), t.sampleSize);
            shown = f;
            std::vector<uint8_t> whole(t.sampleSize, 0);
            ASSERT_EQ(fresh.Paint(whole.data(), whole.size(), f, std::nullopt), t.sampleSize);
            ASSERT_TRUE(std::equal(whole.begin(), whole.end(), reused.begin())) << "frame " << f;
            for (size_t i = t.sampleSize; i < reused.size(); ++i) ASSERT_EQ(reused[i], 0xa5) << "written past the frame";

            const std::vector<uint8_t> luma = Luma(t, whole);
            const auto band = host::DecodeBand(luma.data(), t.width, t.height, t.width);
            // The smallest picture has no room for a band; it is still painted.
            if (l.width < 58) {
                EXPECT_FALSE(band);
                continue;
            }
            ASSERT_TRUE(band);
            EXPECT_EQ(band->stream, 5u);
            EXPECT_EQ(band->frame, uint32_t(f));
            if (!previous.empty()) {
                EXPECT_NE(previous, whole) << "nothing moved";
            }
            previous = std::move(whole);
        }
    }
}

bool Near(int a, int b) { return std::abs(a - b) <= 3; }

// The Y4M writer copies whole rows; each plane must be what the layout's pixels say, pixel by
// pixel, also through padded, bottom-up and interleaved rows (and odd strides of I420 and YV12).
TEST(Pattern, Y4mRowsAreTheLayoutsPixels) {
    std::vector<Layout> layouts(std::begin(kLayouts), std::end(kLayouts));
    layouts.push_back({"I420", 64, 32, 80});
    layouts.push_back({"YV12", 64, 32, -64});
    layouts.push_back({"NV12", 64, 32, -96});
    layouts.push_back({"YUY2", 32, 16, -96});
    layouts.push_back({"RGB24", 30, 16, 100});
    for (const Layout& l : layouts) {
        SCOPED_TRACE(std::string(l.subtype) + " " + std::to_string(l.width) + "x" + std::to_string(l.height) + " stride " +
                     std::to_string(l.stride.value_or(0)));
        const host::TypeSpec t = Type(l.subtype, l.width, l.height, l.stride);
        const auto picture = host::RawPicture::For(l.subtype, l.width, l.height, l.stride.value_or(0));
        ASSERT_TRUE(picture);
        std::vector<uint8_t> frame(t.sampleSize);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + i / 251);  // every byte its own
        std::vector<uint8_t> expected = {'F', 'R', 'A', 'M', 'E', '\n'};
        const uint32_t sx = picture->ChromaStepX(), sy = picture->ChromaStepY();
        for (uint32_t y = 0; y < l.height; ++y)
            for (uint32_t x = 0; x < l.width; ++x) expected.push_back(picture->Get(frame.data(), x, y).y);
        for (int plane = 0; plane < 2; ++plane)
            for (uint32_t y = 0; y < l.height; y += sy)
                for (uint32_t x = 0; x < l.width; x += sx) {
                    const host::Yuv c = picture->Get(frame.data(), x, y);
                    expected.push_back(plane ? c.v : c.u);
                }
        std::vector<uint8_t> written = {1, 2};  // appended after what is there
        host::AppendY4mFrame(*picture, frame.data(), &written);
        ASSERT_EQ(written.size(), 2 + expected.size());
        EXPECT_EQ(host::Y4mFrameBytes(*picture), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin() + 2));
    }
}

TEST(Pattern, SavedFormsOfEveryLayoutKeepTheBandAndTheColours) {
    for (const Layout& l : kLayouts) {
        if (l.width < 58 || l.width > 640) continue;  // no band; the same layouts as smaller pictures
        SCOPED_TRACE(std::string(l.subtype) + " " + std::to_string(l.width) + "x" + std::to_string(l.height));
        const host::TypeSpec t = Type(l.subtype, l.width, l.height, l.stride);
        const auto picture = host::RawPicture::For(l.subtype, l.width, l.height, l.stride.value_or(0));
        ASSERT_TRUE(picture);
        std::vector<uint8_t> frame(t.sampleSize);
        host::PatternPainter(t, 9).Paint(frame.data(), frame.size(), 4242, std::nullopt);

        const std::string header = host::Y4mHeader(*picture, 30, 1);
        std::vector<uint8_t> file(header.begin(), header.end());
        host::AppendY4mFrame(*picture, frame.data(), &file);
        host::AppendY4mFrame(*picture, frame.data(), &file);
        const hosttest::Y4m y4m = hosttest::ReadY4m(file);
        ASSERT_TRUE(y4m.error.empty()) << y4m.error;
        ASSERT_EQ(y4m.frames.size(), 2u);
        EXPECT_EQ(y4m.colourspace, host::Y4mColourspace(*picture));
        EXPECT_EQ(host::DecodeBand(y4m.frames[1].data(), l.width, l.height, l.width), (host::BandValue{9, 4242}));

        const hosttest::Png png = hosttest::ReadPng(host::EncodePng(host::FrameToRgb(*picture, frame.data()).data(),
                                                                    l.width, l.height));
        ASSERT_TRUE(png.error.empty()) << png.error;
        std::vector<uint8_t> green;
        for (size_t i = 1; i < png.rgb.size(); i += 3) green.push_back(png.rgb[i]);
        EXPECT_EQ(host::DecodeBand(green.data(), l.width, l.height, l.width), (host::BandValue{9, 4242}));

        // Mid-height in the yellow and the red bar: Y4M in BT.601 studio range, PNG as RGB.
        const size_t chromaWidth = y4m.colourspace == "444" ? l.width : l.width / 2;
        const size_t chromaHeight = y4m.colourspace == "420mpeg2" ? l.height / 2 : l.height;
        const struct {
            uint32_t bar;
            int y, u, v, r, g, b;
        } bars[] = {{1, 162, 44, 142, 191, 191, 0}, {5, 65, 100, 212, 191, 0, 0}};
        for (const auto& bar : bars) {
            const uint32_t x = (2 * bar.bar + 1) * l.width / 16 & ~1u, y = l.height / 2 & ~1u;
            const auto& planes = y4m.frames[0];
            const size_t c = (y * chromaHeight / l.height) * chromaWidth + x * chromaWidth / l.width;
            EXPECT_TRUE(Near(planes[size_t(y) * l.width + x], bar.y)) << int(planes[size_t(y) * l.width + x]);
            EXPECT_TRUE(Near(planes[y4m.LumaBytes() + c], bar.u)) << "bar " << bar.bar;
            EXPECT_TRUE(Near(planes[y4m.LumaBytes() + chromaWidth * chromaHeight + c], bar.v)) << "bar " << bar.bar;
            const uint8_t* rgb = &png.rgb[(size_t(y) * l.width + x) * 3];
            EXPECT_TRUE(Near(rgb[0], bar.r) && Near(rgb[1], bar.g) && Near(rgb[2], bar.b))
                << "bar " << bar.bar << ": " << int(rgb[0]) << "," << int(rgb[1]) << "," << int(rgb[2]);
        }
    }
}

TEST(Pattern, BandDecodingRefusesWhatItsCheckDoesNot) {
    const host::TypeSpec t = Type("NV12", 640, 480);
    host::PatternPainter painter(t, 3);
    std::vector<uint8_t> frame(t.sampleSize);
    painter.Paint(frame.data(), frame.size(), 77, std::nullopt);
    const uint32_t u = host::PatternUnit(640, 480);
    // Flip one band cell at a time (its centre pixel is what is read).
    for (uint32_t cell : {0u, 15u, 16u, 47u, 55u}) {
        std::vector<uint8_t> luma(frame.begin(), frame.begin() + 640 * 480);
        uint8_t& centre = luma[size_t(u + u) * 640 + u * (1 + cell) + u / 2];
        centre = centre >= 128 ? 16 : 235;
        EXPECT_FALSE(host::DecodeBand(luma.data(), 640, 480, 640)) << "cell " << cell;
    }
    EXPECT_FALSE(host::DecodeBand(std::vector<uint8_t>(640 * 480, 16).data(), 640, 480, 640));
}

TEST(Pattern, TooSmallABufferGetsNoPicture) {
    for (const char* subtype : {"NV12", "MJPG"}) {
        const host::TypeSpec t = Type(subtype, 640, 480);
        host::PatternPainter painter(t, 0);
        std::vector<uint8_t> buffer(1000, 0x5a);
        EXPECT_EQ(painter.Paint(buffer.data(), 999, 1, std::nullopt), 0u) << subtype;
        EXPECT_EQ(buffer[999], 0x5a);
    }
    // Formats without a picture of their own are left to the camera.
    EXPECT_FALSE(host::PatternPainter(Type("H264", 640, 480), 0).Paints());
    EXPECT_FALSE(host::PatternPainter(Type("NV12", 641, 480), 0).Paints());
}

TEST(Pattern, MjpgFramesAreJpegPicturesOfTheirFrame) {
    for (auto [w, h] : {std::pair{640u, 480u}, {1280u, 720u}, {1920u, 1080u}, {328u, 248u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const host::TypeSpec t = Type("MJPG", w, h);
        host::PatternPainter painter(t, 1);
        std::vector<uint8_t> buffer(t.sampleSize);
        for (uint64_t f : {0ull, 1ull, 41ull, 1000ull}) {
            const size_t n = painter.Paint(buffer.data(), buffer.size(), f, std::nullopt);
            ASSERT_GT(n, 0u);
            // The rows kept from the frame before are the rows a first frame encodes.
            std::vector<uint8_t> first(t.sampleSize);
            ASSERT_EQ(host::PatternPainter(t, 1).Paint(first.data(), first.size(), f, std::nullopt), n);
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + std::ptrdiff_t(n), first.begin())) << "frame " << f;
            const hosttest::JpegInfo info = hosttest::ReadJpeg(buffer.data(), n);
            ASSERT_TRUE(info.error.empty()) << info.error;
            EXPECT_EQ(info.width, w);
            EXPECT_EQ(info.height, h);
            if (!hosttest::CanDecodeJpeg()) continue;
            std::vector<uint8_t> luma;
            ASSERT_TRUE(hosttest::DecodeJpegLuma(buffer.data(), n, &luma));
            const auto band = host::DecodeBand(luma.data(), w, h, w);
            ASSERT_TRUE(band);
            EXPECT_EQ(*band, (host::BandValue{1, uint32_t(f)}));
        }
    }
}

}  // namespace
