// The three functions the engine library exports, and nothing else: they check the caller's
// parameter lists, keep the initialised engines by handle, and hand the work to the engine.
//
// Test hook, compiled only into the tests' own build of the library (QF_STANDIN_TEST_SWITCHES,
// never installed): when MSCAN_TAG_LOG names a file, every call appends one line with the
// function's name and the tags of its list in the order received ("AVScanObject 100 601 502 404
// 101 7").
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "mscan64a/av_engine.h"

#define MSCAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace mscan {
namespace {

// Longer lists are not from a well-behaved caller.
constexpr uint16_t kMaxListEntries = 64;

class Registry {
 public:
  uint64_t Add(std::unique_ptr<Engine> engine) {
    std::lock_guard<std::mutex> lock(lock_);
    uint64_t handle = ++last_;
    engines_[handle] = std::move(engine);
    return handle;
  }
  Engine* Find(uint64_t handle) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = engines_.find(handle);
    return it == engines_.end() ? nullptr : it->second.get();
  }
  bool Remove(uint64_t handle) {
    std::unique_ptr<Engine> engine;
    std::lock_guard<std::mutex> lock(lock_);
    auto it = engines_.find(handle);
    if (it == engines_.end()) return false;
    engine = std::move(it->second);
    engines_.erase(it);
    return true;
  }

