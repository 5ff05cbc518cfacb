// What the control's files share: its log printers, its assertion report and the
// process-wide mixer of the volume methods.
#pragma once

#include "zel_util/zel_log.h"

// The control logs up to debug level, its fixed level; the log hook filters further.
#define OV8C_LEVEL ZELLOG_DEBUG
#define OV8C_LOG(level, printer, ...)                                                              \
    do {                                                                                           \
        if ((level) <= OV8C_LEVEL) printer(__VA_ARGS__);                                           \
    } while (0)
#define OV8C_ASSERT_FAILED(text) zel_util_assert(text, __FILE__, __LINE__)

// Closes the mixer the volume methods opened, when it is open.
void ov8_close_mixer(void);

// Messages a control's parent reflects back to it lie this far above their plain numbers.
#define OCM__BASE (WM_USER + 0x1C00)
// The plain message of a reflected notification the control hands to the default
// procedure, 0 for any other message.
unsigned ov8_unreflected_message(unsigned message);
