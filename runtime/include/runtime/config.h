// The INI reader: splits a configuration file into section, name and value and hands each pair
// to the caller's handler. It knows nothing of keys; the dialect (continuation lines, comments
// only after white space, values to the end of the line) binds every configuration file.
#pragma once

#include <cstddef>
#include <cstdio>

// Returns non-zero to accept a pair, 0 to reject it (the line then counts as an error line).
typedef int (*IniHandler)(void* user, const char* section, const char* name, const char* value);

// -1 when the file cannot be opened, else as IniParseStream.
int IniParse(const char* path, IniHandler handler, void* user);
// 0 when every line was accepted, else the number of the first malformed or rejected line.
// Parsing always goes on to the end of the stream.
int IniParseStream(FILE* stream, IniHandler handler, void* user);

char* IniRstrip(char* s);
char* IniLskip(const char* s);
char* IniFindCharOrComment(const char* s, char c);
char* IniStrncpy0(char* dst, const char* src, size_t n);
