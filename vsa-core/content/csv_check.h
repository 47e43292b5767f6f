// Formula injection in delimited text: a cell that a spreadsheet program would run as a formula.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 a cell holds a formula, 0 none, -1 the object is a BAI statement, is not delimited text (and
// is not known to be), or memory ran out. `skipTokens` is the CSV_SKIP_TOKENS text (";"-separated,
// may be NULL): a line holding one of them is not examined. `knownDelimited` says the object is
// typed or named as delimited text, so that lines of unequal shape do not exempt it.
int CommandInCSV(const uint8_t* data, uint64_t length, const char* skipTokens, bool knownDelimited = false);
// 1 the object is delimited text (one of "," ";" "|" tab line feed occurs equally often outside
// quotes on every line), 0 not.
int _ValidateCSV(const uint8_t* data, uint64_t length);
// 1 the terminated line contains one of the skip tokens (case-sensitive), 0 not.
int s_skip_line(const char* line, const char* skipTokens);
// The number of delimiter bytes outside quoted text; a backslash hides the byte after it.
uint64_t VsaCountCsvDelimiters(const uint8_t* data, uint64_t length, char delimiter);
