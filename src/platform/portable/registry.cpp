// The registry over an in-process store. Key names compare without regard to case; the classes
// root is the machine's Software\Classes, as on the platform.
#include "internal.h"

#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Serves the Win32 registry calls from a tree of keys in memory, with two roots, one for the
// machine and one for the user. An entry point takes the registry's lock, has Resolve turn the
// handle into a key plus a path prefix, adds the pieces of the subkey from SplitPath and lets Walk
// follow or create them. Opened keys sit in a handle table that shares ownership with the tree, so
// a deleted key stays in memory, marked, until its handles close. Functions in platform::testing
// inspect and reset the same store and can deny machine writes.
struct NoCase {
    // Must stay a strict ordering, as the maps rely on it. "SOFTWARE" and "Software" are
    // equivalent because neither sorts before the other; when one name is a prefix of the other,
    // the shorter comes first.
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        const size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            const wint_t x = std::towlower(a[i]), y = std::towlower(b[i]);
            if (x != y) return x < y;
        }
        return a.size() < b.size();
    }
};

struct Value {
    DWORD type;
    // Raw bytes as the caller passed them; they are not checked against the type.
    std::vector<BYTE> data;
};

struct Key {
    std::map<std::wstring, std::shared_ptr<Key>, NoCase> children;
    std::map<std::wstring, Value, NoCase> values;
    // Set by MarkDeleted when the key leaves the tree. Resolve then refuses handles that still
    // refer to it.
    bool deleted = false;
    bool machine = false;  // under HKEY_LOCAL_MACHINE (write access can be denied)
};

struct Registry {
    std::mutex lock;  // guards every key, the handle table and the flags
    std::shared_ptr<Key> machine = std::make_shared<Key>();
    std::shared_ptr<Key> user = std::make_shared<Key>();
    // One entry per open handle, so a key opened twice appears twice and needs two closes.
    std::unordered_map<HKEY, std::shared_ptr<Key>> handles;
    uintptr_t nextHandle = 0x10000;
    bool denyMachineWrites = false;
};

// The injected failure as the registry reports it: a Win32 error code.
LSTATUS InjectedFailure() {
    const HRESULT hr = platform::faults::Check(platform::faults::Site::Registry);
    if (SUCCEEDED(hr)) return ERROR_SUCCESS;
    // Bits 16 to 28 of an HRESULT hold the facility. 0x80070005 has facility 7, FACILITY_WIN32,
    // and yields its low word, 5; E_FAIL has facility 0 and is reported as ERROR_OUTOFMEMORY.
    return ((hr >> 16) & 0x1FFF) == FACILITY_WIN32 ? static_cast<LSTATUS>(HRESULT_CODE(hr)) : ERROR_OUTOFMEMORY;
}

// Created on first use and never destroyed, so it can still be used while other static objects are
// torn down. The root's machine flag is set before any child exists, because children copy it.
Registry& Reg() {
    static Registry* registry = [] {
        auto* r = new Registry;
        r->machine->machine = true;
        return r;
    }();
    return *registry;
}

