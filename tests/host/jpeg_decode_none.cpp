// Builds without a JPEG decoder (the Windows build): the structure is checked, the picture not.
#include "jpeg_reader.h"

namespace hosttest {

bool CanDecodeJpeg() { return false; }
bool DecodeJpegLuma(const uint8_t*, size_t, std::vector<uint8_t>*) { return false; }

}  // namespace hosttest
