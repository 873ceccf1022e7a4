#include "host/camera/pattern.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "host/camera/colour.h"
#include "host/camera/jpeg.h"
#include "host/camera/raw_picture.h"

namespace host {

namespace {

// The band: 16 bits of stream, 32 of frame, 8 of check, most significant first.
constexpr unsigned kBandBits = 56;
constexpr uint8_t kBlack = 16, kWhite = 235, kTop = 40, kStrip = 64, kBox = 200;
constexpr int kMjpegQuality = 85;

// 5x7 glyphs, one row per byte, the leftmost pixel in bit 4.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kGlyphs[] = {
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
};

const Glyph* FindGlyph(char c) {
    for (const auto& g : kGlyphs)
        if (g.c == c) return &g;
    return nullptr;
}

// 75% colour bars.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

uint8_t Crc8(const uint8_t* data, size_t n) {
    uint8_t crc = 0xff;  // not 0: a band of black blocks must not pass
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

uint64_t BandBits(uint32_t stream, uint64_t frame) {
    const uint8_t bytes[6] = {uint8_t(stream >> 8), uint8_t(stream), uint8_t(frame >> 24),
                              uint8_t(frame >> 16), uint8_t(frame >> 8), uint8_t(frame)};
    uint64_t bits = 0;
    for (uint8_t b : bytes) bits = (bits << 8) | b;
    return (bits << 8) | Crc8(bytes, sizeof bytes);
}

// Where the parts of the pattern lie, in pixels, for one picture size.
struct Geometry {
    uint32_t unit, width, height;
    Rect Cell(unsigned i) const { return {unit * (1 + i), unit, unit, 2 * unit}; }
    Rect Strip() const { return {unit, 4 * unit, width > 2 * unit ? width - 2 * unit : 0, 2 * unit}; }
    Rect Box(uint64_t frame) const {
        const uint32_t room = Strip().w > 4 * unit ? (Strip().w - 4 * unit) / unit + 1 : 1;
        return {unit + uint32_t(frame % room) * unit, 4 * unit, 4 * unit, 2 * unit};
    }
    // The caption's box, and a character's place in it (a glyph and a unit of space on its right).
    Rect TextBox() const { return {unit, 7 * unit, width > 2 * unit ? width - 2 * unit : 0, 9 * unit}; }
    Rect Char(size_t i) const { return {2 * unit + uint32_t(i) * 6 * unit, 8 * unit, 6 * unit, 7 * unit}; }
    size_t MaxChars() const { return width > 3 * unit ? (width - 3 * unit) / (6 * unit) : 0; }
    uint32_t TopHeight() const { return 17 * unit; }  // everything that changes lies above
    // The bars and the ramp (16-pixel steps) start on whole JPEG MCUs: one-colour MCUs encode fast.
    uint32_t BarsTop() const { return std::min(height, (TopHeight() + 15) / 16 * 16); }
    uint32_t RampTop() const { return BarsTop() + (height - BarsTop()) * 3 / 4 / 16 * 16; }
    bool HasBand() const { return width >= (kBandBits + 2) * unit && height >= TopHeight(); }
};

// "S<stream> F<frame>"; formatted twice a frame, so without the printf machinery.
std::string Caption(uint32_t stream, uint64_t frame) {
    char digits[24];  // a 64-bit number's 20 digits fit
    std::string text = "S";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, stream).ptr);
    text += " F";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, frame).ptr);
    return text;
}

}  // namespace

uint32_t PatternUnit(uint32_t width, uint32_t height) {
    const uint32_t u = std::max(1u, std::min(width, height) / 60);
    return u >= 8 ? u / 8 * 8 : u;
}

std::optional<BandValue> DecodeBand(const uint8_t* luma, uint32_t width, uint32_t height, size_t stride) {
    const Geometry g{PatternUnit(width, height), width, height};
    if (!luma || !g.HasBand()) return std::nullopt;
    uint64_t bits = 0;
    for (unsigned i = 0; i < kBandBits; ++i) {
        const Rect c = g.Cell(i);
        bits = (bits << 1) | (luma[size_t(c.y + c.h / 2) * stride + c.x + c.w / 2] >= 128);
    }
    const BandValue v{uint32_t(bits >> 40), uint32_t(bits >> 8)};
    if (BandBits(v.stream, v.frame) != bits) return std::nullopt;
    return v;
}

struct PatternPainter::Impl {
    Geometry geometry{};
    uint32_t stream = 0;
    std::optional<RawPicture> canvas;  // the buffer's layout (MJPG: the planes')
    // One row of the still picture per kind of row and row parity (4:2:0 chroma): row 2k + p.
    std::optional<RawPicture> rowPicture;
    std::vector<uint8_t> rows;
    size_t frameBytes = 0;

