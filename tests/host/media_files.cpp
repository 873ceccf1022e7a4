/*
 * Parses Y4M and PNG files already held in memory, putting a message in `error` when a check
 * fails, so callers test that before using the pictures. The Y4M path reads the header line, works
 * out one frame's byte count from it and cuts the rest into frames. The PNG path joins the IDAT
 * chunks, inflates them with a small bit reader, compares the checksum of the result and then
 * undoes the row filters, each row relying on the one above. Fields filled before a failure stay
 * set.
 */
#include "media_files.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace hosttest {

// A file that can't be opened gives an empty vector, not an error; both readers then refuse it for
// its missing signature.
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
    // Splits on whitespace and files each parameter under its first letter, so W640 becomes
    // fields['W'] = "640"; a repeated letter keeps the last value.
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
    // For 4:2:0, odd sizes round chroma up: 5x3 has 15 luma bytes and 2 * 3 * 2 = 12 chroma bytes,
    // 27 in all.
    const size_t frameBytes = y.LumaBytes() + chroma;
    size_t at = size_t(eol - f.begin()) + 1;
    while (at < f.size()) {
        const auto line = std::find(f.begin() + std::ptrdiff_t(at), f.end(), uint8_t('\n'));
        if (line == f.end() || std::string(f.begin() + std::ptrdiff_t(at), line).rfind("FRAME", 0) != 0) {
            y.error = "no FRAME line at byte " + std::to_string(at);
            return y;
        }
        at = size_t(line - f.begin()) + 1;
        // `at` is at most the file's size here, just past a newline, so the subtraction can't
        // wrap.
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
        // The mask is all ones when the low bit is set and zero otherwise, which applies the
        // polynomial without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Deflate's bits, least significant first.
class BitReader {
public:
    BitReader(const std::vector<uint8_t>& d, size_t at, size_t end) : d_(d), at_(at), end_(end) {}
    bool Bits(unsigned n, uint32_t* v) {
        *v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (at_ >= end_) return false;
            *v |= uint32_t((d_[at_] >> bit_) & 1) << i;
            if (++bit_ == 8) bit_ = 0, ++at_;
        }
        return true;
    }
    // A Huffman code, most significant bit first.
    bool Code(unsigned n, uint32_t* code) {
        uint32_t b = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (!Bits(1, &b)) return false;
            *code = (*code << 1) | b;
        }
        return true;
    }
    void ToByte() {
        if (bit_) bit_ = 0, ++at_;
    }
    size_t At() const { return at_; }
    void Skip(size_t n) { at_ += n; }

private:
    const std::vector<uint8_t>& d_;
    size_t at_, end_;
    unsigned bit_ = 0;
};

