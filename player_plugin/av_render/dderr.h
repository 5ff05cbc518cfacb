// Names of DirectDraw result codes, for the video surface's log records.
#pragma once

#include <string>

#include "platform/win_ddraw.h"

// Replaces name with the code's symbolic name, or "unknown DDERR." for any other code.
void dderr_name(HRESULT code, std::string& name);
