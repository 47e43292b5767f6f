// The cost of MIME detection and the MIME/extension lists per object: GetBufferDetails (libmagic's
// three answers, the exception rules, the translation table, the XML test) plus MimeFilter, against
// one magic_buffer call for the MIME type on the same bytes, for 1 KiB and 1 MiB objects of five
// kinds. The stages are timed on their own as well, to show where the time goes.
//
//   mime_bench [--seconds S]     S seconds per measurement (default 0.3)
#include <dlfcn.h>
#include <magic.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "buffer_details.h"
#include "content/mime_exceptions.h"
#include "content/mime_policy.h"
#include "content/mime_tables.h"
#include "content/xml_validate.h"
#include "core_state.h"
#include "magic_lib.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "settings.h"

namespace {

using Clock = std::chrono::steady_clock;
double gSeconds = 0.3;

// Nanoseconds per call of `fn`, measured for about gSeconds after a warm-up call.
double per_call_ns(const std::function<void()>& fn) {
  fn();
  long iterations = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 4; ++i) fn();
    iterations += 4;
    now = Clock::now();
  } while (std::chrono::duration<double>(now - start).count() < gSeconds);
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(iterations);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Deterministic bytes that look like what they stand for, padded or cut to `size`.
std::string text_of(size_t size) {
  std::string s;
  while (s.size() < size) s += "The quick brown fox jumps over the lazy dog in line " + std::to_string(s.size()) + ".\n";
  s.resize(size);
  return s;
}

std::string pdf_of(size_t size) {
  std::string s = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Length 0 >>\nstream\n";
  const std::string tail = "\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  std::string body = text_of(size > s.size() + tail.size() ? size - s.size() - tail.size() : 0);
  return s + body + tail;
}

std::string zip_of(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& members) {
  const std::string path = dir + "/bench.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, data] : members) {
    zipOpenNewFileInZip64(zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0);  // stored
    zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  std::string bytes = read_all(path);
  std::filesystem::remove(path);
  return bytes;
}

