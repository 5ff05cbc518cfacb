// The RTP library lives in stream_plugin/common/util/rtp; this path is kept for includes
// written before it moved.
#pragma once

#include "stream_plugin/common/util/rtp/rtp_lib.h"
