// Reading the engine details file that mcafee-worker writes at every start
// (<base>/mcafee/EngineDetails): labelled blocks whose next line carries "Version: <value>".
// mcafee-service takes the engine and virus-data versions for its ePO start record from it.
#pragma once

#include <cstdio>
#include <string>

// Labels of the two blocks mcafee-service reads.
inline constexpr char kCtlEngineDetailsLabel[] = "Engine Details";
inline constexpr char kCtlDatDetailsLabel[] = "Virus Definitions Details";

// Fills `out` with the value of the "Version:" line that follows the line holding `label` (a later
// block with the label replaces an earlier one). 0 on success; -1 when the file cannot be opened
// or a labelled line is not followed by a "Version:" line (`out` is then "not available"). When
// the label does not occur, `out` is left as it was.
int CtlReadEngineDetails(const std::string& basedir, const char* label, std::string* out);

// The same over an open stream holding the file's content, without tracing.
int CtlParseEngineDetails(FILE* stream, const char* label, std::string* out);

// The file's path: <basedir>/mcafee/EngineDetails.
std::string CtlEngineDetailsPath(const std::string& basedir);

// Whether the file names both versions now. Reads without tracing, for the trial reads of a wait
// for a worker to write the file.
bool CtlEngineDetailsComplete(const std::string& basedir);
