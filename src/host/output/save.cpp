#include "host/output/save.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "host/output/png.h"
#include "host/camera/raw_picture.h"
#include "host/output/y4m.h"

namespace host {

namespace {

// The part of a media type that decides a saved frame's form.
struct FrameFormat {
    std::string subtype;
    uint32_t width = 0, height = 0, fpsNumerator = 0, fpsDenominator = 0;
    int64_t stride = 0;

    std::string Key() const { return subtype + "-" + std::to_string(width) + "x" + std::to_string(height); }
};

FrameFormat FormatOf(IMFMediaType* type) {
    FrameFormat f;
    GUID subtype = GUID_NULL;
    if (!type || FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) return f;
    f.subtype = SubtypeName(subtype);
    MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &f.width, &f.height);
    MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &f.fpsNumerator, &f.fpsDenominator);
    UINT32 stride = 0;
    if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride))) f.stride = INT32(stride);
    return f;
}

// The sample's buffers, one after the other.
bool Payload(IMFSample* sample, std::vector<uint8_t>* out) {
    out->clear();
    DWORD count = 0;
    if (FAILED(sample->GetBufferCount(&count))) return false;
    for (DWORD i = 0; i < count; ++i) {
        ComPtr<IMFMediaBuffer> buffer;
        BYTE* bytes = nullptr;
        DWORD length = 0;
        if (FAILED(sample->GetBufferByIndex(i, buffer.GetAddressOf())) || FAILED(buffer->Lock(&bytes, nullptr, &length)))
            return false;
        out->insert(out->end(), bytes, bytes + length);
        buffer->Unlock();
    }
    return true;
}

std::string Number(uint64_t n) {
    char text[24];
    std::snprintf(text, sizeof text, "%06llu", (unsigned long long)n);
    return text;
}

}  // namespace

struct FrameSaver::Output {
    std::map<std::string, std::unique_ptr<std::ofstream>> streams;  // Y4M, by FrameFormat::Key
    uint64_t jpegs = 0;
    bool first = false;
    // The last frame seen, for its snapshot.
    std::vector<uint8_t> last;
    std::optional<RawPicture> lastPicture;  // empty: `last` is a JPEG
    bool haveLast = false;
};

bool FrameSaver::PrepareDirectory(const std::string& directory, std::string* error) {
    std::error_code ec;
    const std::filesystem::path dir(directory);
    std::filesystem::create_directory(dir, ec);
    if (!std::filesystem::is_directory(dir, ec)) {
        *error = "--save: " + directory + " is not a directory and cannot be made one";
        return false;
    }
    const std::filesystem::path probe = dir / ".dmft-host-probe";
    {
        std::ofstream file(probe, std::ios::binary | std::ios::trunc);
        if (!(file << 'x') || (file.close(), !file)) {
            *error = "--save: cannot write into " + directory;
            return false;
        }
    }
    std::filesystem::remove(probe, ec);
    return true;
}

FrameSaver::FrameSaver(std::string directory, bool snapshots)
    : directory_(std::move(directory)), snapshots_(snapshots) {}

FrameSaver::~FrameSaver() = default;

void FrameSaver::Fail(const std::string& message) {
    if (error_.empty()) error_ = message;
}

bool FrameSaver::Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = (std::filesystem::path(directory_) / name).string();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    file.close();
    if (!file) {
        Fail("cannot write " + path);
        return false;
    }
    files_.push_back(path);
    return true;
}

void FrameSaver::OnOutputSample(DWORD output, IMFSample* sample, IMFMediaType* type) {
    MutexLock lock(mutex_);
    if (!error_.empty()) return;
    try {
        const FrameFormat format = FormatOf(type);
        auto& slot = outputs_[output];
        if (!slot) slot = std::make_unique<Output>();
        Output& out = *slot;
        if (!Payload(sample, &payload_)) {
            ++skipped_;
            return;
        }
        const std::string prefix = "output" + std::to_string(output) + "-";
        if (format.subtype == "MJPG") {
            if (!Write(prefix + format.Key() + "-" + Number(++out.jpegs) + ".jpg", payload_)) return;
            if (snapshots_ && !out.first) out.first = Write(prefix + "first.jpg", payload_);
            out.last = payload_;
            out.lastPicture.reset();
            out.haveLast = true;
            ++saved_;
            return;
        }
        const auto picture = RawPicture::For(format.subtype, format.width, format.height, format.stride);
        if (!picture || payload_.size() < picture->FrameBytes()) {
            ++skipped_;
            return;
        }
        auto& stream = out.streams[format.Key()];
        if (!stream) {
            const std::string path = (std::filesystem::path(directory_) / (prefix + format.Key() + ".y4m")).string();
            stream = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
            *stream << Y4mHeader(*picture, format.fpsNumerator, format.fpsDenominator);
            files_.push_back(path);
        }
        encoded_.clear();
        AppendY4mFrame(*picture, payload_.data(), &encoded_);
        stream->write(reinterpret_cast<const char*>(encoded_.data()), std::streamsize(encoded_.size()));
        if (!*stream) return Fail("cannot write " + files_.back());
        if (snapshots_) {
            if (!out.first)
                out.first = Write(prefix + "first.png",
                                  EncodePng(FrameToRgb(*picture, payload_.data()).data(), picture->Width(), picture->Height()));
            out.last.assign(payload_.begin(), payload_.begin() + std::ptrdiff_t(picture->FrameBytes()));
            out.lastPicture = picture;
            out.haveLast = true;
        }
        ++saved_;
    } catch (const std::exception& e) {
        Fail(std::string("saving a frame of output ") + std::to_string(output) + ": " + e.what());
    }
}

bool FrameSaver::Finish(std::string* error) {
    MutexLock lock(mutex_);
    try {
        for (auto& [id, out] : outputs_) {
            for (auto& [key, stream] : out->streams) {
                stream->close();
                if (!*stream) Fail("cannot write the Y4M stream " + key + " of output " + std::to_string(id));
            }
            out->streams.clear();
            if (!snapshots_ || !out->haveLast || !error_.empty()) continue;
            const std::string prefix = "output" + std::to_string(id) + "-";
            if (!out->lastPicture)
                Write(prefix + "last.jpg", out->last);
            else
                Write(prefix + "last.png", EncodePng(FrameToRgb(*out->lastPicture, out->last.data()).data(),
                                                     out->lastPicture->Width(), out->lastPicture->Height()));
        }
    } catch (const std::exception& e) {
        Fail(std::string("finishing the saved files: ") + e.what());
    }
    if (!error_.empty()) *error = "--save: " + error_;
    return error_.empty();
}

std::vector<std::string> FrameSaver::Files() const {
    MutexLock lock(mutex_);
    return files_;
}

uint64_t FrameSaver::FramesSaved() const {
    MutexLock lock(mutex_);
    return saved_;
}

uint64_t FrameSaver::FramesSkipped() const {
    MutexLock lock(mutex_);
    return skipped_;
}

}  // namespace host
