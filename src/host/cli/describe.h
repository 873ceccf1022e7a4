// `dmft-host inspect`: the transform's streams with their attributes and available types, as
// the transform presents them after initialization on the virtual camera.
#pragma once

#include <iosfwd>

#include "host/pipeline/pipeline.h"

namespace host {

// Lists what a started pipeline's transform offers. Orchestrator thread.
void PrintInspection(std::ostream& out, Pipeline& pipeline);

// Every attribute of a store, one per line with the given indent: name (or GUID) = value.
void PrintAttributes(std::ostream& out, IMFAttributes* attributes, const char* indent);

}  // namespace host
