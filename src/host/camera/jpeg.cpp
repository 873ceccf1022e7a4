/*
 * Builds JPEG output in pieces for a caller to join: the header once, then EncodeMcu and EndMcu
 * for each MCU in row order. The constructor scales the quantisation tables, derives the Huffman
 * codes and writes both into the header, so a decoder reads the same tables that Block encodes
 * with. EncodeMcu asks FlatColour for a single colour and reuses the bytes kept for it; otherwise
 * it runs six blocks through one BitWriter. No prediction or partial byte carries over between
 * MCUs, so encoded MCUs can be kept, copied and replaced singly.
 */
#include "host/camera/jpeg.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace host {

namespace {

// The coefficient order of the entropy-coded data: kZigzag[i] is the natural index of the i-th.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example tables of the JPEG standard (Annex K), in natural order.
constexpr uint8_t kLumaQuant[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChromaQuant[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Entry i of a Bits table counts the codes of i + 1 bits, and the Values table lists the symbols
// in code order. The counts must add up to the number of values (12 here), since BuildHuffman
// walks the values by these counts alone.
constexpr uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// cos((2x + 1) u pi / 16) with the transform's scale C(u) / 2 folded in.
struct CosineTable {
    float c[8][8];
    CosineTable() {
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                c[u][x] = float((u == 0 ? std::sqrt(0.5) : 1.0) / 2 * std::cos((2 * x + 1) * u * 3.14159265358979323846 / 16));
    }
};
// With the scale folded in, a row pass and a column pass give the finished coefficients without
// further normalising.
const CosineTable kCosine;

void Put16(std::vector<uint8_t>& out, unsigned v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace

// Bits into bytes, most significant first, with the 0x00 that must follow every 0xFF of data.
class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}
    // Masks the code to its length, so callers may pass higher bits set. Fewer than 8 bits stay
    // pending afterwards; older bits left higher up in acc_ do no harm, as only the low byte of
    // each shift is written.
    void Put(uint32_t code, unsigned length) {
        acc_ = (acc_ << length) | (code & ((1u << length) - 1));
        count_ += length;
        while (count_ >= 8) {
            count_ -= 8;
            Byte(uint8_t(acc_ >> count_));
        }
    }
    // Fills the last byte with one bits, as the standard asks before a marker.
    void Flush() {
        // With 3 bits pending this adds five ones. At most 7 are ever needed, which is why 0x7f is
        // enough.
        if (count_) Put(0x7f, 8 - count_);
    }

private:
    void Byte(uint8_t b) {
        out_->push_back(b);
        if (b == 0xff) out_->push_back(0);
    }
    std::vector<uint8_t>* out_;
    uint64_t acc_ = 0;
    unsigned count_ = 0;
};

namespace {

// Assigns canonical codes: consecutive numbers within a length, doubled on moving to the next
// length. For kDcLumaBits, value 0 gets 00, values 1 to 5 get 010 to 110, and value 6 gets 1110.
// Only symbols listed in values get an entry.
template <size_t N>
void BuildHuffman(const uint8_t (&bits)[16], const uint8_t (&values)[N], uint16_t* code, uint8_t* length) {
    unsigned next = 0;
    size_t k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        for (unsigned i = 0; i < bits[len - 1]; ++i, ++k) {
            code[values[k]] = uint16_t(next++);
            length[values[k]] = uint8_t(len);
        }
        next <<= 1;
    }
}

// The high four bits of classAndId choose DC (0) or AC (1), the low four the table number that the
// scan header refers to. Each table takes 17 + N bytes, which the segment length in the
// constructor counts on.
template <size_t N>
void PutHuffmanTable(std::vector<uint8_t>& out, uint8_t classAndId, const uint8_t (&bits)[16], const uint8_t (&values)[N]) {
    out.push_back(classAndId);
    out.insert(out.end(), bits, bits + 16);
    out.insert(out.end(), values, values + N);
}

// Bits needed for the magnitude of v (its JPEG category).
unsigned Category(int v) {
    unsigned n = 0;
    // For -5 the magnitude 5 is 101 in binary, so the category is 3; zero has category 0.
    for (unsigned a = unsigned(v < 0 ? -v : v); a; a >>= 1) ++n;
    return n;
}

// Negative values are sent offset so that their first bit is 0: in category 3, 5 goes out as 101
// and -5 as -5 + 8 - 1 = 2, or 010. Zero needs no bits, as its category says it all.
void PutValue(BitWriter& bits, int v, unsigned category) {
    if (category) bits.Put(uint32_t(v < 0 ? v + (1 << category) - 1 : v), category);
}

}  // namespace

JpegEncoder::JpegEncoder(uint32_t width, uint32_t height, int quality)
    : width_(width), height_(height), rows_((height + 15) / 16), columns_((width + 15) / 16) {
    quality = std::clamp(quality, 1, 100);
    // Quality 50 gives 100 and leaves the tables as they are; 85 gives 30, turning the first luma
    // step 16 into (480 + 50) / 100 = 5. The lower clamp to 1 below keeps Block from dividing by
    // zero, the upper one to 255 lets each step fit the header's single byte.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    for (int i = 0; i < 64; ++i) {
        quantLuma_[i] = uint16_t(std::clamp((kLumaQuant[i] * scale + 50) / 100, 1, 255));
        quantChroma_[i] = uint16_t(std::clamp((kChromaQuant[i] * scale + 50) / 100, 1, 255));
    }
    BuildHuffman(kDcLumaBits, kDcValues, dcLuma_.code, dcLuma_.length);
    BuildHuffman(kAcLumaBits, kAcLumaValues, acLuma_.code, acLuma_.length);
    BuildHuffman(kDcChromaBits, kDcValues, dcChroma_.code, dcChroma_.length);
    BuildHuffman(kAcChromaBits, kAcChromaValues, acChroma_.code, acChroma_.length);

