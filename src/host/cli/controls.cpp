/*
 * Sends a control request through the transform and sets the answer beside what the camera itself
 * logged and now holds. SendControl fills one ControlExchange, either with a failure text when
 * nothing could be sent, or with the result, the new log entries and the camera's value;
 * RefusedByCamera and PrintExchange then only read it. DeviceControlValue goes around the
 * transform, which is what makes its answer a useful comparison, and PrintControls uses it for the
 * table. ParseControlAssignment splits the text of a set before any of this.
 */
#include "host/cli/controls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iomanip>
#include <ostream>

#include "host/text/ks_names.h"
#include "host/text/mftext.h"

namespace host {

namespace {

std::string SetText(REFGUID set) {
    const char* name = PropertySetName(set);
    return name ? name : GuidText(set);
}

std::string FlagsText(ULONG flags) {
    if (flags == KSPROPERTY_TYPE_GET) return "get";
    if (flags == KSPROPERTY_TYPE_SET) return "set";
    return "flags " + std::to_string(flags);
}

// A set or control without a known name still shows, as its GUID or its number alone.
std::string RequestText(const KsRequest& r) {
    std::string where = r.stream ? "stream " + std::to_string(*r.stream) : std::string("filter");
    const char* kind = r.kind == KsRequest::Kind::Property ? "property" : r.kind == KsRequest::Kind::Method ? "method" : "event";
    std::string name;
    if (const char* standard = StandardControlName(r.set, r.id)) name = std::string(" (") + standard + ")";
    return where + ": " + kind + " " + SetText(r.set) + " id " + std::to_string(r.id) + name + ", " + FlagsText(r.flags) +
           ", answered " + HrText(r.result);
}

}  // namespace

std::optional<LONG> DeviceControlValue(VirtualCamera* camera, const ControlSpec& control) {
    if (!camera) return std::nullopt;
    KSPROPERTY property{};
    property.Set = control.set;
    property.Id = control.id;
    property.Flags = KSPROPERTY_TYPE_GET;
    LONG value = 0;
    ULONG returned = 0;
    // A call that succeeds but returns another size than a LONG counts as unreadable, since value
    // may then be filled only in part.
    if (FAILED(camera->KsProperty(&property, sizeof property, &value, sizeof value, &returned)) ||
        returned != sizeof value)
        return std::nullopt;
    return value;
}

ControlExchange SendControl(Pipeline& pipeline, const ControlSpec& control, std::optional<LONG> setValue,
                            std::optional<DWORD> output) {
    ControlExchange x;
    // The exchange only points at the control, so the caller's ControlSpec has to outlive it.
    x.control = &control;
    x.output = output;
    x.set = setValue.has_value();
    VirtualCamera* camera = pipeline.Camera();
    IMFDeviceTransform* transform = pipeline.Transform();
    if (!camera || !transform) {
        x.failure = "the transform is not running";
        return x;
    }
    ComPtr<IKsControl> control_;
    if (output) {
        // Tested before the transform is asked, so that a missing stream is told apart by
        // noSuchStream from a stream that exists but offers no IKsControl.
        if (!pipeline.FindOutput(*output)) {
            x.failure = "the transform has no output stream " + std::to_string(*output);
            x.noSuchStream = true;
            return x;
        }
        ComPtr<IMFAttributes> attributes;
        HRESULT hr = transform->GetOutputStreamAttributes(*output, attributes.ReleaseAndGetAddressOf());
        if (SUCCEEDED(hr)) hr = attributes->QueryInterface(IID_IKsControl, control_.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr)) {
            x.failure = "output stream " + std::to_string(*output) + " answers no IKsControl (" + HrText(hr) + ")";
            return x;
        }
    } else {
        HRESULT hr = transform->QueryInterface(IID_IKsControl, control_.ReleaseAndGetVoidAddressOf());
        if (FAILED(hr)) {
            x.failure = "the transform answers no IKsControl (" + HrText(hr) + ")";
            return x;
        }
    }
    KSPROPERTY property{};
    property.Set = control.set;
    property.Id = control.id;
    property.Flags = x.set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET;
    // One buffer serves both directions: a set sends from it, and a get starts it at 0 and
    // receives into it.
    x.value = x.set ? *setValue : 0;
    // The log's length marks where the new entries begin: 3 before and 5 after leaves the last
    // two. The min below keeps the start inside the log if it has become shorter.
    const size_t before = camera->KsRequests().size();
    x.hr = control_->KsProperty(&property, sizeof property, &x.value, sizeof x.value, &x.bytesReturned);
    const auto all = camera->KsRequests();
    x.received.assign(all.begin() + std::ptrdiff_t(std::min(before, all.size())), all.end());
    // Asked last, after the log was copied, so this direct question cannot show up in received.
    x.deviceValue = DeviceControlValue(camera, control);
    return x;
}

