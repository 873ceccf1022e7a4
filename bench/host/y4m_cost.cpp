// The Y4M cost per frame of `run --save`'s writer, for bench/host-scale to set beside ffmpeg
// writing the same Y4M: reads raw frames of one layout from a file and writes them as a Y4M
// stream the way the saver does (the frame record built a row at a time, one write per frame
// through the output file, renamed when whole).
//
//   dmft_y4m_cost SUBTYPE WIDTH HEIGHT RAW OUT   prints the frames written and the seconds taken
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/camera/raw_picture.h"
#include "host/output/output_file.h"
#include "host/output/y4m.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: dmft_y4m_cost SUBTYPE WIDTH HEIGHT RAW OUT\n");
        return 2;
    }
    const auto picture = host::RawPicture::For(argv[1], uint32_t(std::stoul(argv[2])), uint32_t(std::stoul(argv[3])), 0);
    if (!picture) {
        std::fprintf(stderr, "dmft_y4m_cost: no such layout\n");
        return 2;
    }
    std::FILE* raw = std::fopen(argv[4], "rb");
    if (!raw) {
        std::perror(argv[4]);
        return 3;
    }
    const auto t0 = std::chrono::steady_clock::now();
    host::OutputFile out(argv[5]);
    std::string error;
    const std::string header = host::Y4mHeader(*picture, 30, 1);
    if (!out.Open(&error) || !out.Write(header.data(), header.size(), &error)) {
        std::fprintf(stderr, "dmft_y4m_cost: %s\n", error.c_str());
        return 3;
    }
    std::vector<uint8_t> frame(picture->FrameBytes()), encoded;
    uint64_t frames = 0;
    while (std::fread(frame.data(), 1, frame.size(), raw) == frame.size()) {
        encoded.clear();
        host::AppendY4mFrame(*picture, frame.data(), &encoded);
        if (!out.Write(encoded.data(), encoded.size(), &error)) break;
        ++frames;
    }
    std::fclose(raw);
    if (!error.empty() || !out.Commit(&error)) {
        std::fprintf(stderr, "dmft_y4m_cost: %s\n", error.c_str());
        return 3;
    }
    std::printf("%llu %.6f\n", (unsigned long long)frames,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
}
