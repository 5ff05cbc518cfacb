// Result codes of every own interface: 0 success, negative failure, OV_DONE the one
// positive value with a meaning. Kept here so the utility layer needs nothing above it;
// orvana/plugin_common.h includes it.
#pragma once

#define OV_DONE 1
#define OV_OK 0
#define OV_ERROR (-1)
#define OV_INVALID_PARAMS (-2)
#define OV_NO_MEM (-3)
#define OV_RESOURCE_LOCKED (-4)
#define OV_NO_PLUGIN (-5)
#define OV_NOT_SUPPORTED (-6)
#define OV_NOT_READY (-7)
#define OV_WOULDBLOCK (-100)
#define OV_TIMEDOUT (-101)
#define OV_MSG_TOO_LARGE (-102)
#define OV_BUFFER_FULL (-201)
#define OV_BUFFER_EMPTY (-202)
#define OV_BUFFER_UNDERRUN (-203)
#define OV_NOT_FOUND (-404)
