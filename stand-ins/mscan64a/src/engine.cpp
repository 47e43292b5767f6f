// Engine start-up from the virus-data files, and what the engine reports about itself. An engine
// that ends up with no signatures refuses to start: the core would otherwise answer "clean" to
// every object.
#include "engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "mscan64a/dat_format.h"
#include "scan_session.h"

namespace mscan {

namespace {

// Reads a whole virus-data file; false when it cannot be read or is larger than any of ours.
bool read_file(const std::string& path, std::string* text) {
  // fstat confirms a regular file no larger than kDatMaxBytes before any memory is allocated. The
  // loop retries on EINTR and stops at end of file, then shrinks the text to what was read, so a
  // file that shrank meanwhile gives the shorter text for ParseDat to judge.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kDatMaxBytes) {
    close(fd);
    return false;
  }
  text->resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < text->size()) {
    ssize_t n = read(fd, text->data() + done, text->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  text->resize(done);
  return true;
}

// An unreadable file gives AV_STATUS_DAT_MISSING. A file that does not parse, or whose header
// names a different kind than its slot expects (a clean file given where the names file belongs),
// gives AV_STATUS_DAT_INVALID.
uint16_t load_dat(const std::string& path, DatKind kind, DatFile* out) {
  std::string text;
  if (!read_file(path, &text)) return AV_STATUS_DAT_MISSING;
  std::string error;
  if (!ParseDat(text, out, &error) || out->kind != kind) return AV_STATUS_DAT_INVALID;
  return AV_OK;
}

// Counts distinct threat names, so ids that share a name count once: names "A", "A", "B" give 2.
uint32_t distinct_names(const DatFile& file) {
  std::set<std::string> names;
  for (const DatName& n : file.names) names.insert(n.name);
  return static_cast<uint32_t>(names.size());
}

}  // namespace

// The engine is handed out even when Load fails, so the caller can still describe the sets it was
// given.
uint16_t Engine::Create(const EngineRequest& request, std::unique_ptr<Engine>* out) {
  std::unique_ptr<Engine> engine(new Engine());
  uint16_t status = engine->Load(request);
  *out = std::move(engine);
  return status;
}

// Rebuilds the set descriptions from the request's paths alone, without versions or dates, since
// the files may not have parsed. Files are numbered 0 to 2 for the main set and 3 for the extra
// file; `first` is the number of a set's first file. With file 1, the scan file and the main set
// carry the status.
uint16_t Engine::Fail(const EngineRequest& request, uint16_t status, int file) {
  // The core and whatever it had read go at once: this engine only describes why it failed.
  core_.reset();
  threats_.clear();
  sets_.clear();
  auto add_set = [&](uint16_t type, const std::vector<std::string>& paths, const uint16_t* types, int first) {
    auto set = std::make_unique<SetInfo>();
    set->info.size = sizeof(AV_DATSETINFO);
    set->info.index = static_cast<uint16_t>(sets_.size() + 1);
    set->info.type = type;
    for (size_t i = 0; i < paths.size(); ++i) {
      FileInfo info;
      info.path = paths[i];
      info.info.size = sizeof(AV_DATFILEINFO);
      info.info.type = types[i];
      if (file == first + static_cast<int>(i)) {
        info.info.status = status;
        set->info.status = status;
      }
      set->files.push_back(std::move(info));
    }
    sets_.push_back(std::move(set));
  };
  static constexpr uint16_t kMainTypes[] = {AV_DATFILE_NAMES, AV_DATFILE_SCAN, AV_DATFILE_CLEAN};
  static constexpr uint16_t kExtraType[] = {AV_DATFILE_EXTRA};
  add_set(AV_DATSET_MAIN, request.main_files, kMainTypes, 0);
  // With file -1 no file is marked, so the main set, which is always present, carries the status.
  if (file < 0) sets_.front()->info.status = status;
  if (!request.extra_file.empty()) add_set(AV_DATSET_EXTRA, {request.extra_file}, kExtraType, 3);
  Publish();
  return status;
}

// Steps in order: read all files, check that their releases match, open the core, hand it the
// signatures, compile, then describe the sets. Only major.minor is compared, not the dates.
uint16_t Engine::Load(const EngineRequest& request) {
  static constexpr DatKind kMainKinds[] = {DatKind::kNames, DatKind::kScan, DatKind::kClean};
  static constexpr uint16_t kMainTypes[] = {AV_DATFILE_NAMES, AV_DATFILE_SCAN, AV_DATFILE_CLEAN};
  if (request.main_files.size() != 3) return AV_STATUS_BAD_LIST;

  std::vector<DatFile> main(3);
  for (size_t i = 0; i < 3; ++i) {
    uint16_t status = load_dat(request.main_files[i], kMainKinds[i], &main[i]);
    if (status != AV_OK) return Fail(request, status, static_cast<int>(i));
  }
  // The three files of a set are released together; a mixture would name threats the scan
  // file does not detect. The names file gives the release; a file of another one is to blame.
  for (size_t i = 1; i < 3; ++i) {
    if (main[i].major != main[0].major || main[i].minor != main[0].minor) {
      return Fail(request, AV_STATUS_DAT_INVALID, static_cast<int>(i));
    }
  }
  DatFile extra;
  bool have_extra = !request.extra_file.empty();
  if (have_extra) {
    uint16_t status = load_dat(request.extra_file, DatKind::kExtra, &extra);
    if (status != AV_OK) return Fail(request, status, 3);
  }

  std::string error;
  if (!core_->Open(&error)) return Fail(request, AV_STATUS_ENGINE, -1);
  ScanSession::Attach(core_->engine());

  std::set<std::string> clean;
  // A later file overwrites threats_ entries with the same id, so the extra file's name and type
  // replace the main set's. Clean ids from every file are gathered before cleanable is set, so an
  // id listed as cleanable in the extra file also applies to a main-file threat. A failed Add
  // blames the file being taken.
  auto take = [&](const DatFile& f, unsigned* count) {
    for (const DatName& n : f.names) threats_[n.id] = Threat{n.name, n.type, false};
    clean.insert(f.clean.begin(), f.clean.end());
    for (const DatSignatures& s : f.signatures) {
      if (!core_->Add(s.format, s.lines, count, &error)) return false;
    }
    return true;
  };
  unsigned main_count = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (!take(main[i], &main_count)) return Fail(request, AV_STATUS_DAT_INVALID, static_cast<int>(i));
  }
  unsigned extra_count = 0;
  if (have_extra && !take(extra, &extra_count)) return Fail(request, AV_STATUS_DAT_INVALID, 3);
  // Only ids that have a names entry can become cleanable; a clean id without one has no effect.
  for (auto& [id, threat] : threats_) threat.cleanable = clean.count(id) > 0;

