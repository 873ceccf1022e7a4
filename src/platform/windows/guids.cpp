// Kernel-streaming GUIDs that ksmedia.h only declares and no mingw-w64 import library defines;
// the values are the header's own STATIC_ initialisers.
#include "platform/platform.h"

#if !defined(_MSC_VER)
#if defined(__clang__)
// The STATIC_ initialisers are flat lists of the GUID's fields.
#pragma clang diagnostic ignored "-Wmissing-braces"
#endif
EXTERN_C const GUID PINNAME_VIDEO_PREVIEW = {STATIC_PINNAME_VIDEO_PREVIEW};
EXTERN_C const GUID PINNAME_VIDEO_CAPTURE = {STATIC_PINNAME_VIDEO_CAPTURE};
EXTERN_C const GUID PINNAME_VIDEO_STILL = {STATIC_PINNAME_VIDEO_STILL};
EXTERN_C const GUID PROPSETID_VIDCAP_CAMERACONTROL = {STATIC_PROPSETID_VIDCAP_CAMERACONTROL};
EXTERN_C const GUID PROPSETID_VIDCAP_VIDEOPROCAMP = {STATIC_PROPSETID_VIDCAP_VIDEOPROCAMP};
#endif
