// The release without Shutdown: the driver streams with its events polled, stops, ends streaming
// and lets go of the transform without shutting it down; what the transform still holds then is
// what it would leak in a pipeline that releases it early.
#include "host/check/check_suite.h"
#include "host/os/os.h"
#include "host/camera/virtual_camera.h"

namespace host::checksuite {

void ReleaseWithoutShutdown(const Context& c, Step& s) {
    PipelineConfig config = c.base;
    config.releaseWithoutShutdown = true;
    // Counted here, after the camera kept below is gone, not by the driver while it is held.
    config.checkLiveObjects = false;
    const os::LiveCounts before = c.base.checkLiveObjects ? os::CountLiveObjects() : os::LiveCounts{};
    // Paced, so that the samples held at the release stay few.
    config.fps = 1000;
    Pipeline p(config);
    ComPtr<VirtualCamera> camera;
    size_t running = 0;
    uint64_t framesOut = 0;
    if (SUCCEEDED(p.Start())) {
        // Kept past the release: what the transform still holds on it shows there.
        camera = p.Camera();
        for (DWORD custom : p.CustomInputs()) p.SetQuota(custom, 0);
        if (SUCCEEDED(p.BeginStreaming())) {
            for (const auto& o : p.Outputs()) {
                if (o.types.empty() || FAILED(p.SetOutputState(o.id, 0, DeviceStreamState_Run))) continue;
                p.SetQuota(o.input, c.options.frames);
                ++running;
            }
            p.WaitForQuotas(c.stall);
            p.WaitForDrain(c.stall);
            framesOut = p.CurrentProgress().framesOut;
        }
    }
    // Stops what runs, ends streaming and releases the transform, without Shutdown.
    p.Finish();
    s.report = p.TakeReport();
    s.hung = s.report.hung;
    if (s.hung || !camera) return;
    camera->AddRef();
    const ULONG cameraRefs = camera->Release();
    if (cameraRefs != 1)
        s.problems.push_back("released without Shutdown, the transform still holds " + std::to_string(cameraRefs - 1) +
                             " references on the device source");
    camera.Reset();
    if (before.available) {
        const os::LiveCounts after = os::CountLiveObjects();
        if (after.objects != before.objects)
            s.problems.push_back(std::to_string(after.objects - before.objects) +
                                 " platform objects more than before, after the release");
        if (after.kernelEvents != before.kernelEvents)
            s.problems.push_back(std::to_string(after.kernelEvents - before.kernelEvents) +
                                 " kernel events more than before, after the release");
    }
    if (running)
        s.notes.push_back(Count(running, "output stream") + " streamed " + Count(framesOut, "sample") +
                          ", stopped, released without Shutdown");
}

}  // namespace host::checksuite
