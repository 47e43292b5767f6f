// epo-notifier's messages: it keeps no trace file. Every message is one line "<ctime>: <text>\r\n"
// on standard error and, when EPO_NOTIFIER_DEBUG names a file, in that file too.
#pragma once

#include <string>

namespace qf::epo {

// Opens the debug log named by EPO_NOTIFIER_DEBUG (appending) and writes its opening lines. Does
// nothing when the variable is not set.
void OpenDebugLog();
void CloseDebugLog();

// One message line on standard error and in the debug log (flushed at once).
void EpoMessage(const std::string& text);

// A line on standard output only (the take-over announces its rename there).
void EpoConsole(const std::string& text);

}  // namespace qf::epo
