// Engine start-up: the initialisation list (callback, virus-data sets, engine folder, interface
// version), the report of what the engine loaded, and the scan list every request reuses.
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace {

// Deepest archive nesting the engine is asked to open: one level per entry of scan_info.
constexpr uint64_t kMaxDepth = AV_MAX_LEVELS;

// The callback travels to the engine as a plain 64-bit address. Both the initialisation list and
// the scan list carry this same value, so every engine event reaches SeaCallback.
uint64_t callback_value() { return reinterpret_cast<uintptr_t>(&SeaCallback); }

// Writes one entry at position *count and then advances the count. Nothing checks the count here,
// so the caller's array must have room for every add it makes.
void add(AV_PARAM* entries, uint16_t* count, uint16_t tag, uint32_t length, uint64_t value) {
  AV_PARAM& p = entries[(*count)++];
  p.size = sizeof(AV_PARAM);
  p.tag = tag;
  p.length = length;
  p.value = value;
}

// Gives true only when the size can be read and is above zero. A missing file and an empty file
// both give false, so an empty extra virus-data file is never offered to the engine.
bool file_not_empty(const std::string& path) {
  uint64_t size = 0;
  return HlpGetFileSize(path.c_str(), &size) == 0 && size > 0;
}

// The engine's descriptions live in its own memory; pointers are read as values so that an
// unaligned array cannot trip the sanitizers.
template <class T>
const T* element(uint64_t array, size_t index) {
  // The array value is the address of an array of pointers. Entry n is copied out as eight bytes
  // at offset n times eight, so index 2 reads bytes 16 to 23. It is then turned back into a typed
  // pointer, and a null array gives nullptr.
  const T* const* pointers = AvPointer<const T* const>(array);
  if (!pointers) return nullptr;
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(pointers) + index * sizeof value, sizeof value);
  return AvPointer<const T>(value);
}

// Rebuilds engine->sets from init_result on each call, clearing it first and skipping null
// descriptions. DATVersion and signatures come from the first set kept: a set of version 10.3 with
// 5000 viruses and 200 variants gives "10.3" and 5200. Without a set, signatures is 0 and
// DATVersion keeps its previous text.
void report_sets(SeaMcAfeeEngine* engine) {
  const AV_INITRESULT& r = engine->init_result;
  engine->sets.clear();
  if (r.nsets == 0 || r.sets == 0) {
    QFTrcLog(3, "No DAT set structure is configured");
    engine->signatures = 0;
    return;
  }
  QFTrcLog(6, "Number of DAT set structures = %d", r.nsets);
  for (uint16_t n = 0; n < r.nsets; ++n) {
    const AV_DATSETINFO* info = element<AV_DATSETINFO>(r.sets, n);
    if (!info) continue;
    SeaDatSet set;
    set.type = info->type;
    set.major = info->major;
    set.minor = info->minor;
    set.viruses = info->viruses;
    set.variants = info->variants;
    set.status = info->status;
    // The count is 1-based for the log lines only; n still indexes the engine's array.
    int k = n + 1;
    QFTrcLog(6, " - DAT set %d: type = %d", k, set.type);
    QFTrcLog(6, " - DAT set %d: version = %d.%d", k, static_cast<int>(set.major), static_cast<int>(set.minor));
    QFTrcLog(6, " - DAT set %d: nviruses = %d", k, static_cast<int>(set.viruses));
    QFTrcLog(6, " - DAT set %d: nvariants = %d", k, static_cast<int>(set.variants));
    QFTrcLog(6, " - DAT set %d: status = %d", k, set.status);
    QFTrcLog(6, " - DAT set %d: DAT files = %d", k, info->nfiles);
    // A set without files is still kept, with an empty file list, so the details file shows its
    // header but no file lines.
    if (info->nfiles == 0 || info->files == 0) QFTrcLog(3, "No DAT file is configured");
    // Checking files on every pass means a null file array is never read, even when nfiles is
    // above zero.
    for (uint16_t m = 0; info->files != 0 && m < info->nfiles; ++m) {
      const AV_DATFILEINFO* f = element<AV_DATFILEINFO>(info->files, m);
      if (!f) continue;
      SeaDatFile file;
      file.type = f->type;
      const char* path = AvPointer<const char>(f->path);
      file.path = path ? path : "";
      file.day = AvDosDay(f->date);
      file.month = AvDosMonth(f->date);
      file.year = AvDosYear(f->date);
      file.status = f->status;
      QFTrcLog(6, "   - DAT file %d: type = %d", m + 1, file.type);
      QFTrcLog(6, "   - DAT file %d: name = %s", m + 1, file.path.c_str());
      QFTrcLog(6, "   - DAT file %d: date = %d.%d.%d", m + 1, file.day, file.month, file.year);
      QFTrcLog(6, "   - DAT file %d: status = %d", m + 1, file.status);
      set.files.push_back(std::move(file));
    }
    engine->sets.push_back(std::move(set));
  }
  // Every description may have been null, which leaves no set to take versions from.
  if (engine->sets.empty()) {
    engine->signatures = 0;
    return;
  }
  const SeaDatSet& first = engine->sets.front();
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(first.major), static_cast<int>(first.minor));
  engine->DATVersion = text;
  engine->signatures = first.viruses + first.variants;
}