    // MJPG: the changing part of the picture as 4:2:0 planes and the frame it shows; its encoded
    // MCUs as of that frame and its rows (MCUs and markers), and the rows below it, which never
    // change.
    std::unique_ptr<JpegEncoder> jpeg;
    std::vector<uint8_t> planes;
    std::optional<uint64_t> planesShow;
    std::vector<std::vector<uint8_t>> changingMcus;  // row by row
    std::vector<std::vector<uint8_t>> changingRows;
    std::vector<uint8_t> stillRows;
    std::vector<Rect>* touched = nullptr;  // while drawing into `planes`: what was drawn

    void Fill(uint8_t* bytes, Rect r, uint8_t luma) {
        canvas->FillLuma(bytes, r, Luma(luma));
        if (touched) touched->push_back(r);
    }

    // JPEG's YCbCr is full range (JFIF); the raw formats' is studio range, as the colours above.
    bool fullRange = false;
    uint8_t Luma(uint8_t y) const { return fullRange ? ClampByte((int(y) - 16) * 255 / 219) : y; }
    Yuv Level(Yuv c) const {
        if (!fullRange) return c;
        auto chroma = [](uint8_t v) { return ClampByte(128 + (int(v) - 128) * 255 / 224); };
        return {Luma(c.y), chroma(c.u), chroma(c.v)};
    }

    // Rows of the still picture with the same kind are the same.
    static constexpr int kRowKinds = 5;
    int RowKind(uint32_t y) const {
        const Geometry& g = geometry;
        if (y < g.TopHeight()) {
            const Rect s = g.Strip(), t = g.TextBox();
            return y >= s.y && y < s.y + s.h ? 1 : y >= t.y && y < t.y + t.h ? 2 : 0;
        }
        return y < g.BarsTop() ? 0 : y < g.RampTop() ? 3 : 4;
    }

    // Paints one row of each kind and parity that the picture has.
    void PaintRows(const RawPicture& layout) {
        rowPicture = layout;
        rows.assign(rowPicture->FrameBytes(), 0);
        bool done[kRowKinds][2] = {};
        for (uint32_t y = 0; y < geometry.height; ++y) {
            bool& d = done[RowKind(y)][y & 1];
            if (d) continue;
            d = true;
            const uint32_t to = 2 * uint32_t(RowKind(y)) + (y & 1);
            for (uint32_t x = 0; x < geometry.width; ++x) rowPicture->Set(rows.data(), x, to, Level(StillColour(x, y)));
        }
    }

