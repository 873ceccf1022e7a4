/*
 * Builds a complete PNG in memory: the signature, then one header, one data and one end chunk,
 * each with its length and checksum. The rows are filtered into a single buffer, which is
 * compressed through a small bit writer and wrapped with zlib's header and checksum before it
 * becomes the data chunk. The result is returned as bytes, and writing them to disk is left to the
 * caller.
 */
#include "host/output/png.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace host {

namespace {

const std::array<uint32_t, 256>& CrcTable() {
    // Built on the first call; a function-local static is initialised once even when several
    // threads arrive together.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

uint32_t Crc32(const uint8_t* data, size_t size) {
    uint32_t crc = ~0u;
    for (size_t i = 0; i < size; ++i) crc = CrcTable()[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Most significant byte first, the order PNG uses for its integers and zlib for its Adler-32.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

void Chunk(std::vector<uint8_t>& out, std::string_view type, const std::vector<uint8_t>& data) {
    Put32(out, uint32_t(data.size()));
    // Taken after the length is written: the checksum covers the type and the data but not the
    // length.
    const size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, Crc32(out.data() + start, out.size() - start));
}

// Deflate's bit order: values least significant bit first, Huffman codes most significant first.
class DeflateBits {
public:
    explicit DeflateBits(std::vector<uint8_t>* out) : out_(out) {}
    void Put(uint32_t value, unsigned count) {
        // At most 7 bits are left over from earlier calls, so a 32-bit value still fits the 64-bit
        // accumulator. The value must have no bits set above count, or they would corrupt what
        // follows.
        acc_ |= uint64_t(value) << bits_;
        bits_ += count;
        for (; bits_ >= 8; bits_ -= 8, acc_ >>= 8) out_->push_back(uint8_t(acc_));
    }
    void Code(uint32_t code, unsigned length) {
        uint32_t reversed = 0;
        // Put sends the lowest bit first, so the code is mirrored: 110 of length 3 becomes 011 and
        // leaves with its top bit first.
        for (unsigned i = 0; i < length; ++i) reversed |= ((code >> i) & 1) << (length - 1 - i);
        Put(reversed, length);
    }
    void Flush() {
        if (bits_) out_->push_back(uint8_t(acc_));
        acc_ = 0, bits_ = 0;
    }

private:
    std::vector<uint8_t>* out_;
    uint64_t acc_ = 0;
    unsigned bits_ = 0;
};

// A literal or length symbol (0-287) in the fixed code.
void FixedSymbol(DeflateBits& bits, unsigned s) {
    if (s < 144)
        bits.Code(0x30 + s, 8);
    else if (s < 256)
        bits.Code(0x190 + s - 144, 9);
    else if (s < 280)
        bits.Code(s - 256, 7);
    else
        bits.Code(0xc0 + s - 280, 8);
}

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// One final block with the fixed codes; a run of a byte repeated becomes matches at distance 1.
std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    DeflateBits bits(&out);
    bits.Put(1, 1);  // final block
    bits.Put(1, 2);  // fixed Huffman codes
    for (size_t i = 0; i < data.size();) {
        size_t run = 0;
        // A match at distance 1 repeats the byte just before i, so the first byte of the data can
        // only be a literal. The limit of 258 is the longest match deflate can express.
        if (i > 0)
            while (run < 258 && i + run < data.size() && data[i + run] == data[i - 1]) ++run;
        // Deflate has no match shorter than 3, so shorter repeats go out as literals.
        if (run < 3) {
            FixedSymbol(bits, data[i++]);
            continue;
        }
        // Finds the largest base not above the run. A run of 20 stops at index 12 (base 19),
        // giving symbol 269 and the remainder 1 in 2 extra bits. The search ends at index 0 at the
        // latest, since run is at least 3.
        unsigned code = 28;
        while (kLengthBase[code] > run) --code;
        FixedSymbol(bits, 257 + code);
        bits.Put(uint32_t(run - kLengthBase[code]), kLengthExtra[code]);
        bits.Code(0, 5);  // distance 1
        i += run;
    }
    // The end-of-block symbol, needed even when the data is empty.
    FixedSymbol(bits, 256);
    bits.Flush();
    return out;
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint8_t* rgb, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> header;
    Put32(header, width);
    Put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, no interlace
    Chunk(out, "IHDR", header);

    // Each scanline behind its filter byte, 2 (Up): the difference to the row above.
    const size_t row = size_t(width) * 3;
    std::vector<uint8_t> raw;
    raw.reserve((row + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(2);
        const uint8_t* line = rgb + y * row;
        // The difference wraps modulo 256, which the decoder undoes by adding modulo 256: 5 below
        // 10 is stored as 251. The top row has nothing above it and is taken against zero.
        for (size_t x = 0; x < row; ++x) raw.push_back(uint8_t(line[x] - (y ? line[x - row] : 0)));
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    const std::vector<uint8_t> compressed = Deflate(raw);
    z.insert(z.end(), compressed.begin(), compressed.end());
    uint32_t a = 1, b = 0;  // Adler-32 of the uncompressed data; 5552 bytes cannot overflow the sums
    for (size_t i = 0; i < raw.size();) {
        for (const size_t end = std::min(raw.size(), i + 5552); i < end; ++i) b += a += raw[i];
        a %= 65521;
        b %= 65521;
    }
    Put32(z, (b << 16) | a);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    return out;
}

}  // namespace host