// Seven entries are built once, and every request reuses them. SetExtractPolicy later removes the
// extract tag and may append it again at the end, so entry order can change between scans. The
// scan-info and object entries hold addresses of the engine's own members, which the callback and
// object I/O compare against, so those members must not move while the list is in use.
void build_scan_list(SeaMcAfeeEngine* engine) {
  uint16_t count = 0;
  add(engine->parameters, &count, AV_TAG_CALLBACK, 8, callback_value());
  add(engine->parameters, &count, AV_TAG_MAXDEPTH, 8, kMaxDepth);
  add(engine->parameters, &count, AV_TAG_ALLMATCHES, 0, 0);
  add(engine->parameters, &count, AV_TAG_EXTRACT, 0, 0);
  add(engine->parameters, &count, AV_TAG_HEURISTICS, 0, 0);
  add(engine->parameters, &count, AV_TAG_SCANINFO, sizeof(AV_SCANINFO), AvValue(engine->scan_info.get()));
  add(engine->parameters, &count, AV_TAG_OBJECT, sizeof(AV_OBJECT), AvValue(&engine->object));
  engine->scan_parameters.size = sizeof(AV_PARAMLIST);
  engine->scan_parameters.count = count;
  AvSetListEntries(&engine->scan_parameters, engine->parameters);
}

// What the engine's start statuses mean; the file it blames is named beside.
std::string start_status_text(uint16_t status) {
  // Six statuses have their own text; any other status, including ones the engine adds later,
  // reads "unknown engine status".
  switch (status) {
    case AV_STATUS_BAD_LIST: return "the engine refused its initialisation list";
    case AV_STATUS_BAD_VERSION: return "the engine does not support this interface version";
    case AV_STATUS_DAT_MISSING: return "virus-data file cannot be read";
    case AV_STATUS_DAT_INVALID: return "virus-data file damaged or not the engine's";
    case AV_STATUS_NO_SIGNATURES: return "the virus data holds no signature";
    case AV_STATUS_ENGINE: return "the scanning core failed";
    default: return "unknown engine status";
  }
}

}  // namespace

// Scans sets in order for the first one with a non-zero status and a file array. Within it, the
// first file with a non-zero status and a readable path is blamed, which ends both loops. The
// result is "path: text", or the text alone when no file is blamed. *file, when given, receives
// the path or an empty string.
std::string SeaEngineStartError(uint16_t status, const AV_INITRESULT& result, std::string* file) {
  std::string blamed;
  for (uint16_t n = 0; blamed.empty() && result.sets != 0 && n < result.nsets; ++n) {
    const AV_DATSETINFO* set = element<AV_DATSETINFO>(result.sets, n);
    // A set whose own status is 0 is passed over, whatever the statuses of its files.
    if (!set || set->status == 0 || set->files == 0) continue;
    for (uint16_t m = 0; m < set->nfiles; ++m) {
      const AV_DATFILEINFO* f = element<AV_DATFILEINFO>(set->files, m);
      const char* path = f ? AvPointer<const char>(f->path) : nullptr;
      if (f && f->status != 0 && path) {
        blamed = path;
        break;
      }
    }
  }
  if (file) *file = blamed;
  std::string text = start_status_text(status);
  return blamed.empty() ? text : blamed + ": " + text;
}

