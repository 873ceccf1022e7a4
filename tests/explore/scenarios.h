// The scenarios: a few pipeline threads at the transform's faces, and what must hold after
// every schedule of them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "explore/world.h"
#include "platform/explore.h"

namespace explore {

struct Scenario {
    std::string name;
    std::string about;
    std::function<bool(World&, std::string* error)> setup;
    std::function<std::vector<platform::explore::ThreadSpec>(World&)> threads;
    std::function<void(World&)> check;
};

const std::vector<Scenario>& AllScenarios();

// Defined in scenarios_custom.cpp: the custom streams with a lost or a refused answer, and a
// plug-in's query while the transform is released.
Scenario CustomLostAnswer();
Scenario CustomRefusedAnswer();
Scenario PluginRelease();

}  // namespace explore