std::vector<std::wstring> SplitPath(LPCWSTR path) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (const wchar_t* p = path ? path : L""; *p; ++p) {
        if (*p == L'\\') {
            if (!part.empty()) parts.push_back(std::move(part));
            // A moved-from string has an unspecified value, so it is cleared before it is reused.
            part.clear();
        } else {
            part += *p;
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

// Requires the registry's lock.
std::shared_ptr<Key> Resolve(Registry& r, HKEY key, std::vector<std::wstring>& prefix) {
    prefix.clear();
    if (key == HKEY_LOCAL_MACHINE) return r.machine;
    if (key == HKEY_CURRENT_USER) return r.user;
    if (key == HKEY_CLASSES_ROOT) {
        // The caller appends its subkey to this prefix: CLSID under the classes root becomes
        // Software\Classes\CLSID under the machine root.
        prefix = {L"Software", L"Classes"};
        return r.machine;
    }
    auto it = r.handles.find(key);
    // Unknown handles and handles to deleted keys look the same to callers, which report
    // ERROR_INVALID_HANDLE for both.
    if (it == r.handles.end() || it->second->deleted) return nullptr;
    return it->second;
}

// Requires the registry's lock. With create false the first missing piece ends the walk with null;
// with create true missing pieces are added along the way. No pieces at all returns the starting
// key.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, const std::vector<std::wstring>& parts, bool create) {
    for (const auto& part : parts) {
        auto it = from->children.find(part);
        if (it == from->children.end()) {
            if (!create) return nullptr;
            auto child = std::make_shared<Key>();
            // Inherited so that the write denial reaches keys at any depth.
            child->machine = from->machine;
            it = from->children.emplace(part, std::move(child)).first;
        }
        from = it->second;
    }
    return from;
}

HKEY NewHandle(Registry& r, std::shared_ptr<Key> key) {
    // Numbers only go up and are not reused, so a closed handle cannot come to mean another key.
    // The first one is 0x10004.
    r.nextHandle += 4;
    HKEY h = reinterpret_cast<HKEY>(r.nextHandle);
    r.handles.emplace(h, std::move(key));
    return h;
}

// Marks the whole subtree, since a handle may refer to any key inside it. Unlinking from the
// parent is left to the caller.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [name, child] : key.children) MarkDeleted(*child);
}

// Takes no lock itself; the caller must hold it. Paths start at the machine root.
std::shared_ptr<Key> PathKey(const std::wstring& path) {
    Registry& r = Reg();
    return Walk(r.machine, SplitPath(path.c_str()), false);
}

}  // namespace

extern "C" {

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, struct _SECURITY_ATTRIBUTES*,
                        PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    if (const LSTATUS fault = InjectedFailure()) return fault;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::wstring> parts;
    std::shared_ptr<Key> base = Resolve(r, key, parts);
    if (!base) return ERROR_INVALID_HANDLE;
    // The denial applies even when the key already exists. RegOpenKeyExW does not consult it.
    if (base->machine && r.denyMachineWrites) return ERROR_ACCESS_DENIED;
    for (auto& p : SplitPath(subKey)) parts.push_back(std::move(p));
    // Checked before the creating walk, after which the key would always be found.
    const bool existed = Walk(base, parts, false) != nullptr;
    std::shared_ptr<Key> target = Walk(base, parts, true);
    *result = NewHandle(r, std::move(target));
    if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
}

