// Read access to the SDP of a DESCRIBE reply, used exactly as received (lines end in
// CR LF). Media are numbered from 0; index -1 is the session part before the first "m=".
#pragma once

#include <cstdint>

// The most media sections an SDP may describe: each becomes a stream whose state is kept in
// 32-bit masks, and every look-up walks the sections before its own.
#define SDP_MAX_MEDIA 32

// The latest npt a range may name, in seconds: play times are kept in 32-bit milliseconds.
#define SDP_MAX_NPT_SECONDS 2147483.0

// An npt range value ("12.5-", "-30", "0-95.5") into *start and *end: "-" first gives
// start 0, a "-" with nothing behind it end -1.0, no "-" leaves *end as it was. 0 (both
// untouched) when a number is not finite or outside 0 to SDP_MAX_NPT_SECONDS.
int sdp_read_npt_range(const char* value, double* start, double* end);

// The number of media sections, counted up to SDP_MAX_MEDIA + 1 (more is refused anyway).
int sdp_count_media(const char* sdp);
// The section of medium index (its "m=" line up to the next one), as [*begin, *end).
// OV_INVALID_PARAMS when there is no such medium.
int sdp_find_media(const char* sdp, int index, const char** begin, const char** end);
// The value of attribute name (with or without its "a=") in the section, blanks skipped,
// up to CR LF; a new allocation the caller frees. OV_INVALID_PARAMS when absent.
int sdp_get_attribute(const char* sdp, int index, const char* name, char** value);
// The a=control: value into field (size bytes); OV_INVALID_PARAMS when absent or too long.
int sdp_get_control(const char* sdp, int index, char* field, int size);
// The text after "m=" up to CR LF (at most size - 1 characters).
int sdp_get_media_name(const char* sdp, int index, char* field, int size);
int sdp_media_is_rtp(const char* sdp, int index);
int sdp_media_is_udp(const char* sdp, int index);
int sdp_media_is_multicast(const char* sdp, int index);
int sdp_session_is_multicast(const char* sdp);
// Group address (a new allocation) and port of a multicast medium; OV_ERROR when absent.
int sdp_get_multicast_address(const char* sdp, int index, char** address, uint16_t* port);
