// The JPEG decoder of the native test build: libjpeg, a decoder of its own to check ours with.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "jpeg_reader.h"

namespace hosttest {

namespace {

struct ErrorManager {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

}  // namespace

bool CanDecodeJpeg() { return true; }

bool DecodeJpegLuma(const uint8_t* data, size_t size, std::vector<uint8_t>* luma) {
    jpeg_decompress_struct c{};
    ErrorManager e{};
    c.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = [](j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); };
    e.mgr.output_message = [](j_common_ptr) {};
    std::vector<uint8_t> row;
    luma->clear();
    // libjpeg reports a fatal error by the jump; nothing with a destructor begins after this point.
    if (setjmp(e.jump)) {
        jpeg_destroy_decompress(&c);
        return false;
    }
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, const_cast<unsigned char*>(data), (unsigned long)size);
    jpeg_read_header(&c, TRUE);
    c.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&c);
    const size_t w = c.output_width, comps = size_t(c.output_components);
    row.resize(w * comps);
    luma->reserve(w * c.output_height);
    while (c.output_scanline < c.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&c, &r, 1);
        for (size_t x = 0; x < w; ++x) luma->push_back(row[x * comps]);
    }
    jpeg_finish_decompress(&c);
    const bool clean = e.mgr.num_warnings == 0;
    jpeg_destroy_decompress(&c);
    return clean;
}

}  // namespace hosttest
