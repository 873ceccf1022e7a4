// YUV4MPEG2 (Y4M) streams of the camera's uncompressed frames, which ffplay, mpv and GStreamer
// play. Y4M carries planar YCbCr only, so each layout is saved as the planar form of its own
// sampling: 4:2:0 (NV12, I420, YV12) as C420mpeg2 (chroma sited between the two lumas of a row
// and centred vertically, as these formats put it), 4:2:2 (YUY2, UYVY) as C422, and RGB as C444
// after conversion to BT.601 studio-range YCbCr; every stream is tagged XCOLORRANGE=LIMITED.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/camera/raw_picture.h"

namespace host {

// "420mpeg2", "422" or "444": the Y4M colourspace the picture's layout is saved as.
const char* Y4mColourspace(const RawPicture& picture);

// The stream header line; a rate of 0 is written as 30:1.
std::string Y4mHeader(const RawPicture& picture, uint32_t fpsNumerator, uint32_t fpsDenominator);

// Bytes of one frame record: "FRAME\n" and the planes.
size_t Y4mFrameBytes(const RawPicture& picture);
// Appends "FRAME\n" and the frame's planes, a row at a time. `bytes` holds picture.FrameBytes().
void AppendY4mFrame(const RawPicture& picture, const uint8_t* bytes, std::vector<uint8_t>* out);

// The frame as 8-bit RGB rows, top row first (for snapshots).
std::vector<uint8_t> FrameToRgb(const RawPicture& picture, const uint8_t* bytes);

}  // namespace host
