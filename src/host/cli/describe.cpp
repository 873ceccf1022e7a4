/*
 * Prints what a started transform offers, by asking its interfaces rather than the pipeline's own
 * records wherever it can. PrintInspection goes from the transform's attributes to the input
 * streams and then the output streams, and hands each store to PrintAttributes and each stream's
 * type list to PrintTypes. A question that fails costs its own part of the listing, except the
 * stream count and ids: without them the listing ends.
 */
#include "host/cli/describe.h"

#include <ostream>
#include <string>
#include <vector>

#include "host/text/mftext.h"

namespace host {

namespace {

std::string ItemText(const PROPVARIANT& v) {
    switch (v.vt) {
    case VT_UI4:
    case VT_UI8:
    case VT_R8:
    case VT_LPWSTR:
        // The MF_ATTRIBUTE_TYPE values are the matching VT_ codes, so the variant's own tag can be
        // cast and passed on.
        return AttributeValueText(MF_ATTRIBUTE_TYPE(v.vt), v);
    case VT_CLSID: {
        std::string s = AttributeValueText(MF_ATTRIBUTE_GUID, v);
        // The name in parentheses is added only when there is a GUID and it has a known name.
        if (v.puuid)
            if (const char* name = GuidName(*v.puuid)) s += std::string(" (") + name + ")";
        return s;
    }
    case VT_UNKNOWN: return "(object)";
    case VT_VECTOR | VT_UI1: return "(blob of " + std::to_string(v.caub.cElems) + " bytes)";
    default: return "(type " + std::to_string(v.vt) + ")";
    }
}

void PrintTypes(std::ostream& out, IMFDeviceTransform* t, DWORD id, bool input) {
    std::vector<ComPtr<IMFMediaType>> types;
    for (DWORD i = 0;; ++i) {
        ComPtr<IMFMediaType> type;
        HRESULT hr = input ? t->GetInputAvailableType(id, i, type.ReleaseAndGetAddressOf())
                           : t->GetOutputAvailableType(id, i, type.ReleaseAndGetAddressOf());
        if (FAILED(hr)) {
            // MF_E_NO_MORE_TYPES is the normal end of the enumeration. Any other failure ends it
            // too, but is printed with the index it happened at.
            if (hr != MF_E_NO_MORE_TYPES) out << "    (type " << i << ": " << HrText(hr) << ")\n";
            break;
        }
        // Collected first, because the count is printed above the list.
        types.push_back(type);
    }
    out << "    types: " << types.size() << "\n";
    for (size_t i = 0; i < types.size(); ++i) {
        out << "      [" << i << "] " << MediaTypeSummary(types[i].Get()) << "\n";
        out << "          " << MediaTypeText(types[i].Get()) << "\n";
    }
}

}  // namespace

void PrintAttributes(std::ostream& out, IMFAttributes* attributes, const char* indent) {
    UINT32 count = 0;
    if (!attributes || FAILED(attributes->GetCount(&count))) {
        out << indent << "(unreadable)\n";
        return;
    }
    if (count == 0) out << indent << "(none)\n";
    for (UINT32 i = 0; i < count; ++i) {
        GUID key = GUID_NULL;
        PROPVARIANT v;
        // GetItemByIndex hands over a copy that may own a string, a blob or a reference, so v
        // starts out empty in each pass and is cleared after printing.
        PropVariantInit(&v);
        if (FAILED(attributes->GetItemByIndex(i, &key, &v))) continue;
        const char* name = GuidName(key);
        // The temporary string from GuidText lives until the end of the statement, which keeps its
        // c_str() valid while it is printed.
        out << indent << (name ? name : GuidText(key).c_str()) << " = " << ItemText(v) << "\n";
        PropVariantClear(&v);
    }
}

// Call this only after Start succeeded, since the transform and the camera are used without a test
// for null.
void PrintInspection(std::ostream& out, Pipeline& pipeline) {
    IMFDeviceTransform* t = pipeline.Transform();
    ComPtr<IMFTransform> mft;
    if (SUCCEEDED(t->QueryInterface(IID_IMFTransform, mft.ReleaseAndGetVoidAddressOf()))) {
        ComPtr<IMFAttributes> attributes;
        if (SUCCEEDED(mft->GetAttributes(attributes.ReleaseAndGetAddressOf()))) {
            out << "transform attributes:\n";
            PrintAttributes(out, attributes.Get(), "    ");
        }
    }
    DWORD inputs = 0, outputs = 0;
    if (FAILED(t->GetStreamCount(&inputs, &outputs))) return;
    std::vector<DWORD> inputIds(inputs), outputIds(outputs);
    // With no streams at all there are no ids to ask for, and the empty vectors may have null data
    // pointers.
    if ((inputs || outputs) && FAILED(t->GetStreamIDs(inputs, inputIds.data(), outputs, outputIds.data()))) return;

    out << "\ninput streams: " << inputs << "\n";
    for (DWORD id : inputIds) {
        out << "  input " << id << "\n";
        DeviceStreamState state;
        if (SUCCEEDED(t->GetInputStreamState(id, &state))) out << "    state: " << StreamStateName(state) << "\n";
        ComPtr<IMFAttributes> attributes;
        out << "    attributes:\n";
        if (SUCCEEDED(t->GetInputStreamAttributes(id, attributes.ReleaseAndGetAddressOf())))
            PrintAttributes(out, attributes.Get(), "      ");
        // What the source offers, so the types the transform leaves out show.
        if (const StreamSpec* desc = pipeline.Camera()->Profile().FindStream(id)) {
            size_t yuy2 = 0;
            // Counts the YUY2 types on the source's side, to be compared with the list the
            // transform gives just below.
            for (const auto& type : desc->types) yuy2 += IsEqualGUID(type.subtype, MFVideoFormat_YUY2) ? 1 : 0;
            out << "    source types: " << desc->types.size() << " (" << yuy2 << " of them YUY2)\n";
        }
        PrintTypes(out, t, id, true);
    }
    out << "\noutput streams: " << outputs << "\n";
    for (DWORD id : outputIds) {
        // The transform reports the output id, but which input feeds it is known only to the
        // pipeline, so that part is left out when the pipeline has no such output.
        const Pipeline::Output* o = pipeline.FindOutput(id);
        out << "  output " << id;
        if (o) out << " (from input " << o->input << ")";
        out << "\n";
        DeviceStreamState state;
        if (SUCCEEDED(t->GetOutputStreamState(id, &state))) out << "    state: " << StreamStateName(state) << "\n";
        ComPtr<IMFAttributes> attributes;
        out << "    attributes:\n";
        if (SUCCEEDED(t->GetOutputStreamAttributes(id, attributes.ReleaseAndGetAddressOf())))
            PrintAttributes(out, attributes.Get(), "      ");
        PrintTypes(out, t, id, false);
    }
}

}  // namespace host