// Every pointer in the list points into this stack frame: paths, the file-name arrays, both sets
// and entries. They stay valid only for the AVInitialise call. A failure to build the paths comes
// back as AV_STATUS_DAT_MISSING, and the engine is then not called.
uint16_t SeaInitialiseEngine(SeaMcAfeeEngine* engine, AV_INITRESULT* result) {
  SeaEnginePaths paths;
  std::string why;
  if (!SeaMakeEnginePaths(*engine, &paths, &why)) {
    QFTrcLog(3, "SeaInitialiseEngine(): %s", why.c_str());
    return AV_STATUS_DAT_MISSING;
  }
  QFTrcLog(7, "SeaInitialiseEngine(): engineDirectory = %s", paths.engine_dir.c_str());
  QFTrcLog(7, "SeaInitialiseEngine(): avvnames_dat = %s", paths.avvnames.c_str());
  QFTrcLog(7, "SeaInitialiseEngine(): avvscan_dat = %s", paths.avvscan.c_str());
  QFTrcLog(7, "SeaInitialiseEngine(): avvclean_dat = %s", paths.avvclean.c_str());

  // The main set always names three files, in the order names, scan, clean.
  const char* main_files[3] = {paths.avvnames.c_str(), paths.avvscan.c_str(), paths.avvclean.c_str()};
  AV_DATSET main{};
  main.size = sizeof main;
  main.nfiles = 3;
  main.files = AvValue(main_files);
  const char* extra_files[1] = {paths.extra.c_str()};
  AV_DATSET extra{};
  extra.size = sizeof extra;
  extra.nfiles = 1;
  extra.files = AvValue(extra_files);

  AV_PARAM entries[AV_INIT_LIST_ENTRIES]{};
  uint16_t count = 0;
  add(entries, &count, AV_TAG_CALLBACK, 8, callback_value());
  add(entries, &count, AV_TAG_DATSET, sizeof main, AvValue(&main));
  // Only a non-empty extra file is added, so the list holds four or five entries.
  if (file_not_empty(paths.extra)) {
    QFTrcLog(7, "SeaInitialiseEngine(): EXTRA.DAT found: %s", paths.extra.c_str());
    add(entries, &count, AV_TAG_EXTRADAT, sizeof extra, AvValue(&extra));
  }
  // The length counts the terminating zero of the folder text.
  add(entries, &count, AV_TAG_ENGINEDIR, static_cast<uint32_t>(paths.engine_dir.size() + 1),
      AvValue(paths.engine_dir.c_str()));
  add(entries, &count, AV_TAG_APIVERSION, 8, AV_INTERFACE_VERSION);
  AV_PARAMLIST list{};
  list.size = sizeof list;
  list.count = count;
  AvSetListEntries(&list, entries);

  QFTrcLog(7, "SeaInitialiseEngine(): Calling AVInitialise()...");
  // A missing AVInitialise gives AV_STATUS_BAD_HANDLE instead of a call through a null pointer.
  uint16_t status = engine->AVInitialise ? engine->AVInitialise(&list, result) : AV_STATUS_BAD_HANDLE;
  QFTrcLog(7, "SeaInitialiseEngine(): AVInitialise() returned %d", status);
  return status;
}

// The result is zeroed and its size set before the engine fills it. On failure, start_error is
// built from the status and whatever the engine reported, and the non-zero status is returned. On
// success, the versions, the set report and the scan list are filled in that order, and 0 is
// returned.
int SeaStartEngine(SeaMcAfeeEngine* engine) {
  std::memset(&engine->init_result, 0, sizeof engine->init_result);
  engine->init_result.size = sizeof(AV_INITRESULT);
  engine->start_error.clear();
  uint16_t status = SeaInitialiseEngine(engine, &engine->init_result);
  if (status != AV_OK) {
    engine->start_error = SeaEngineStartError(status, engine->init_result);
    QFTrcLog(2, "Engine failed to initialize (error: %d). Terminating", status);
    QFTrcLog(2, "Engine start failed: %s", engine->start_error.c_str());
    return status;
  }
  const AV_INITRESULT& r = engine->init_result;
  engine->version[0] = r.major;
  engine->version[1] = r.minor;
  engine->version[2] = r.build;
  QFTrcLog(6, "Engine is initialized: version = %d.%d.%d", static_cast<int>(r.major), static_cast<int>(r.minor),
           static_cast<int>(r.build));
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d", static_cast<int>(r.major), static_cast<int>(r.minor),
                static_cast<int>(r.build));
  engine->EngineVersion = text;
  report_sets(engine);
  QFTrcLog(7, "Initializing memory");
  build_scan_list(engine);
  return 0;
}
