// The virtual camera's test pattern: colour bars and a grey ramp that stay, and at the top what
// changes per frame: a band of black and white blocks that encodes the stream and the frame
// number (for tests), the same as digits (for people), and a box that moves one step per frame.
// Everything that changes is grey on grey and lies on the pattern's grid, so a frame differs
// from an earlier one only in luma and only in a few places: the painter rewrites just those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/camera/profile.h"

namespace host {

// What a frame's block band says: the camera stream and the frame number (its low 32 bits).
struct BandValue {
    uint32_t stream = 0;  // the stream's low 16 bits
    uint32_t frame = 0;
    bool operator==(const BandValue&) const = default;
};

// The pattern's grid unit in pixels for a picture size: band cells, font pixels and margins are
// multiples of it, and from 480 lines up it is a multiple of 8 (whole JPEG blocks).
uint32_t PatternUnit(uint32_t width, uint32_t height);

// Reads the band from a frame's luma (top row first); empty when the picture holds no band that
// passes its check.
std::optional<BandValue> DecodeBand(const uint8_t* luma, uint32_t width, uint32_t height, size_t stride);

// Paints one stream's frames of one media type. Not thread-safe: the stream's delivery thread.
class PatternPainter {
public:
    PatternPainter(const TypeSpec& type, uint32_t stream);
    ~PatternPainter();
    PatternPainter(const PatternPainter&) = delete;
    PatternPainter& operator=(const PatternPainter&) = delete;

    // False for formats without a picture the painter knows (metadata, H264, odd 4:2:0 sizes).
    bool Paints() const;
    // Writes `frame` into the buffer and returns the frame's length; 0 when the format is not
    // painted or the frame does not fit in `capacity`. `shown` is the frame this painter last
    // wrote into the same buffer (it then holds the still part), empty for any other buffer.
    size_t Paint(uint8_t* bytes, size_t capacity, uint64_t frame, std::optional<uint64_t> shown);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host
