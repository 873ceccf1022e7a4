/*
 * Walks a JPEG's segments by their lengths, noting the frame's size and which tables have
 * appeared, then scans the entropy-coded bytes up to the end marker. Every failure leaves through
 * one lambda that stores a message with a byte offset; only a file ending exactly at its EOI
 * returns without an error.
 */
#include "jpeg_reader.h"

namespace hosttest {

JpegInfo ReadJpeg(const uint8_t* d, size_t n) {
    JpegInfo info;
    auto fail = [&](const std::string& what, size_t at) {
        info.error = what + " at byte " + std::to_string(at);
        return info;
    };
    if (n < 4 || d[0] != 0xff || d[1] != 0xd8) return fail("no SOI", 0);
    size_t i = 2;
    bool frame = false, huffman = false, quant = false;
    while (i + 4 <= n) {
        if (d[i] != 0xff) return fail("no marker", i);
        const uint8_t m = d[i + 1];
        // Big-endian, counting its own two bytes but not the marker, so 2 is the least: 0x00 0x11
        // means 17, and the next marker is 19 bytes on.
        const size_t length = size_t(d[i + 2]) << 8 | d[i + 3];
        if (length < 2 || i + 2 + length > n) return fail("segment past the end", i);
        const uint8_t* s = d + i + 4;
        if (m == 0xc0) {
            if (length < 8 || s[0] != 8) return fail("SOF0 not 8-bit", i);
            info.height = uint32_t(s[1]) << 8 | s[2];
            info.width = uint32_t(s[3]) << 8 | s[4];
            info.components = s[5];
            // Three bytes per component follow eight fixed ones, so three components need a length
            // of 17.
            if (length != 8 + 3u * info.components) return fail("SOF0 length", i);
            frame = true;
        } else if (m >= 0xc1 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            return fail("not a baseline frame", i);
        }
        huffman = huffman || m == 0xc4;
        quant = quant || m == 0xdb;
        i += 2 + length;
        if (m != 0xda) continue;
        if (!frame || !huffman || !quant) return fail("scan before its tables", i);
        // The entropy-coded data: 0xFF only as a stuffed 0xFF00, a restart in order, or the end.
        unsigned next = 0;
        while (i + 1 < n) {
            if (d[i] != 0xff) {
                ++i;
                continue;
            }
            const uint8_t b = d[i + 1];
            if (b == 0x00) {
                i += 2;
            } else if (b >= 0xd0 && b <= 0xd7) {
                // Restarts cycle through 0xD0 to 0xD7, so after eight of them 0xD0 is expected
                // again.
                if (b != 0xd0 + next) return fail("restart out of order", i);
                next = (next + 1) % 8;
                ++info.restarts;
                i += 2;
            } else if (b == 0xd9) {
                if (i + 2 != n) return fail("bytes after EOI", i);
                return info;
            } else {
                return fail("marker inside the scan", i);
            }
        }
        return fail("no EOI", i);
    }
    return fail("no scan", i);
}

}  // namespace hosttest