    // Picture rows [first, first + count) of the still picture into rows 0.. of `target`; rows
    // past the picture repeat the last one's kind.
    void PaintStill(const RawPicture& target, uint8_t* bytes, uint32_t first, uint32_t count) const {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t kind = uint32_t(RowKind(std::min(first + i, geometry.height - 1)));
            target.CopyRow(*rowPicture, rows.data(), 2 * kind + ((first + i) & 1), bytes, i);
        }
    }

    Yuv StillColour(uint32_t x, uint32_t y) const {
        const Geometry& g = geometry;
        if (y < g.TopHeight()) {
            const Rect s = g.Strip();
            if (y >= s.y && y < s.y + s.h && x >= s.x && x < s.x + s.w) return {kStrip, 128, 128};
            const Rect t = g.TextBox();
            if (y >= t.y && y < t.y + t.h && x >= t.x && x < t.x + t.w) return {kBlack, 128, 128};
            return {kTop, 128, 128};
        }
        if (y < g.BarsTop()) return {kTop, 128, 128};
        if (y < g.RampTop()) return kBars[std::min<size_t>(7, size_t(x) * 8 / g.width)];
        const uint32_t step = std::min(x / 16 * 16, g.width - 1);
        return {uint8_t(16 + (g.width > 1 ? size_t(step) * 219 / (g.width - 1) : 0)), 128, 128};
    }

    // White glyph pixels of a unit square each on black, the cell's right column the space:
    // each glyph row is one row of values written over its unit of picture rows.
    void DrawChar(uint8_t* bytes, size_t i, char c) {
        const Rect r = geometry.Char(i);
        const Glyph* glyph = FindGlyph(c);
        const uint32_t u = geometry.unit;
        glyphRow.resize(r.w);
        const uint8_t white = Luma(kWhite), black = Luma(kBlack);
        for (uint32_t row = 0; row < 7; ++row) {
            for (uint32_t col = 0, x = 0; x < r.w; ++col, x += u) {
                const bool lit = glyph && col < 5 && (glyph->rows[row] & (0x10 >> col));
                std::fill_n(glyphRow.begin() + x, std::min(u, r.w - x), lit ? white : black);
            }
            canvas->PutLuma(bytes, r.x, r.y + row * u, u, glyphRow.data(), r.w);
        }
        if (touched) touched->push_back(r);
    }
    std::vector<uint8_t> glyphRow;  // DrawChar's row of values, kept so that a character allocates nothing

    // The changing parts of `frame` over a picture that shows `shown` (or only the still part).
    void DrawChanging(uint8_t* bytes, uint64_t frame, std::optional<uint64_t> shown) {
        const Geometry& g = geometry;
        if (!g.HasBand()) return;
        const uint64_t now = BandBits(stream, frame);
        const uint64_t was = shown ? BandBits(stream, *shown) : ~now;
        for (unsigned i = 0; i < kBandBits; ++i) {
            const uint64_t bit = uint64_t(1) << (kBandBits - 1 - i);
            if ((now ^ was) & bit) Fill(bytes, g.Cell(i), (now & bit) ? kWhite : kBlack);
        }
        const std::string text = Caption(stream, frame);
        const std::string old = shown ? Caption(stream, *shown) : std::string();
        for (size_t i = 0; i < std::min(g.MaxChars(), std::max(text.size(), old.size())); ++i) {
            const char c = i < text.size() ? text[i] : ' ';
            if (!shown || i >= old.size() || old[i] != c) DrawChar(bytes, i, c);
        }
        const Rect box = g.Box(frame);
        if (shown) {
            const Rect before = g.Box(*shown);
            if (before.x == box.x) return;
            Fill(bytes, before, kStrip);
        }
        Fill(bytes, box, kBox);
    }

    // 4:2:0 planes of `rows` picture rows (from `first`) as the encoder reads them.
    PlanarImage Planes(const std::vector<uint8_t>& bytes, uint32_t first, uint32_t rows) const {
        const uint32_t w = geometry.width;
        const size_t luma = size_t(w) * rows;
        return {w, geometry.height, first, bytes.data(), bytes.data() + luma, bytes.data() + luma * 5 / 4, w, w / 2};
    }
    uint32_t PlaneRows() const { return canvas->Height(); }

    // Only the MCUs drawn into since the last frame are encoded again.
    size_t PaintJpeg(uint8_t* bytes, size_t capacity, uint64_t frame) {
        std::vector<Rect> drawn;
        touched = &drawn;
        DrawChanging(planes.data(), frame, planesShow);
        touched = nullptr;
        const uint32_t columns = jpeg->Columns(), rows = uint32_t(changingRows.size());
        std::vector<bool> dirty(size_t(rows) * columns, false);
        planesShow = frame;
        for (const Rect& r : drawn)
            for (uint32_t row = r.y / 16; row <= (r.y + r.h - 1) / 16 && row < rows; ++row)
                for (uint32_t col = r.x / 16; col <= (r.x + r.w - 1) / 16 && col < columns; ++col)
                    dirty[size_t(row) * columns + col] = true;
        size_t size = jpeg->Header().size() + stillRows.size();
        for (uint32_t row = 0; row < rows; ++row) {
            bool changed = false;
            for (uint32_t col = 0; col < columns; ++col) {
                if (!dirty[size_t(row) * columns + col]) continue;
                auto& mcu = changingMcus[size_t(row) * columns + col];
                mcu.clear();
                jpeg->EncodeMcu(Planes(planes, 0, PlaneRows()), col, row, &mcu);
                changed = true;
            }
            if (changed) {
                changingRows[row].clear();
                for (uint32_t col = 0; col < columns; ++col) {
                    const auto& mcu = changingMcus[size_t(row) * columns + col];
                    changingRows[row].insert(changingRows[row].end(), mcu.begin(), mcu.end());
                    jpeg->EndMcu(col, row, &changingRows[row]);
                }
            }
            size += changingRows[row].size();
        }
        if (size > capacity) return 0;
        uint8_t* at = bytes;
        auto put = [&](const std::vector<uint8_t>& v) {
            if (!v.empty()) std::memcpy(at, v.data(), v.size());
            at += v.size();
        };
        put(jpeg->Header());
        for (const auto& row : changingRows) put(row);
        put(stillRows);
        return size;
    }

    // Every row of the still picture, once: a row whose lines are of the same kinds as an
    // earlier row's has the same MCUs, and the same bytes where its restart markers number alike.
    // Rows below the changing part are painted 16 lines at a time just to be encoded. The
    // changing part's MCUs are kept to be replaced where a frame draws.
    void EncodeStill() {
        std::map<std::vector<int>, std::vector<std::vector<uint8_t>>> mcus;
        std::map<std::pair<std::vector<int>, uint32_t>, std::vector<uint8_t>> assembled;
        const uint32_t columns = jpeg->Columns(), mcuRows = jpeg->Rows();
        const RawPicture band = RawPicture::Planar420(geometry.width, 16);
        std::vector<uint8_t> lines(band.FrameBytes());
        for (uint32_t row = 0; row < mcuRows; ++row) {
            std::vector<int> kinds;
            for (uint32_t y = row * 16; y < row * 16 + 16; ++y) kinds.push_back(RowKind(std::min(y, geometry.height - 1)));
            const bool changing = row < changingRows.size();
            auto [it, fresh] = mcus.try_emplace(kinds);
            if (fresh) {
                if (!changing) PaintStill(band, lines.data(), row * 16, 16);
                const PlanarImage image = changing ? Planes(planes, 0, PlaneRows()) : Planes(lines, row * 16, 16);
                it->second.resize(columns);
                for (uint32_t col = 0; col < columns; ++col) jpeg->EncodeMcu(image, col, row, &it->second[col]);
            }
            if (changing)
                for (uint32_t col = 0; col < columns; ++col) changingMcus[size_t(row) * columns + col] = it->second[col];
            // The last row ends the image instead of restarting: it has bytes of its own.
            const uint32_t numbering = row + 1 < mcuRows ? row * columns % 8 : 8;
            auto [bytes, made] = assembled.try_emplace({kinds, numbering});
            if (made)
                for (uint32_t col = 0; col < columns; ++col) {
                    bytes->second.insert(bytes->second.end(), it->second[col].begin(), it->second[col].end());
                    jpeg->EndMcu(col, row, &bytes->second);
                }
            std::vector<uint8_t>& to = changing ? changingRows[row] : stillRows;
            to.insert(to.end(), bytes->second.begin(), bytes->second.end());
        }
    }
};

