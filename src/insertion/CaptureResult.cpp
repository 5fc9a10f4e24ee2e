// The capture records are header-only; this file gives the library a translation unit until the
// focus capture itself lands here.
#include "model/CaptureResult.h"
