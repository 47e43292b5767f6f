// The journal that stands in for delivery: JSON text of what was sent, appended one line at a time
// to a file an operator or a log shipper can read.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal.h"

namespace qf::ma_runtime {
namespace {

// Encodes one code point as 1 to 4 bytes by range; callers pass only values below U+110000 that
// are not surrogates, so the last branch never gets more than 21 bits.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t SequenceLength(std::string_view s, size_t i) {
  // Bytes past the end read as 0, which is never a continuation byte, so a sequence cut off by the
  // end of the text fails the checks below.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xC0u) == 0x80u; };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 fall through to 0, which rejects overlong two-byte forms; "\xC3\xA9"
  // gives 2.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // Rejects overlong three-byte forms (0xE0 then below 0xA0) and encoded surrogates (0xED then
    // above 0x9F).
    if ((c == 0xE0 && at(i + 1) < 0xA0) || (c == 0xED && at(i + 1) > 0x9F)) return 0;
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // Rejects overlong four-byte forms and anything above U+10FFFF; lead bytes 0xF5 and up reach
    // the final return 0.
    if ((c == 0xF0 && at(i + 1) < 0x90) || (c == 0xF4 && at(i + 1) > 0x8F)) return 0;
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const size_t n = SequenceLength(text, i);
    // Only one byte is skipped, so a cut-off three-byte sequence such as "\xE2\x82" yields two
    // U+FFFD, one per byte.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Utf8FromWide(const wchar_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t cp = static_cast<uint32_t>(text[i]);
    // A negative wchar_t casts to a value above 0x10FFFF and is replaced too, so AppendUtf8 only
    // ever sees valid scalar values.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendUtf8(&out, cp);
  }
  return out;
}

std::string JsonObject(const std::vector<Field>& fields) {
  std::vector<const Field*> unique;
  for (const Field& f : fields) {
    bool replaced = false;
    // Pointers into `fields` stay valid because the vector is not changed here; with a=1, b=2, a=3
    // the result is {"a":"3","b":"2"}.
    for (const Field*& u : unique) {
      if (u->name == f.name) {
        u = &f;
        replaced = true;
      }
    }
    if (!replaced) unique.push_back(&f);
  }
  std::string out = "{";
  for (const Field* f : unique) {
    if (out.size() > 1) out += ',';
    out += JsonString(f->name) + ":" + (f->value ? JsonString(*f->value) : "null");
  }
  return out + "}";
}

std::string UtcNow() {
  const time_t now = std::time(nullptr);
  struct tm tm {};
  // gmtime_r fills a local struct, so threads writing at the same time do not share the C
  // library's static result.
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

bool JournalAppend(const std::string& path, const std::string& line) {
  static std::mutex writing;  // the provider's thread and the sender share the file
  std::lock_guard<std::mutex> lock(writing);
  // O_APPEND places each write at the current end even when other processes append too; O_NOFOLLOW
  // refuses a symbolic link as the journal.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) return false;
  struct stat st;
  // Only a file that is still empty has its mode set, so a journal that already has records keeps
  // whatever mode it has.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) ::fchmod(fd, 0660);  // past the umask, never wider
  const std::string text = line + "\n";
  // One write per line: a reader of the journal never sees two records interleaved.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 makes no progress and would loop forever, so it is reported as
    // ENOSPC; errno is saved across close, which may change it.
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      errno = err;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

std::string DefaultJournalPath() {
  const char* env = std::getenv("QF_MA_JOURNAL");
  if (env != nullptr && *env != '\0') return env;
  Dl_info info{};
  std::string library;
  // The address of an exported function of this library tells dladdr which loaded file it came
  // from.
  if (dladdr(reinterpret_cast<void*>(&ma_client_create), &info) != 0 && info.dli_fname != nullptr) {
    library = info.dli_fname;
  }
  // With no slash, or when dladdr fails and library is empty, the directory is ".", giving
  // ./../mcafee/agent-events.jsonl.
  std::string dir = library.substr(0, library.rfind('/') == std::string::npos ? 0 : library.rfind('/'));
  if (dir.empty()) dir = ".";
  return dir + "/../mcafee/agent-events.jsonl";
}

}  // namespace qf::ma_runtime