std::string exe_of(size_t size) {
  // A PE header as the linker writes it: "MZ", the PE offset at 0x3C, "PE\0\0", an i386 file header.
  std::string s(size, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  s[0x3C] = static_cast<char>(0x80);
  std::memcpy(&s[0x80], "PE\0\0\x4c\x01\x03\0", 8);
  s[0x80 + 20] = static_cast<char>(0xE0);  // size of the optional header
  s[0x80 + 22] = 0x02;                     // executable image
  s[0x98] = 0x0B;
  s[0x99] = 0x01;  // PE32 optional header magic
  s[0x98 + 68] = 0x02;  // subsystem: GUI
  for (size_t i = 0x400; i < size; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 24);
  return s;
}

struct Sample {
  std::string kind;
  std::string name;
  std::string bytes;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) gSeconds = std::atof(argv[i + 1]);
  }
  // A base directory laid out as an installation: the system's libmagic and its database.
  char dir[] = "/tmp/qf_mimebenchXXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string base = dir;
  std::filesystem::create_directories(base + "/lib");
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&magic_open), &info) || !info.dli_fname) return 1;
  std::filesystem::create_symlink(std::filesystem::canonical(info.dli_fname), base + "/lib/libmagic.so");
  magic_t baseline = magic_open(MAGIC_MIME_TYPE);
  const std::string database = std::string(magic_getpath(nullptr, 0)) + ".mgc";
  const std::string mgc = std::filesystem::exists(database) ? database : "/usr/lib/file/magic.mgc";
  if (!baseline || magic_load(baseline, mgc.c_str()) != 0) {
    std::fprintf(stderr, "mime_bench: cannot load %s\n", mgc.c_str());
    return 1;
  }
  std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base.c_str());
  VsaSetDefaults();
  std::string error;
  {
    std::lock_guard lock(gMagicCS);
    if (VsaLoadLib_libmagic(&error) != 0 || VsaOpenSlotMagic(VsaSlotAt(1), 0, mgc.c_str(), &error) != 0) {
      std::fprintf(stderr, "mime_bench: %s\n", error.c_str());
      return 1;
    }
  }
  const std::string data = QF_VSA_CORE_DATA_DIR;
  if (load_mime_mapping((data + "/mime_ext_map").c_str(), &gMimeExtMap) != 0 ||
      load_mime_translation((data + "/mime-translation.tbl").c_str(), &gMimeTranslation) != 0) {
    std::fprintf(stderr, "mime_bench: cannot load the MIME tables from %s\n", data.c_str());
    return 1;
  }
  // The lists an administrator would set: both MIME lists and both extension lists on.
  VsaScanOptions options{};
  options.extAllowList = options.extBlockList = options.mimeAllowList = options.mimeBlockList = 1;
  options.extAllow = "*.txt *.pdf *.zip *.docx *.exe";
  options.extBlock = "*.com *.scr *.bat";
  options.mimeAllow = "text/* application/pdf application/zip application/vnd.* application/x-dosexec";
  options.mimeBlock = "application/x-msdownload application/java*";

  std::printf("%-6s %-9s %-48s %12s %12s %8s | %10s %10s %10s %10s\n", "size", "kind", "detected as",
              "magic ns", "ours ns", "ratio", "3x magic", "exceptions", "xml test", "filter");
  for (const size_t size : {size_t{1024}, size_t{1024 * 1024}}) {
    const std::string word = "<document>" + text_of(size > 600 ? size - 600 : 0) + "</document>";
    const std::vector<Sample> samples = {
        {"text", "letter.txt", text_of(size)},
        {"pdf", "report.pdf", pdf_of(size)},
        {"zip", "bundle.zip", zip_of(base, {{"a.txt", text_of(size / 2)}, {"b.txt", text_of(size / 2 - 400)}})},
        {"ooxml", "contract.docx",
         zip_of(base, {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"},
                       {"docProps/app.xml", "<Properties/>"}, {"word/document.xml", word}})},
        {"exe", "setup.exe", exe_of(size)},
    };
    for (const Sample& s : samples) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(s.bytes.data());
      const uint64_t length = s.bytes.size();
      char extension[VSA_EXTENSION_SIZE], description[VSA_DETAILS_SIZE], mime[VSA_DETAILS_SIZE],
          encoding[VSA_DETAILS_SIZE], text[VSA_DETAILS_SIZE];
      const double magicNs = per_call_ns([&] { magic_buffer(baseline, bytes, length); });
      const double oursNs = per_call_ns([&] {
        GetBufferDetails(1, bytes, length, s.name.c_str(), extension, description, mime, encoding, text, nullptr);
        MimeFilter(nullptr, &options, length, extension, mime, text);
      });
      const std::string detected = mime;
      // The stages: libmagic's answers, the exception rules, the XML test, the lists.
      VsaSlot* slot = VsaSlotAt(1);
      char startMimeText[VSA_DETAILS_SIZE], startEncoding[VSA_DETAILS_SIZE], startTextBuf[VSA_DETAILS_SIZE];
      const double threeNs = per_call_ns([&] {
        VsaMagicDetails(slot, bytes, length, startMimeText, startEncoding, startTextBuf, VSA_DETAILS_SIZE);
      });
      const std::string startMime = startMimeText;
      const std::string startText = startTextBuf;
      const double exceptionsNs = per_call_ns([&] {
        std::snprintf(mime, sizeof mime, "%s", startMime.c_str());
        std::snprintf(description, sizeof description, "%s", startText.c_str());
        MimeExBuffer(s.name.c_str(), bytes, length, extension, mime, description, nullptr, 0);
      });
      const double xmlNs = per_call_ns([&] { QFValidateXMLBuffer(bytes, length, mime, description); });
      std::snprintf(mime, sizeof mime, "%s", detected.c_str());
      const double filterNs = per_call_ns([&] { MimeFilter(nullptr, &options, length, extension, mime, text); });
      std::printf("%-6s %-9s %-48.48s %12.0f %12.0f %8.2f | %10.0f %10.0f %10.0f %10.0f\n",
                  size == 1024 ? "1KiB" : "1MiB", s.kind.c_str(), detected.c_str(), magicNs, oursNs, oursNs / magicNs,
                  threeNs, exceptionsNs, xmlNs, filterNs);
    }
  }
  free_mime_list(&gMimeExtMap);
  free_mime_list(&gMimeTranslation);
  {
    std::lock_guard lock(gMagicCS);
    VsaCloseSlotMagic(VsaSlotAt(1));
    VsaUnloadLib_libmagic();
  }
  magic_close(baseline);
  std::filesystem::remove_all(base);
  return 0;
}