// failure must be empty because hr starts as E_FAIL even when nothing was sent. The camera counts
// as refusing only if it logged the very HRESULT the transform returned; with any other code the
// failure is taken as the transform's own.
bool ControlExchange::RefusedByCamera() const {
    return failure.empty() && FAILED(hr) &&
           std::any_of(received.begin(), received.end(), [&](const KsRequest& r) { return r.result == hr; });
}

void PrintControls(std::ostream& out, const CameraProfile& profile, VirtualCamera* camera) {
    if (profile.controls.empty()) {
        out << "controls: none declared\n";
        return;
    }
    out << "controls: " << profile.controls.size() << "\n";
    int width = 20;
    // The column grows with the longest name plus two spaces: 25 characters give 27, while 18 or
    // fewer keep 20.
    for (const auto& c : profile.controls) width = std::max(width, int(c.name.size()) + 2);
    out << "  " << std::left << std::setw(width) << "name" << std::setw(15) << "set" << std::setw(5) << "id"
        << std::setw(18) << "range" << std::setw(9) << "default"
        << "current\n";
    for (const auto& c : profile.controls) {
        std::string current = "-";
        if (camera) {
            auto v = DeviceControlValue(camera, c);
            current = v ? std::to_string(*v) : "(unreadable)";
        }
        out << "  " << std::left << std::setw(width) << c.name << std::setw(15) << SetText(c.set) << std::setw(5) << c.id
            << std::setw(18) << (std::to_string(c.min) + ".." + std::to_string(c.max)) << std::setw(9) << c.Default()
            << current << "\n";
    }
    // Unlike setw, left alignment stays on the stream, so it is put back for whoever prints next.
    out << std::right;
}

void PrintExchange(std::ostream& out, const ControlExchange& x) {
    const std::string path = x.output ? "output stream " + std::to_string(*x.output) : std::string("the transform");
    const std::string name = x.control ? x.control->name : "?";
    if (!x.failure.empty()) {
        out << name << ": " << x.failure << "\n";
        return;
    }
    if (x.set)
        out << "set " << name << " = " << x.value << " through " << path << ": " << HrText(x.hr) << "\n";
    else if (SUCCEEDED(x.hr))
        out << "get " << name << " through " << path << ": " << x.value << " (" << x.bytesReturned << " bytes, "
            << HrText(x.hr) << ")\n";
    else
        out << "get " << name << " through " << path << ": " << HrText(x.hr) << "\n";
    if (x.received.empty()) out << "  the camera received no request\n";
    for (const auto& r : x.received) out << "  the camera received: " << RequestText(r) << "\n";
    if (x.deviceValue) out << "  the camera's value now: " << *x.deviceValue << "\n";
}

bool ParseControlAssignment(const std::string& text, std::string* name, LONG* value, std::string* error) {
    const auto eq = text.find('=');
    // "gain", "=5" and "gain=" all end here. The first '=' splits, so "a=b=3" passes this test and
    // fails below on the number "b=3".
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
        *error = "\"" + text + "\" is not NAME=VALUE";
        return false;
    }
    *name = text.substr(0, eq);
    const std::string number = text.substr(eq + 1);
    // strtoll reports overflow through errno but does not clear it, so an old error would make a
    // good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(number.c_str(), &end, 10);
    // The number is read wide and then narrowed, so 2147483648 is caught by the range and "20x" by
    // the character left over. *name is already assigned at this point; use the outputs only when
    // the result is true.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        *error = "\"" + number + "\" is not a 32-bit integer";
        return false;
    }
    *value = LONG(v);
    return true;
}

}  // namespace host
