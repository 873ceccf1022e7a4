/*
 * Turns the text of a `--type` option into a TypeChoice and then finds the offered media type it
 * names. ParseTypeChoice works on the text alone; ResolveTypeChoice takes its result together with
 * a stream's offered list, and goes either by position or by comparing subtype, frame size and
 * rate. Both explain a failure through *error and leave it untouched on success.
 */
#include "host/cli/type_choice.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "host/text/mftext.h"
#include "host/camera/profile.h"

namespace host {

namespace {

// Checks for digits first, because strtoul would skip leading blanks and accept a sign, turning
// "-1" into a huge number. *value is written only on success.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoul reports overflow through errno but does not clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    if (errno != 0 || v > max) return false;
    *value = v;
    return true;
}

}  // namespace

bool ParseTypeChoice(const std::string& text, TypeChoice* choice, std::string* error) {
    // Filled locally and copied out at the end, so a failed parse leaves *choice as it was.
    TypeChoice c;
    c.text = text;
    const auto bad = [&](const std::string& why) {
        *error = "--type " + text + ": " + why + " (expected STREAM=INDEX or STREAM=SUBTYPE:WIDTHxHEIGHT[@FPS], FPS as 30, 29.97 or 30000/1001)";
        return false;
    };
    const auto eq = text.find('=');
    unsigned long number = 0;
    if (eq == std::string::npos || !ParseUnsigned(text.substr(0, eq), UINT32_MAX, &number))
        return bad("no output stream number before '='");
    c.output = DWORD(number);
    const std::string type = text.substr(eq + 1);
    // Digits alone mean a position: "1=2" is output 1, index 2, and the other fields keep their
    // defaults.
    if (ParseUnsigned(type, 100000, &number)) {
        c.index = int(number);
        *choice = c;
        return true;
    }
    const auto colon = type.find(':');
    if (colon == std::string::npos) return bad("no ':' after the subtype");
    if (!SubtypeFromName(type.substr(0, colon), &c.subtype)) return bad("unknown subtype " + type.substr(0, colon));
    std::string size = type.substr(colon + 1);
    const auto at = size.find('@');
    // The rate is cut off before the size is read, since "720@30" would not pass as a height.
    if (at != std::string::npos) {
        const std::string rate = size.substr(at + 1);
        const auto slash = rate.find('/');
        if (slash != std::string::npos) {
            unsigned long num = 0, den = 0;
            if (!ParseUnsigned(rate.substr(0, slash), UINT32_MAX, &num) ||
                !ParseUnsigned(rate.substr(slash + 1), UINT32_MAX, &den) || num == 0 || den == 0)
                return bad("the rate " + rate + " is no ratio of whole numbers above 0");
            c.rateNumerator = UINT32(num);
            c.rateDenominator = UINT32(den);
            // Set for a ratio too, because ResolveTypeChoice looks at fps to learn whether the
            // rate matters at all.
            c.fps = double(num) / double(den);
        } else {
            char* end = nullptr;
            errno = 0;
            const double fps = std::strtod(rate.c_str(), &end);
            // strtod stops at the first character it cannot use, so the end must be reached; it
            // also accepts "nan" and "inf", which the last two tests reject.
            if (rate.empty() || errno != 0 || *end != '\0' || !(fps > 0) || !std::isfinite(fps))
                return bad("the rate " + rate + " is no number");
            c.fps = fps;
        }
        size = size.substr(0, at);
    }
    const auto x = size.find('x');
    unsigned long w = 0, h = 0;
    if (x == std::string::npos || !ParseUnsigned(size.substr(0, x), UINT32_MAX, &w) ||
        !ParseUnsigned(size.substr(x + 1), UINT32_MAX, &h))
        return bad("no WIDTHxHEIGHT");
    c.width = UINT32(w);
    c.height = UINT32(h);
    *choice = c;
    return true;
}

int ResolveTypeChoice(const TypeChoice& choice, const std::vector<ComPtr<IMFMediaType>>& offered, std::string* error) {
    // An index past the end skips the search and falls through to the message that lists the
    // offers.
    if (choice.index && *choice.index < int(offered.size())) return *choice.index;
    if (!choice.index) {
        for (size_t i = 0; i < offered.size(); ++i) {
            IMFMediaType* t = offered[i].Get();
            GUID subtype = GUID_NULL;
            UINT64 size = 0, rate = 0;
            if (FAILED(t->GetGUID(MF_MT_SUBTYPE, &subtype)) || !IsEqualGUID(subtype, choice.subtype)) continue;
            // The attribute packs the width into the high 32 bits: 1280x720 is 0x00000500000002D0.
            if (FAILED(t->GetUINT64(MF_MT_FRAME_SIZE, &size)) || size != (UINT64(choice.width) << 32 | choice.height))
                continue;
            if (choice.fps) {
                if (FAILED(t->GetUINT64(MF_MT_FRAME_RATE, &rate))) continue;
                const UINT32 num = UINT32(rate >> 32), den = UINT32(rate);
                if (den == 0) continue;
                // A ratio is compared by cross products in 64 bits, which cannot overflow. A
                // decimal may be off by 0.01: 29.97 finds 30000/1001, while 30 does not, being
                // about 0.03 away.
                if (choice.rateDenominator) {
                    // 30/1 and 60/2 are the same rate.
                    if (UINT64(num) * choice.rateDenominator != UINT64(choice.rateNumerator) * den) continue;
                } else if (std::fabs(double(num) / den - *choice.fps) > 0.01) {
                    continue;  // 29.97 stands for 30000/1001
                }
            }
            return int(i);
        }
    }
    std::string list;
    for (size_t i = 0; i < offered.size(); ++i)
        list += "\n  [" + std::to_string(i) + "] " + MediaTypeSummary(offered[i].Get());
    *error = "output stream " + std::to_string(choice.output) + " offers no type " + choice.text.substr(choice.text.find('=') + 1) +
             "; it offers:" + (list.empty() ? std::string(" nothing") : list);
    return -1;
}

}  // namespace host
