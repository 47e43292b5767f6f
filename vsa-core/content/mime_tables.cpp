// Loading the MIME tables. A line is read in pieces of at most 1023 bytes, each piece a line of
// its own; comment lines start with "#"; a rule is "<left>-><right>". The map's format puts one
// blank after the arrow, which is skipped, so a map line written without it loses the first
// character of its MIME-type pattern.
#include "mime_tables.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/log.h"
#include "runtime/strings.h"

MimeList* gMimeTranslation = nullptr;
MimeList* gMimeExtMap = nullptr;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string without_trailing_space(const char* begin, const char* end) {
  while (end > begin && is_space(end[-1])) --end;
  return std::string(begin, end);
}

int load_table(const char* path, MimeList** holder, bool skipAfterArrow) {
  if (!holder) return 3;
  if (!path || !*path) {
    free_mime_list(holder);
    return 3;
  }
  struct stat st {};
  if (stat(path, &st) != 0) return 13;
  free_mime_list(holder);
  *holder = new (std::nothrow) MimeList;
  if (!*holder) return 1;
  QFTrcLog(QF_TRC_DEBUG, "load_mime_mapping(): Loading table from: %s", path);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "re"), std::fclose);
  if (!file) {
    free_mime_list(holder);
    return 3;
  }
  char line[1024];
  while (std::fgets(line, sizeof line, file.get())) {
    if (line[0] == '#') continue;
    const char* arrow = std::strstr(line, "->");
    if (!arrow) continue;
    const char* right = arrow + 2;
    if (skipAfterArrow && *right) ++right;
    try {
      MimeRule rule{without_trailing_space(line, arrow), without_trailing_space(right, right + std::strlen(right))};
      if (skipAfterArrow) {
        QFTrcLog(QF_TRC_DEBUG, "load_mime_mapping(): Adding mapping: \"%s\" -> \"%s\"", rule.left.c_str(),
                 rule.right.c_str());
      }
      (*holder)->push_back(std::move(rule));
    } catch (const std::bad_alloc&) {
      return 1;
    }
  }
  return 0;
}

}  // namespace

int load_mime_translation(const char* path, MimeList** holder) { return load_table(path, holder, false); }

int load_mime_mapping(const char* path, MimeList** holder) { return load_table(path, holder, true); }

const char* MimeTranslate(const char* mimeType) {
  if (!gMimeTranslation || !mimeType) return nullptr;
  for (const MimeRule& rule : *gMimeTranslation) {
    if (WildcardMatch(mimeType, rule.left.c_str(), 0, '\0')) return rule.right.c_str();
  }
  return nullptr;
}

int validate_mime(const char* extension, const char* mimeType, const MimeList* map) {
  if (!map || !extension || !mimeType) return 11;
  for (const MimeRule& rule : *map) {
    if (!WildcardMatch(extension, rule.left.c_str(), 0, '\0')) continue;
    QFTrcLog(QF_TRC_DEBUG, "%s(): %s matches %s", "validate_mime", rule.left.c_str(), extension);
    if (WildcardMatch(mimeType, rule.right.c_str(), 0, '\0')) return 0;
  }
  return 11;
}

void free_mime_list(MimeList** holder) {
  if (!holder) return;
  delete *holder;
  *holder = nullptr;
}
