// The two MIME tables of the base directory: mime-translation.tbl renames detected MIME types,
// mime_ext_map states which MIME types each file extension may carry. Both are loaded once per
// process, at its first initialisation, into ordered lists (file order decides), read by the scans
// of every slot without a lock, and freed by the last end: a further initialisation never
// replaces them.
#pragma once

#include <string>
#include <vector>

struct MimeRule {
  std::string left;   // translation: MIME-type pattern; map: extension pattern
  std::string right;  // translation: replacement type; map: MIME-type pattern
};
using MimeList = std::vector<MimeRule>;

// The process's tables (NULL while not loaded).
extern MimeList* gMimeTranslation;
extern MimeList* gMimeExtMap;

// Load a table into *holder (replacing a list held there). 0 loaded; 3 no path or the file cannot
// be opened (holder left empty); 13 the file does not exist; 1 out of memory (the rules read so
// far stay).
int load_mime_translation(const char* path, MimeList** holder);
int load_mime_mapping(const char* path, MimeList** holder);

// The replacement of the first translation rule whose pattern matches the type; NULL for none.
const char* MimeTranslate(const char* mimeType);
// 0 when some rule of the map matches both the extension and the type; 11 otherwise.
int validate_mime(const char* extension, const char* mimeType, const MimeList* map);

// Releases a list and clears the holder.
void free_mime_list(MimeList** holder);
