// The module's fixed identity: the transform's class identifier and the trace provider's
// control GUID, defined here once.
#pragma once

#include "platform/platform.h"

// {A9747A76-3952-446B-9935-87D08EBC25AB}
inline constexpr GUID CLSID_MultipinMft = {0xa9747a76, 0x3952, 0x446b, {0x99, 0x35, 0x87, 0xd0, 0x8e, 0xbc, 0x25, 0xab}};

// {AEE7FE77-E6C4-4A10-9935-13A02E83C6B7}
inline constexpr GUID DMFT_TRACE_CONTROL_GUID = {0xaee7fe77, 0xe6c4, 0x4a10, {0x99, 0x35, 0x13, 0xa0, 0x2e, 0x83, 0xc6, 0xb7}};
