// Names of the HRESULTs a camera pipeline meets: COM's, Media Foundation's and the Win32 errors
// that reach it as HRESULT_FROM_WIN32, so that a message reads "MF_E_INVALIDREQUEST (0xC00D36B2)"
// rather than a bare number.
#pragma once

#include <string>

#include "platform/platform.h"

namespace host {

// "MF_E_INVALIDREQUEST", "HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND)"; empty for a value the table
// does not name.
std::string HresultName(HRESULT hr);

}  // namespace host
