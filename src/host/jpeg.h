// A baseline JPEG encoder for the virtual camera's MJPG frames: 4:2:0 YCbCr, the example tables
// of the JPEG standard, and a restart marker after every row of MCUs. The restarts make each row
// an entropy-coded segment of its own, so a frame in which only the top rows change is its header,
// those rows encoded anew and the rest copied from an earlier encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

// One 4:2:0 planar picture; chroma planes are (width + 1) / 2 by (height + 1) / 2.
struct PlanarImage {
    uint32_t width = 0, height = 0;
    const uint8_t* y = nullptr;
    const uint8_t* cb = nullptr;
    const uint8_t* cr = nullptr;
    size_t yStride = 0, cStride = 0;
};

class BitWriter;

class JpegEncoder {
public:
    // quality 1-100 scales the standard's tables as libjpeg does.
    JpegEncoder(uint32_t width, uint32_t height, int quality);

    // SOI to SOS: everything before the first row's data.
    const std::vector<uint8_t>& Header() const { return header_; }
    // Rows of MCUs (16 picture rows each).
    uint32_t Rows() const { return rows_; }
    // Appends the entropy-coded row of the picture. Rows of the same pixels encode the same.
    void EncodeRow(const PlanarImage& image, uint32_t row, std::vector<uint8_t>* out) const;
    // Appends what follows the row: its restart marker, or after the last row the end of image.
    void EndRow(uint32_t row, std::vector<uint8_t>* out) const;

private:
    struct Huffman {
        uint16_t code[256];
        uint8_t length[256];
    };

    void Block(const uint8_t* plane, size_t stride, uint32_t planeWidth, uint32_t planeHeight, uint32_t x0,
               uint32_t y0, const uint16_t* quant, const Huffman& dc, const Huffman& ac, int* predictor,
               BitWriter& bits) const;

    uint32_t width_, height_, rows_, mcusPerRow_;
    uint16_t quantLuma_[64], quantChroma_[64];  // natural order
    Huffman dcLuma_, acLuma_, dcChroma_, acChroma_;
    std::vector<uint8_t> header_;
};

}  // namespace host