 private:
  std::mutex lock_;
  uint64_t last_ = 0;
  // Engines still open when the library is unloaded are released with it, their private
  // directories included.
  std::map<uint64_t, std::unique_ptr<Engine>> engines_;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Engines whose start failed: they only describe the sets they were given, and their
// descriptions must stay valid for the caller, so they are kept until the library is unloaded.
class FailedStarts {
 public:
  void Keep(std::unique_ptr<Engine> engine) {
    std::lock_guard<std::mutex> lock(lock_);
    engines_.push_back(std::move(engine));
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

FailedStarts& failed_starts() {
  static FailedStarts instance;
  return instance;
}

// The entries of a list, or nullptr when the list is not well-formed.
const AV_PARAM* entries_of(const AV_PARAMLIST* list) {
  if (!list || list->size != sizeof(AV_PARAMLIST) || list->count > kMaxListEntries) return nullptr;
  const AV_PARAM* entries = AvListEntries(list);
  if (list->count > 0 && !entries) return nullptr;
  for (uint16_t i = 0; i < list->count; ++i) {
    if (entries[i].size != sizeof(AV_PARAM)) return nullptr;
  }
  return entries;
}

const AV_PARAM* find_tag(const AV_PARAMLIST* list, const AV_PARAM* entries, uint16_t tag) {
  for (uint16_t i = 0; i < list->count; ++i) {
    if (entries[i].tag == tag) return &entries[i];
  }
  return nullptr;
}

#ifdef QF_STANDIN_TEST_SWITCHES
void log_tags(const char* function, const AV_PARAMLIST* list) {
  const char* path = std::getenv("MSCAN_TAG_LOG");
  if (!path || !*path) return;
  std::string line = function;
  const AV_PARAM* entries = entries_of(list);
  if (entries) {
    for (uint16_t i = 0; i < list->count; ++i) line += " " + std::to_string(entries[i].tag);
  } else {
    line += " (malformed)";
  }
  line += "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}
#else
void log_tags(const char*, const AV_PARAMLIST*) {}
#endif

// The paths of a virus-data set; false when the set is malformed or does not hold `expected`
// files.
bool dat_paths(const AV_PARAM* param, uint16_t expected, std::vector<std::string>* out) {
  const AV_DATSET* set = AvPointer<const AV_DATSET>(param->value);
  if (!set || set->size != sizeof(AV_DATSET) || set->nfiles != expected) return false;
  const uint64_t* files = AvPointer<const uint64_t>(set->files);
  if (!files) return false;
  for (uint16_t i = 0; i < expected; ++i) {
    uint64_t value;
    std::memcpy(&value, files + i, sizeof value);
    const char* path = AvPointer<const char>(value);
    if (!path || !*path) return false;
    out->emplace_back(path);
  }
  return true;
}

bool is_directory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

uint16_t initialise(const AV_PARAMLIST* list, AV_INITRESULT* result) {
  if (!result || result->size != sizeof(AV_INITRESULT)) return AV_STATUS_BAD_LIST;
  const AV_PARAM* entries = entries_of(list);
  if (!entries) return AV_STATUS_BAD_LIST;
  const AV_PARAM* version = find_tag(list, entries, AV_TAG_APIVERSION);
  if (!version || version->value != AV_INTERFACE_VERSION) return AV_STATUS_BAD_VERSION;
  // The callback is kept for the caller's sake but never called here: the caller's scan state
  // does not exist before its first scan.
  const AV_PARAM* callback = find_tag(list, entries, AV_TAG_CALLBACK);
  const AV_PARAM* datset = find_tag(list, entries, AV_TAG_DATSET);
  const AV_PARAM* enginedir = find_tag(list, entries, AV_TAG_ENGINEDIR);
  if (!callback || callback->value == 0 || !datset || !enginedir) return AV_STATUS_BAD_LIST;

  EngineRequest request;
  const char* dir = AvPointer<const char>(enginedir->value);
  if (!dir || enginedir->length != std::strlen(dir) + 1 || !is_directory(dir)) return AV_STATUS_BAD_LIST;
  request.engine_dir = dir;
  if (!dat_paths(datset, 3, &request.main_files)) return AV_STATUS_BAD_LIST;
  if (const AV_PARAM* extra = find_tag(list, entries, AV_TAG_EXTRADAT)) {
    std::vector<std::string> paths;
    if (!dat_paths(extra, 1, &paths)) return AV_STATUS_BAD_LIST;
    request.extra_file = paths[0];
  }

  std::unique_ptr<Engine> engine;
  uint16_t status = Engine::Create(request, &engine);
  if (status != AV_OK) {
    if (engine) {
      engine->Describe(result);
      failed_starts().Keep(std::move(engine));
    }
    return status;
  }
  engine->Describe(result);
  result->handle = registry().Add(std::move(engine));
  return AV_OK;
}

uint16_t scan(uint64_t handle, const AV_PARAMLIST* list) {
  Engine* engine = registry().Find(handle);
  if (!engine) return AV_STATUS_BAD_HANDLE;
  const AV_PARAM* entries = entries_of(list);
  if (!entries) return AV_STATUS_BAD_LIST;
  const AV_PARAM* callback = find_tag(list, entries, AV_TAG_CALLBACK);
  const AV_PARAM* context = find_tag(list, entries, AV_TAG_SCANINFO);
  const AV_PARAM* object_param = find_tag(list, entries, AV_TAG_OBJECT);
  if (!callback || callback->value == 0 || !context || !object_param) return AV_STATUS_BAD_LIST;
  const AV_OBJECT* object = AvPointer<const AV_OBJECT>(object_param->value);
  if (!object || object->size != sizeof(AV_OBJECT) || object->stream == 0) return AV_STATUS_BAD_OBJECT;

  ScanSettings settings;
  settings.extract = find_tag(list, entries, AV_TAG_EXTRACT) != nullptr;
  settings.heuristics = find_tag(list, entries, AV_TAG_HEURISTICS) != nullptr;
  settings.all_matches = find_tag(list, entries, AV_TAG_ALLMATCHES) != nullptr;
  if (const AV_PARAM* depth = find_tag(list, entries, AV_TAG_MAXDEPTH)) {
    settings.max_depth = depth->value < 1 ? 1 : depth->value > 64 ? 64 : static_cast<uint32_t>(depth->value);
  }
  return engine->Scan(AvPointer<std::remove_pointer_t<AV_CALLBACK>>(callback->value), context->value,
                      object->stream, settings);
}

}  // namespace
}  // namespace mscan

MSCAN_EXPORT uint16_t AVInitialise(const AV_PARAMLIST* parameters, AV_INITRESULT* result) {
  mscan::log_tags("AVInitialise", parameters);
  try {
    return mscan::initialise(parameters, result);
  } catch (...) {
    return AV_STATUS_ENGINE;
  }
}

MSCAN_EXPORT uint16_t AVScanObject(uint64_t handle, const AV_PARAMLIST* parameters, uint64_t reserved) {
  (void)reserved;
  mscan::log_tags("AVScanObject", parameters);
  try {
    return mscan::scan(handle, parameters);
  } catch (...) {
    return AV_STATUS_ENGINE;
  }
}

MSCAN_EXPORT uint16_t AVClose(uint64_t handle) {
  return mscan::registry().Remove(handle) ? AV_OK : AV_STATUS_BAD_HANDLE;
}