    auto& h = header_;
    h = {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    h.insert(h.end(), {0xff, 0xdb});
    // Segment lengths count their own two bytes but not the marker; each table is an id byte and
    // 64 steps.
    Put16(h, 2 + 2 * 65);
    for (int t = 0; t < 2; ++t) {
        h.push_back(uint8_t(t));
        // The file wants zigzag order while the members stay in natural order, the order Block
        // divides in.
        for (int i = 0; i < 64; ++i) h.push_back(uint8_t((t ? quantChroma_ : quantLuma_)[kZigzag[i]]));
    }
    h.insert(h.end(), {0xff, 0xc0});
    Put16(h, 17);
    h.push_back(8);
    // Height comes before width, and each has only 16 bits in the format.
    Put16(h, height);
    Put16(h, width);
    // Component 1 (luma) is sampled 2x2 with quantisation table 0, components 2 and 3 once per MCU
    // with table 1. EncodeMcu's order of four luma blocks, Cb, then Cr must match this.
    h.insert(h.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    h.insert(h.end(), {0xff, 0xc4});
    Put16(h, 2 + 4 * 17 + 2 * 12 + 2 * 162);
    PutHuffmanTable(h, 0x00, kDcLumaBits, kDcValues);
    PutHuffmanTable(h, 0x10, kAcLumaBits, kAcLumaValues);
    PutHuffmanTable(h, 0x01, kDcChromaBits, kDcValues);
    PutHuffmanTable(h, 0x11, kAcChromaBits, kAcChromaValues);
    h.insert(h.end(), {0xff, 0xdd, 0, 4, 0, 1});  // a restart interval of one MCU
    h.insert(h.end(), {0xff, 0xda, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
}

// Encodes one 8x8 block: level shift, transform, quantisation, then the DC difference and
// run-length coded AC terms. x0 and y0 are relative to the plane passed in, and predictor is
// updated for the component's next block.
void JpegEncoder::Block(const uint8_t* plane, size_t stride, uint32_t planeWidth, uint32_t planeHeight, uint32_t x0,
                        uint32_t y0, const uint16_t* quant, const Huffman& dc, const Huffman& ac, int* predictor,
                        BitWriter& bits) const {
    // Past the picture's edge the last column and row repeat, as decoders expect of padding.
    float f[64];
    bool flat = true;
    for (uint32_t y = 0; y < 8; ++y) {
        const uint8_t* row = plane + size_t(std::min(y0 + y, planeHeight - 1)) * stride;
        for (uint32_t x = 0; x < 8; ++x) {
            f[y * 8 + x] = float(row[std::min(x0 + x, planeWidth - 1)]) - 128.0f;
            flat = flat && f[y * 8 + x] == f[0];
        }
    }
    int q[64] = {};
    // Luma 235 shifts to 107, so with a step of 5 the DC term is 856 / 5, rounded to 171. All AC
    // terms stay zero.
    if (flat) {
        // Most of the pattern's blocks are one colour: only the DC term, without the transform.
        q[0] = int(std::lround(8.0f * f[0] / quant[0]));
    } else {
        // Transforming the rows and then the columns takes 1024 multiplications instead of the
        // 4096 of a direct sum.
        float rows[64];
        for (int y = 0; y < 8; ++y)
            for (int u = 0; u < 8; ++u) {
                float s = 0;
                for (int x = 0; x < 8; ++x) s += kCosine.c[u][x] * f[y * 8 + x];
                rows[y * 8 + u] = s;
            }
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                float s = 0;
                for (int y = 0; y < 8; ++y) s += kCosine.c[v][y] * rows[y * 8 + u];
                q[v * 8 + u] = int(std::lround(s / quant[v * 8 + u]));
            }
    }
    const int diff = q[0] - *predictor;
    *predictor = q[0];
    const unsigned dcCat = Category(diff);
    bits.Put(dc.code[dcCat], dc.length[dcCat]);
    PutValue(bits, diff, dcCat);
    unsigned run = 0;
    for (int i = 1; i < 64; ++i) {
        const int v = q[kZigzag[i]];
        if (v == 0) {
            ++run;
            continue;
        }
        // A symbol has four bits for the run, so each 16 zeros go out as 0xf0 first. Twenty zeros
        // before a 3 become 0xf0, then symbol 0x42 and the bits 11. Doing this only once a nonzero
        // value turns up leaves trailing zeros to the end-of-block code.
        for (; run >= 16; run -= 16) bits.Put(ac.code[0xf0], ac.length[0xf0]);
        const unsigned cat = Category(v);
        const unsigned symbol = (run << 4) | cat;
        bits.Put(ac.code[symbol], ac.length[symbol]);
        PutValue(bits, v, cat);
        run = 0;
    }
    // When the last coefficient is nonzero the block is already full and must have no end-of-block
    // code.
    if (run) bits.Put(ac.code[0x00], ac.length[0x00]);
}

std::optional<uint32_t> JpegEncoder::FlatColour(const PlanarImage& image, uint32_t column, uint32_t row) const {
    if (column * 16 + 16 > width_ || row * 16 + 16 > height_) return std::nullopt;  // padding: left to the blocks
    // Rows count from the band's start; firstRow being a multiple of 16 keeps the halved chroma
    // row exact.
    const uint32_t x = column * 16, y = row * 16 - image.firstRow;
    // A run of bytes is one value when it equals itself shifted by one.
    auto flat = [](const uint8_t* plane, size_t stride, uint32_t x0, uint32_t y0, uint32_t n) {
        const uint8_t* first = plane + size_t(y0) * stride + x0;
        for (uint32_t r = 0; r < n; ++r) {
            const uint8_t* p = first + r * stride;
            // The first test ties each row to the top one, the second ties the bytes within the
            // row together.
            if (p[0] != first[0] || std::memcmp(p, p + 1, n - 1) != 0) return false;
        }
        return true;
    };
    if (!flat(image.y, image.yStride, x, y, 16) || !flat(image.cb, image.cStride, x / 2, y / 2, 8) ||
        !flat(image.cr, image.cStride, x / 2, y / 2, 8))
        return std::nullopt;
    return uint32_t(image.y[size_t(y) * image.yStride + x]) << 16 |
           uint32_t(image.cb[size_t(y / 2) * image.cStride + x / 2]) << 8 | image.cr[size_t(y / 2) * image.cStride + x / 2];
}

// Appends the data without its marker, so EndMcu must follow in the final stream. The row is the
// picture's, even when image holds only a band.
void JpegEncoder::EncodeMcu(const PlanarImage& image, uint32_t column, uint32_t row, std::vector<uint8_t>* out) {
    // Most of the pattern's MCUs are one colour, and such an MCU encodes the same wherever it is.
    const std::optional<uint32_t> colour = FlatColour(image, column, row);
    if (colour) {
        if (auto it = flat_.find(*colour); it != flat_.end()) {
            out->insert(out->end(), it->second.begin(), it->second.end());
            return;
        }
    }
    // The caller's buffer may already hold data; only the bytes from here on belong to this
    // colour.
    const size_t start = out->size();
    BitWriter bits(out);
    int predictors[3] = {0, 0, 0};  // a restart begins every MCU with fresh predictions
    // Rows and heights from the planes' first row on.
    const uint32_t cw = (width_ + 1) / 2, ch = (height_ + 1) / 2 - image.firstRow / 2;
    // The height left below firstRow makes Block repeat the picture's last row, not the band's, so
    // a band must hold every row of the MCU that lies within the picture.
    const uint32_t x = column * 16, y = row * 16 - image.firstRow, h = height_ - image.firstRow;
    for (uint32_t b = 0; b < 4; ++b)
        Block(image.y, image.yStride, width_, h, x + (b & 1) * 8, y + (b >> 1) * 8, quantLuma_, dcLuma_, acLuma_,
              &predictors[0], bits);
    Block(image.cb, image.cStride, cw, ch, x / 2, y / 2, quantChroma_, dcChroma_, acChroma_, &predictors[1], bits);
    Block(image.cr, image.cStride, cw, ch, x / 2, y / 2, quantChroma_, dcChroma_, acChroma_, &predictors[2], bits);
    // Has to come before the copy into flat_, or the kept bytes would lack the final bits.
    bits.Flush();
    if (colour) flat_.emplace(*colour, std::vector<uint8_t>(out->begin() + std::ptrdiff_t(start), out->end()));
}

void JpegEncoder::EndMcu(uint32_t column, uint32_t row, std::vector<uint8_t>* out) const {
    const uint32_t index = row * columns_ + column;
    out->push_back(0xff);
    // Restart numbers cycle through 0 to 7 and depend on position, so the marker is kept out of
    // the reusable MCU bytes. In a 640x480 picture, MCU 9 gets 0xd1 and MCU 1199, the last, gets
    // 0xd9. Pushing directly, not through BitWriter, avoids a stuffed zero after 0xff.
    out->push_back(index + 1 < rows_ * columns_ ? uint8_t(0xd0 + index % 8) : 0xd9);
}

}  // namespace host