// RFC 1951 for stored blocks and blocks in the fixed code; empty error: `out` holds the data.
std::string Inflate(const std::vector<uint8_t>& z, size_t at, size_t end, std::vector<uint8_t>* out, size_t* stop) {
    static const uint16_t kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint16_t kDistBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    BitReader in(z, at, end);
    for (uint32_t last = 0; !last;) {
        uint32_t type = 0;
        if (!in.Bits(1, &last) || !in.Bits(2, &type)) return "deflate cut short";
        if (type == 0) {
            in.ToByte();
            const size_t p = in.At();
            if (p + 4 > end) return "stored block cut short";
            const size_t n = z[p] | z[p + 1] << 8;
            // NLEN is LEN's complement, so the two XOR to 0xffff: 0x0005 pairs with 0xfffa.
            if ((n ^ (z[p + 2] | z[p + 3] << 8)) != 0xffff) return "stored block LEN/NLEN";
            if (p + 4 + n > end) return "stored block past the end";
            out->insert(out->end(), z.begin() + std::ptrdiff_t(p + 4), z.begin() + std::ptrdiff_t(p + 4 + n));
            in.Skip(4 + n);
            continue;
        }
        if (type != 1) return "a deflate block in dynamic codes (not read here)";
        for (;;) {
            uint32_t code = 0;
            unsigned symbol = 0;
            if (!in.Code(7, &code)) return "fixed block cut short";
            // The shortest fixed codes have seven bits, so those are read first and more are added
            // only when the value lies outside their range: 0x00 to 0x17 are symbols 256 to 279.
            if (code <= 0x17) {
                symbol = 256 + code;
            } else {
                uint32_t more = 0;
                if (!in.Code(1, &more)) return "fixed block cut short";
                code = code << 1 | more;
                if (code >= 0x30 && code <= 0xbf) {
                    // Literals 0 to 143: 'A', 65, is the eight-bit code 0x71.
                    symbol = code - 0x30;
                } else if (code >= 0xc0 && code <= 0xc7) {
                    symbol = 280 + code - 0xc0;
                } else {
                    // `more` still holds the eighth bit and Code shifts it up, but `code << 1` has
                    // the same bit in that place, so the OR leaves the nine-bit value intact. Code
                    // 0x190 is literal 144.
                    if (!in.Code(1, &more)) return "fixed block cut short";
                    symbol = 144 + ((code << 1 | more) - 0x190);
                }
            }
            if (symbol < 256) {
                out->push_back(uint8_t(symbol));
                continue;
            }
            if (symbol == 256) break;
            if (symbol > 285) return "bad length symbol";
            uint32_t extra = 0, dcode = 0, dextra = 0;
            // The range check on dcode comes before its use as an index. Distance codes from 4 up
            // carry dcode / 2 - 1 extra bits: code 4 with extra bit 1 gives 5 + 1 = 6.
            if (!in.Bits(kLengthExtra[symbol - 257], &extra) || !in.Code(5, &dcode) || dcode >= 30 ||
                !in.Bits(dcode < 4 ? 0 : dcode / 2 - 1, &dextra))
                return "bad match";
            const size_t length = kLengthBase[symbol - 257] + extra, distance = kDistBase[dcode] + dextra;
            if (distance > out->size()) return "match before the start";
            // Copied byte by byte because a match may overlap its own output: distance 1 and
            // length 4 repeat the last byte four times.
            for (size_t i = 0; i < length; ++i) out->push_back((*out)[out->size() - distance]);
        }
    }
    in.ToByte();
    *stop = in.At();
    return {};
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b: 10, 20 and 15 give p = 15, so
// c.
int Paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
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
        // Subtracting from the size, after the test for 12 bytes, keeps a huge length from
        // overflowing a sum.
        if (f.size() - at - 12 < length) return png.error = "chunk past the end", png;
        const std::string type(f.begin() + std::ptrdiff_t(at + 4), f.begin() + std::ptrdiff_t(at + 8));
        const uint8_t* data = &f[at + 8];
        // The CRC covers the type and data, not the length field.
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
    // Two header bytes and four of Adler-32 are the minimum; 0x78 0x01 passes, as 30721 is 31 *
    // 991.
    if (z.size() < 6 || (z[0] & 0x0f) != 8 || ((z[0] << 8) | z[1]) % 31) return png.error = "no zlib header", png;
    std::vector<uint8_t> raw;
    size_t at = 0;
    if (std::string e = Inflate(z, 2, z.size(), &raw, &at); !e.empty()) return png.error = e, png;
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) a = (a + c) % 65521, b = (b + a) % 65521;
    // The position is checked first, so exactly four bytes remain for Be32 to read and nothing may
    // follow them.
    if (at + 4 != z.size() || Be32(&z[at]) != (b << 16 | a)) return png.error = "bad Adler-32", png;
    const size_t row = size_t(png.width) * 3;
    // Each row has one filter byte before its pixels: width 2 and height 2 need 2 * 7 = 14 bytes.
    if (raw.size() != (row + 1) * png.height) return png.error = "scanlines do not fill the picture", png;
    png.rgb.resize(row * png.height);
    for (uint32_t y = 0; y < png.height; ++y) {
        const uint8_t* line = &raw[y * (row + 1)];
        uint8_t* to = &png.rgb[y * row];
        const uint8_t* up = y ? to - row : nullptr;
        for (size_t x = 0; x < row; ++x) {
            // Neighbours outside the picture count as zero; left is three bytes back, the same
            // channel of the previous pixel.
            const int a = x >= 3 ? to[x - 3] : 0, b = up ? up[x] : 0, c = up && x >= 3 ? up[x - 3] : 0;
            const int predictors[] = {0, a, b, (a + b) / 2, Paeth(a, b, c)};
            if (line[0] > 4) return png.error = "unknown filter", png;
            to[x] = uint8_t(line[1 + x] + predictors[line[0]]);
        }
    }
    return png;
}

}  // namespace hosttest
