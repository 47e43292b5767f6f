// The engine details file (<basedir>/<engine>/EngineDetails) that the control service and the
// ePO event sender read. It is written through a text stream as the readers have always seen it:
// every line feed becomes CR LF, so the format's CR LF pairs are stored as CR CR LF.
#pragma once

#include <string>

// Replaces the file with `text` after the line-feed translation. 0, or -1 (traced) when the file
// cannot be written.
int SeaWriteEngineDetails(const std::string& path, const std::string& text);

// The translation itself: each "\n" becomes "\r\n".
std::string SeaTextModeBytes(const std::string& text);
