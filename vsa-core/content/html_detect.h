// Markup found where it does not belong: the tag-word probe that lets the buffer scan re-type
// text as HTML, block HTML hidden in PDF and re-type SVG images.
#pragma once

#include <cstdint>

// The SVG probe mode of DetectHTML (the other modes are the HTMLDETECTION values 0 to 2).
inline constexpr int VSA_DETECT_SVG = 3;

// 1 when a listed tag word of the mode's list occurs in the data, 0 otherwise (never fails; an
// unknown mode finds nothing).
int DetectHTML(const uint8_t* data, uint64_t length, int mode);