PatternPainter::PatternPainter(const TypeSpec& type, uint32_t stream) : impl_(std::make_unique<Impl>()) {
    Impl& p = *impl_;
    const uint32_t w = type.width, h = type.height;
    p.geometry = {PatternUnit(w, h), w, h};
    p.stream = stream;
    const std::string name = SubtypeName(type.subtype);
    const bool mjpg = name == "MJPG";
    const auto canvas = mjpg ? (w % 2 || h % 2 ? std::nullopt : std::optional(RawPicture::Planar420(w, h)))
                             : RawPicture::For(name, w, h, type.stride.value_or(0));
    if (!canvas) return;
    p.fullRange = mjpg;
    if (!mjpg) {
        p.canvas = canvas;
        p.frameBytes = canvas->FrameBytes();
        p.PaintRows(*RawPicture::For(name, w, 2 * Impl::kRowKinds, type.stride.value_or(0)));
        return;
    }
    // MJPG keeps planes of the changing part only; the rest is encoded once from its rows.
    p.jpeg = std::make_unique<JpegEncoder>(w, h, kMjpegQuality);
    p.changingRows.resize(std::min(p.jpeg->Rows(), (p.geometry.TopHeight() + 15) / 16));
    p.changingMcus.resize(p.changingRows.size() * p.jpeg->Columns());
    const uint32_t top = std::min(h, uint32_t(p.changingRows.size()) * 16);
    p.canvas = RawPicture::Planar420(w, top);
    p.PaintRows(RawPicture::Planar420(w, 2 * Impl::kRowKinds));
    p.planes.resize(p.canvas->FrameBytes());
    p.PaintStill(*p.canvas, p.planes.data(), 0, top);
    p.EncodeStill();
}

PatternPainter::~PatternPainter() = default;

bool PatternPainter::Paints() const { return impl_->canvas.has_value(); }

size_t PatternPainter::Paint(uint8_t* bytes, size_t capacity, uint64_t frame, std::optional<uint64_t> shown) {
    Impl& p = *impl_;
    if (!Paints()) return 0;
    if (p.jpeg) return p.PaintJpeg(bytes, capacity, frame);
    if (capacity < p.frameBytes) return 0;
    if (!shown) p.PaintStill(*p.canvas, bytes, 0, p.geometry.height);
    p.DrawChanging(bytes, frame, shown);
    return p.frameBytes;
}

}  // namespace host
