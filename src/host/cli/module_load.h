// The module as dmft-host reaches it: every creation of a transform runs on a thread of its own
// under the hang bound, and every pointer the module hands back on the way is checked before
// use, so that a module which never returns or answers S_OK with nothing ends the tool with a
// message naming the call instead of hanging or crashing it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/os/os.h"

namespace host {

class GuardedModule final : public os::TransformModule {
public:
    GuardedModule(std::unique_ptr<os::TransformModule> inner, std::chrono::milliseconds bound);
    // A module that hung is never unloaded: its thread is still inside it.
    ~GuardedModule() override;

    using os::TransformModule::CreateTransform;
    // The module's creation, then QueryInterface for the interfaces the pipeline needs, each
    // pointer checked; E_POINTER for one that succeeded without its pointer, and
    // HRESULT_FROM_WIN32(ERROR_TIMEOUT) without calling the module again once a call hung.
    HRESULT CreateTransform(IMFDeviceTransform** transform, os::CreationTrace* trace) override;
    HRESULT CanUnloadNow() override;
    std::string Description() const override;

    // True once a call into the module did not return within the bound.
    bool Hung() const;
    // What the last failed call was and what it returned, or what hung; empty while none failed.
    std::string Failure() const;

private:
    struct Call;
    // Makes the call on a thread of its own and waits for it within the bound; a creation's
    // failure is kept for Failure().
    HRESULT Run(const std::shared_ptr<Call>& call, bool creation);

    std::unique_ptr<os::TransformModule> inner_;
    const std::chrono::milliseconds bound_;
    std::shared_ptr<struct GuardState> state_;
};

struct ModuleChoice {
    std::string path;            // --module
    CLSID clsid{};               // --clsid, or ours
    bool clsidGiven = false;
    std::chrono::milliseconds bound{};  // the hang bound for each call into the module
};

// The module loaded as chosen and guarded; null with *error set when it cannot be loaded, and
// *hung when loading it did not return within the bound (its thread stays inside the loader).
std::unique_ptr<GuardedModule> OpenModule(const ModuleChoice& choice, std::string* error, bool* hung);

// The pipeline's reason a run could not start, with what the module's call did when creating
// the transform was what failed.
std::string StartFailure(const std::string& setupError, const GuardedModule& module);

}  // namespace host