  signatures_ = main_count + extra_count;
  if (signatures_ == 0) return Fail(request, AV_STATUS_NO_SIGNATURES, -1);
  if (!core_->Compile(&error)) return Fail(request, AV_STATUS_ENGINE, -1);

  auto add_set = [&](uint16_t type, const DatFile& version, uint32_t viruses, unsigned count) {
    auto set = std::make_unique<SetInfo>();
    set->info.size = sizeof(AV_DATSETINFO);
    set->info.index = static_cast<uint16_t>(sets_.size() + 1);
    set->info.type = type;
    set->info.major = version.major;
    set->info.minor = version.minor;
    set->info.viruses = viruses;
    // Variants are the signatures beyond the distinct names: 120 signatures and 100 names give 20,
    // and fewer signatures than names give 0 rather than wrapping around.
    set->info.variants = count > viruses ? count - viruses : 0;
    sets_.push_back(std::move(set));
    return sets_.back().get();
  };
  auto add_file = [](SetInfo* set, const std::string& path, uint16_t type, const DatFile& f) {
    FileInfo file;
    file.path = path;
    file.info.size = sizeof(AV_DATFILEINFO);
    file.info.type = type;
    file.info.date = AvDosDate(f.year, f.month, f.day);
    set->files.push_back(std::move(file));
  };
  // The main set takes its version from the names file; each file keeps its own date.
  SetInfo* set = add_set(AV_DATSET_MAIN, main[0], distinct_names(main[0]), main_count);
  for (size_t i = 0; i < 3; ++i) add_file(set, request.main_files[i], kMainTypes[i], main[i]);
  if (have_extra) {
    set = add_set(AV_DATSET_EXTRA, extra, distinct_names(extra), extra_count);
    add_file(set, request.extra_file, AV_DATFILE_EXTRA, extra);
  }
  Publish();
  return AV_OK;
}

// Points the descriptions at their now settled strings and arrays.
void Engine::Publish() {
  // The pointers lead into the sets' strings and vectors. SetInfo is held by unique_ptr, so a
  // set's address survives sets_ growing. file_pointers is rebuilt only once a set's files are
  // final, since push_back can move FileInfo objects.
  set_pointers_.clear();
  for (auto& set : sets_) {
    set->file_pointers.clear();
    for (FileInfo& file : set->files) {
      file.info.path = AvValue(file.path.c_str());
      set->file_pointers.push_back(&file.info);
    }
    set->info.nfiles = static_cast<uint16_t>(set->files.size());
    set->info.files = AvValue(set->file_pointers.data());
    set_pointers_.push_back(&set->info);
  }
}

// The sets pointer leads into this engine's own storage and is valid only while the engine exists.
void Engine::Describe(AV_INITRESULT* result) const {
  result->major = kEngineMajor;
  result->minor = kEngineMinor;
  result->build = cl_retflevel();
  result->nsets = static_cast<uint16_t>(set_pointers_.size());
  result->sets = AvValue(set_pointers_.data());
}

// std::less<> on threats_ lets find take the string_view directly. The suffix is stripped only
// when text precedes it: "Foo.UNOFFICIAL" becomes "Foo", while ".UNOFFICIAL" alone is left as it
// is.
const Threat* Engine::Lookup(std::string_view core_name) const {
  // The core marks signatures that did not come from its own signed databases.
  constexpr std::string_view kSuffix = ".UNOFFICIAL";
  if (core_name.size() > kSuffix.size() && core_name.substr(core_name.size() - kSuffix.size()) == kSuffix) {
    core_name.remove_suffix(kSuffix.size());
  }
  auto it = threats_.find(core_name);
  return it == threats_.end() ? nullptr : &it->second;
}

// The lock is held for the whole scan, because SetMaxDepth changes a setting of the shared core
// that the session's scan then uses.
uint16_t Engine::Scan(AV_CALLBACK callback, uint64_t context, uint64_t stream, const ScanSettings& settings) {
  // The core's limits are engine-wide settings; one scan at a time keeps them per scan.
  std::lock_guard<std::mutex> lock(scan_lock_);
  core_->SetMaxDepth(settings.max_depth);
  ScanSession session(*this, core_->engine(), callback, context, stream);
  return session.Run(settings);
}

}  // namespace mscan
