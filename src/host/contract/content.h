// What a sample carries, taken in a form cheap to keep and compare: the payload's length and a
// checksum per block of it, the sample time and duration, and a checksum of each attribute. The
// driver takes one when the camera delivers a sample and one when the transform hands it out;
// the contract checker compares them.
//
// A block has two checksums, both modulo 2^32: the plain sum of its 32-bit words, and the sum of
// its signed 16-bit elements each weighed with a factor of its own (what the vector units'
// multiply-and-add of 16-bit pairs computes in one step). Any change to one word shows in both,
// and from the two differences alone the word and its first differing byte follow, so the place
// of a change is found without a copy of the payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace host {

struct SampleContent {
    static constexpr size_t kBlockBytes = 4096;

    struct Attribute {
        GUID key;
        uint64_t checksum;  // of the value's type and bytes
    };

    struct Block {
        uint32_t weighted;
        uint32_t sum;
        bool operator==(const Block&) const = default;
    };

    uint64_t length = 0;        // the buffers' current lengths, added
    std::vector<Block> blocks;  // one per kBlockBytes of payload, the last one short
    std::optional<LONGLONG> time;
    std::optional<LONGLONG> duration;
    std::vector<Attribute> attributes;
};

// Takes what the sample carries; false when a buffer or attribute could not be read.
bool TakeContent(IMFSample* sample, SampleContent* content);

// The checksums of one block of at most kBlockBytes, in the widest vector code the CPU runs
// (contract/block_checksum.h).
SampleContent::Block BlockChecksum(const BYTE* bytes, size_t length);
// The checksums of every block of `length` bytes, one per kBlockBytes (the last one short), into
// `out`, which has room for them.
void BlockChecksums(const BYTE* bytes, size_t length, SampleContent::Block* out);

// How what came out differs from what went in, in words; empty when it does not. Attributes
// the transform added are allowed; those it dropped or changed are not. Time and duration are
// compared where the camera set them (a time that is gone is left to the time-stamp rule).
std::optional<std::string> ContentDifference(const SampleContent& in, const SampleContent& out);

}  // namespace host