// Takes part in neither fault injection nor the write denial, and ignores the requested access. An
// empty subkey gives a second handle to the same key.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::wstring> parts;
    std::shared_ptr<Key> base = Resolve(r, key, parts);
    if (!base) return ERROR_INVALID_HANDLE;
    for (auto& p : SplitPath(subKey)) parts.push_back(std::move(p));
    std::shared_ptr<Key> target = Walk(base, parts, false);
    if (!target) return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(r, std::move(target));
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD cbData) {
    if (!data && cbData) return ERROR_INVALID_PARAMETER;
    if (const LSTATUS fault = InjectedFailure()) return fault;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::wstring> parts;
    std::shared_ptr<Key> base = Resolve(r, key, parts);
    if (!base) return ERROR_INVALID_HANDLE;
    if (base->machine && r.denyMachineWrites) return ERROR_ACCESS_DENIED;
    // For an ordinary handle there are no pieces and this is the key itself. For the classes root
    // it creates Software\Classes when absent.
    std::shared_ptr<Key> target = Walk(base, parts, true);
    Value& v = target->values[valueName ? valueName : L""];
    v.type = type;
    v.data.assign(data, data + cbData);
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    if (data && !cbData) return ERROR_INVALID_PARAMETER;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::wstring> parts;
    std::shared_ptr<Key> base = Resolve(r, key, parts);
    if (!base) return ERROR_INVALID_HANDLE;
    std::shared_ptr<Key> target = Walk(base, parts, false);
    if (!target) return ERROR_FILE_NOT_FOUND;
    auto it = target->values.find(valueName ? valueName : L"");
    if (it == target->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& v = it->second;
    if (type) *type = v.type;
    const DWORD size = static_cast<DWORD>(v.data.size());
    if (data) {
        // Nothing is copied into a short buffer, but the type and the needed size are reported: a
        // 10-byte value with room for 4 sets the size to 10. A null data pointer just asks for the
        // size.
        if (*cbData < size) {
            *cbData = size;
            return ERROR_MORE_DATA;
        }
        std::copy(v.data.begin(), v.data.end(), data);
    }
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Works for handles to deleted keys too, so they can still be closed. A second close finds no
    // entry and fails.
    return r.handles.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    if (const LSTATUS fault = InjectedFailure()) return fault;
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    std::vector<std::wstring> parts;
    std::shared_ptr<Key> base = Resolve(r, key, parts);
    if (!base) return ERROR_INVALID_HANDLE;
    if (base->machine && r.denyMachineWrites) return ERROR_ACCESS_DENIED;
    for (auto& p : SplitPath(subKey)) parts.push_back(std::move(p));
    if (parts.empty()) {
        // Without a subkey the key itself stays; everything below it goes.
        for (auto& [name, child] : base->children) MarkDeleted(*child);
        base->children.clear();
        base->values.clear();
        return ERROR_SUCCESS;
    }
    // Copied because pop_back destroys the original string.
    const std::wstring last = parts.back();
    parts.pop_back();
    std::shared_ptr<Key> parent = Walk(base, parts, false);
    if (!parent) return ERROR_FILE_NOT_FOUND;
    auto it = parent->children.find(last);
    if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
    // Must come before the erase, which may free the key.
    MarkDeleted(*it->second);
    parent->children.erase(it);
    return ERROR_SUCCESS;
}

}  // extern "C"

namespace platform::testing {

void RegistryDenyWrites(bool deny) {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    r.denyMachineWrites = deny;
}

long RegistryOpenHandles() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Handles to deleted keys count until they are closed.
    return static_cast<long>(r.handles.size());
}

void RegistryClear() {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    // Old keys are marked before the roots are replaced. The handle counter is not reset, so a
    // handle from before the clear cannot match a later one.
    MarkDeleted(*r.machine);
    MarkDeleted(*r.user);
    r.machine = std::make_shared<Key>();
    r.machine->machine = true;
    r.user = std::make_shared<Key>();
    r.handles.clear();
    r.denyMachineWrites = false;
}

bool RegistryKeyExists(const std::wstring& path) {
    std::lock_guard<std::mutex> guard(Reg().lock);
    return PathKey(path) != nullptr;
}

std::optional<RegistryValue> RegistryReadValue(const std::wstring& path, const std::wstring& valueName) {
    std::lock_guard<std::mutex> guard(Reg().lock);
    std::shared_ptr<Key> key = PathKey(path);
    if (!key) return std::nullopt;
    auto it = key->values.find(valueName);
    if (it == key->values.end()) return std::nullopt;
    // Returns a copy, which stays valid once the lock is released.
    return RegistryValue{it->second.type, it->second.data};
}

std::optional<std::wstring> RegistryReadString(const std::wstring& path, const std::wstring& valueName) {
    // RegistryReadValue takes the lock itself, so it must not be held here.
    auto v = RegistryReadValue(path, valueName);
    if (!v || v->type != REG_SZ) return std::nullopt;
    // Division drops an incomplete trailing character. Stored terminators are then stripped, so
    // "ab" saved with its null is read back as two characters.
    std::wstring s(v->data.size() / sizeof(WCHAR), L'\0');
    std::memcpy(s.data(), v->data.data(), s.size() * sizeof(WCHAR));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return s;
}

}  // namespace platform::testing
