// The built module, loaded once per test program as dmft-host loads it, and a pipeline
// configuration around it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "host/os/os.h"
#include "host/pipeline/pipeline.h"
#include "host/camera/profile.h"
#include "host/output/report.h"

namespace hosttest {

inline host::os::TransformModule* Module() {
    static std::unique_ptr<host::os::TransformModule> module = [] {
        std::string error;
        auto m = host::os::LoadTransformModule("", &error);
        EXPECT_TRUE(m) << error;
        return m;
    }();
    return module.get();
}

inline host::PipelineConfig Config(host::CameraProfile profile = host::DefaultProfile()) {
    host::PipelineConfig c;
    c.profile = std::move(profile);
    host::os::TransformModule* m = Module();
    c.createTransform = [m](IMFDeviceTransform** t) { return m ? m->CreateTransform(t) : E_FAIL; };
    c.canUnloadNow = [m] { return m ? m->CanUnloadNow() : E_FAIL; };
    c.moduleDescription = m ? m->Description() : "";
    c.fps = 0;  // as fast as possible unless a test paces
    return c;
}

inline host::CameraProfile Profile(const char* json) {
    std::string error;
    auto p = host::ParseProfile(json, &error);
    EXPECT_TRUE(p) << error;
    return p ? *p : host::CameraProfile{};
}

inline std::string Text(const host::Report& r) {
    std::ostringstream s;
    host::PrintReport(s, r);
    return s.str();
}

}  // namespace hosttest
