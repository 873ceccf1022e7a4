// A baseline JPEG encoder for the virtual camera's MJPG frames: 4:2:0 YCbCr, the example tables
// of the JPEG standard, and a restart marker after every MCU (16x16 pixels). The restarts make
// each MCU an entropy-coded segment of its own, so a frame that differs from the one before in a
// few places is the earlier frame's segments with just those MCUs encoded anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace host {

// A 4:2:0 planar picture, or a band of its rows: the planes begin at picture row firstRow (a
// multiple of 16) and hold the rows the MCUs read. Chroma rows are (width + 1) / 2 long.
struct PlanarImage {
    uint32_t width = 0, height = 0;
    uint32_t firstRow = 0;
    const uint8_t* y = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    size_t yStride = 0, cStride = 0;
};

class BitWriter;

// Not thread-safe: it keeps the encodings of one-colour MCUs it has made.
class JpegEncoder {
public:
    // quality 1-100 scales the standard's tables as libjpeg does.
    JpegEncoder(uint32_t width, uint32_t height, int quality);

    // SOI to SOS: everything before the first MCU's data.
    const std::vector<uint8_t>& Header() const { return header_; }
    // MCUs across and down.
    uint32_t Columns() const { return columns_; }
    uint32_t Rows() const { return rows_; }
    // Appends the entropy-coded MCU of the picture; the same pixels encode the same.
    void EncodeMcu(const PlanarImage& image, uint32_t column, uint32_t row, std::vector<uint8_t>* out);
    // Appends what follows the MCU: its restart marker, or after the last one the end of image.
    void EndMcu(uint32_t column, uint32_t row, std::vector<uint8_t>* out) const;

private:
    struct Huffman {
        uint16_t code[256];
        uint8_t length[256];
    };

    void Block(const uint8_t* plane, size_t stride, uint32_t planeWidth, uint32_t planeHeight, uint32_t x0,
               uint32_t y0, const uint16_t* quant, const Huffman& dc, const Huffman& ac, int* predictor,
               BitWriter& bits) const;

    // The MCU's colour when all of it is one (luma, Cb, Cr in one number), else empty.
    std::optional<uint32_t> FlatColour(const PlanarImage& image, uint32_t column, uint32_t row) const;

    uint32_t width_, height_, rows_, columns_;
    std::unordered_map<uint32_t, std::vector<uint8_t>> flat_;  // encoded one-colour MCUs by colour
    uint16_t quantLuma_[64], quantChroma_[64];  // natural order
    Huffman dcLuma_, acLuma_, dcChroma_, acChroma_;
    std::vector<uint8_t> header_;
};

}  // namespace host
