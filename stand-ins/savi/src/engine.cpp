// The engine of SAVI.so: settings, virus data loaded on first use from the folder it was given
// (the caller names the folder after initialising the engine), sweeps of memory buffers with
// libclamav reporting every match, and disinfection of a buffer in place with what the virus data
// says about each virus, followed by a fresh sweep of the cleaned bytes.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "clam_core.h"
#include "core_gaps.h"
#include "faults.h"
#include "runtime/utf16.h"
#include "objects.h"
#include "savi/sav_format.h"
#include "savi/savi.h"

namespace savi {

namespace {

// The engine's own version.
constexpr uint32_t kEngineVersion = 0x00010200;
// Version text that GetVirusEngineInfo copies out through CopyText, cut to fit the caller's buffer
// less one unit for the terminator.
constexpr char16_t kEngineVersionText[] = u"1.2.0";

// Lookup strips this suffix before searching the virus data, so a core name "Foo.UNOFFICIAL" finds
// the entry with id "Foo".
constexpr std::string_view kUnofficial = ".UNOFFICIAL";
// Sweep matches this as a prefix, so any core name that begins with it marks the sweep as
// encrypted instead of becoming a finding.
constexpr std::string_view kEncrypted = "Heuristics.Encrypted";

// Each byte becomes one code unit of the same value, with no UTF-8 decoding.
std::u16string widen(std::string_view text) {
  // Names and ids in the virus data are printable ASCII.
  return std::u16string(text.begin(), text.end());
}

// Settings arrive as UTF-16; folders become UTF-8 paths. Unpaired surrogates fail.
bool narrow(const char16_t* text, std::string* out) {
  // Cleared first, so a null text leaves out empty and returns false without calling the
  // converter.
  out->clear();
  return text && HlpUtf16ToUtf8(text, out);
}

// Reads the whole file as bytes; false only when it cannot be opened or the input stream ends in a
// failed state. An empty file yields an empty string and succeeds here, leaving ParseSav to judge
// it.
bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return static_cast<bool>(in) || in.eof();
}

SaviSystemTime time_of(const SavFile& f) {
  // Value-initialised, so every field not copied below stays zero.
  SaviSystemTime t{};
  t.year = static_cast<uint16_t>(f.year);
  t.month = static_cast<uint16_t>(f.month);
  t.day = static_cast<uint16_t>(f.day);
  t.hour = static_cast<uint16_t>(f.hour);
  t.minute = static_cast<uint16_t>(f.minute);
  return t;
}

// What one loaded set of virus data holds.
struct VirusData {
  mscan::ClamCore core;
  // Keyed by virus id. The transparent comparator lets Lookup search with a string_view without
  // building a string; on a duplicate id, the entry from the file read later wins.
  std::map<std::string, SavVirus, std::less<>> viruses;
  SaviSystemTime main_date{};
  // Total signature count reported by core.Add across all files; GetVirusEngineInfo hands it out
  // as the virus count.
  unsigned signatures = 0;
  // One entry per identity file, in the sorted file-name order Load reads them.
  std::vector<IdentityInfo> identities;
};

// The matches of one sweep.
struct SweepState {
  // Every name the found callback reported during one scan, in order and with duplicates kept.
  std::vector<std::string> names;
  bool cut = false;  // a member reached the core's limits, so part of the object was never looked at
};

// The context is the SweepState that Sweep passes to cl_scanmap_callback; because Sweep asks for
// all matches, the core calls this once for each match.
void found_hook(int, const char* name, void* context) {
  if (context && name) static_cast<SweepState*>(context)->names.emplace_back(name);
}

// The core cuts an unpacked member at its file-size limit when the container did not declare the
// member's size (a streamed ZIP entry, a compressed stream) and scans only the part it kept.
cl_error_t inspect_hook(int, const char*, const char**, size_t, const char*, size_t size, const char*, uint32_t level,
                        uint32_t, void* context) {
  // Level 0 is the swept buffer itself, so only unpacked members count. A member whose size
  // reaches the max_file_size of a default-constructed CoreLimits marks the sweep as cut.
  // Returning CL_CLEAN lets the scan go on.
  if (context && level > 0 && size >= mscan::CoreLimits{}.max_file_size) static_cast<SweepState*>(context)->cut = true;
  return CL_CLEAN;
}

// Names beginning with this are not findings; Sweep treats them like inspect_hook's cut flag.
constexpr std::string_view kLimitsExceeded = "Heuristics.Limits.Exceeded";

// Engine settings that SetConfigValue changes. Sweep reads archives to drop archive parsing, and
// SweepBuffer logs it.
struct Options {
  bool archives = true;
  bool concatenated = true;
  bool full_sweep = true;
  bool auto_stop = false;
  bool mobile = false;
};

// Created by factory_create with one reference that belongs to the caller, and deleted when
// ReleaseFn brings the count to zero. Callers hold only the SaviEngine pointer; from() maps it
// back to the object.
class Engine {
 public:
  // The shell pairs the vtable pointer with this object. from() depends on the interface pointer
  // being the shell's own address.
  Engine() { shell_ = {{&kVtbl}, this}; }
  SaviEngine* iface() { return &shell_.iface; }
  // Valid only for pointers obtained from iface(), because it reinterprets the interface address
  // as the Shell that holds it.
  static Engine* from(SaviEngine* iface) { return reinterpret_cast<Shell*>(iface)->self; }

  static const SaviEngineVtbl kVtbl;

 private:
  // iface must stay the first member; from() casts the interface address straight back to the
  // Shell.
  struct Shell {
    SaviEngine iface;
    Engine* self;
  };

  SaviHResult Load();
  SaviHResult Sweep(const std::u16string& location, const uint8_t* data, uint32_t length,
                    std::vector<SweepFinding>* found);
  SweepFinding FindingOf(const std::u16string& location, std::string_view core_name) const;
  const SavVirus* Lookup(std::string_view core_name) const;
  static SaviHResult Publish(std::vector<SweepFinding> found, const SaviGuid* iid, void** results);

  // Offers no further interface. *out is cleared anyway, so the caller never keeps a stale
  // pointer.
  static SaviHResult QueryInterface(SaviEngine*, const SaviGuid*, void** out) {
    if (out) *out = nullptr;
    return SAVI_E_NO_INTERFACE;
  }
  static uint32_t AddRefFn(SaviEngine* self) { return ++from(self)->refs_; }
  // Returns the count that is left. At zero the engine and its loaded virus data are destroyed,
  // and the caller's pointer is dead.
  static uint32_t ReleaseFn(SaviEngine* self) {
    Engine* e = from(self);
    uint32_t left = --e->refs_;
    if (left == 0) delete e;
    return left;
  }
  static SaviHResult InitializeEngine(SaviEngine* self);
  static SaviHResult GetVirusEngineInfo(SaviEngine* self, uint32_t* version, char16_t* text, uint32_t text_size,
                                        SaviSystemTime* date, uint32_t* viruses, void* reserved,
                                        const SaviGuid* iid, void** identities);
  static SaviHResult SetConfigValue(SaviEngine* self, const char16_t* name, uint32_t type, const char16_t* value);
  static SaviHResult SweepBuffer(SaviEngine* self, const char16_t* name, uint32_t length, uint8_t* data,
                                 const SaviGuid* iid, void** results);
  static SaviHResult DisinfectBuffer(SaviEngine* self, const char16_t* name, uint32_t length, uint8_t* data,
                                     const SaviGuid* iid, void** results);
  // Fills every vtable slot the engine does not serve.
  static SaviHResult Unused(void*) { return SAVI_E_NOT_IMPLEMENTED; }

  std::atomic<uint32_t> refs_{1};
  std::mutex lock_;
  bool initialised_ = false;
  std::string data_dir_;
  std::string ide_dir_;
  Options options_;
  std::unique_ptr<VirusData> data_;
  Shell shell_;
};

// Entries are positional and must follow the slot order of SaviEngineVtbl. Moving one entry would
// send callers to the wrong function.
const SaviEngineVtbl Engine::kVtbl = {
    QueryInterface, AddRefFn, ReleaseFn, InitializeEngine, Unused, Unused, GetVirusEngineInfo, Unused, Unused,
    Unused, Unused, Unused, SetConfigValue, Unused, Unused, Unused, Unused, Unused, Unused, Unused, Unused,
    Unused, SweepBuffer, Unused, Unused, DisinfectBuffer};

// Only the first call succeeds; later calls answer SAVI_E_ALREADY_INITIALISED. The forced status
// is checked before the flag is set, so a forced failure leaves the engine uninitialised and a
// later call can still succeed.
SaviHResult Engine::InitializeEngine(SaviEngine* self) {
  SaviHResult status;
  if (ForcedStatus("InitializeEngine", &status)) return status;
  Engine* e = from(self);
  std::lock_guard<std::mutex> hold(e->lock_);
  if (e->initialised_) return SAVI_E_ALREADY_INITIALISED;
  e->initialised_ = true;
  return SAVI_S_OK;
}

// Order matters here. The name is converted first so that the per-option switch
// "SetConfigValue.<name>" can be looked up. A forced status wins even over a value that fails to
// convert, and no setting is accepted before InitializeEngine. Example: "FullSweep",
// SAVI_TYPE_U32, "1" sets full_sweep true; "2" gives SAVI_E_INVALID_ARG.
SaviHResult Engine::SetConfigValue(SaviEngine* self, const char16_t* name_w, uint32_t type, const char16_t* value_w) {
  std::string name, value;
  if (!narrow(name_w, &name)) return SAVI_E_INVALID_ARG;
  SaviHResult status;
  if (ForcedStatus("SetConfigValue", &status) || ForcedStatus("SetConfigValue." + name, &status)) {
    LogCall("SetConfigValue " + name + " failed");
    return status;
  }
  if (!narrow(value_w, &value)) return SAVI_E_INVALID_ARG;
  Engine* e = from(self);
  std::lock_guard<std::mutex> hold(e->lock_);
  if (!e->initialised_) return SAVI_E_NOT_INITIALISED;
  struct Flag {
    const char* name;
    bool Options::*member;
  };
  static constexpr Flag kFlags[] = {{"GrpArchiveUnpack", &Options::archives},
                                    {"ConcatenatedArchives", &Options::concatenated},
                                    {"FullSweep", &Options::full_sweep},
                                    {"EnableAutoStop", &Options::auto_stop},
                                    {"ProductMobile", &Options::mobile}};
  // Folders must be text and non-empty. Setting the folder already in use keeps the loaded data; a
  // different folder drops it.
  if (name == "VirusDataDir" || name == "IdeDir") {
    if (type != SAVI_TYPE_TEXT) return SAVI_E_BAD_CONFIG_TYPE;
    if (value.empty()) return SAVI_E_INVALID_ARG;
    std::string& dir = name == "VirusDataDir" ? e->data_dir_ : e->ide_dir_;
    if (dir != value) {
      dir = value;
      e->data_.reset();  // the next use loads from the new folder
    }
  } else {
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags) {
      // Names are compared exactly, so a name that differs only in case gets
      // SAVI_E_BAD_CONFIG_NAME.
      if (name == f.name) flag = &f;
    }
    if (!flag) return SAVI_E_BAD_CONFIG_NAME;
    if (type != SAVI_TYPE_U32) return SAVI_E_BAD_CONFIG_TYPE;
    // U32 values still arrive as text, and only "0" and "1" are accepted.
    if (value != "0" && value != "1") return SAVI_E_INVALID_ARG;
    // The pointer to member picks which Options flag this entry sets.
    e->options_.*(flag->member) = value == "1";
  }
  LogCall("SetConfigValue " + name + "=" + value);
  return SAVI_S_OK;
}

// Reads the main body and the identity files and compiles their signatures. Virus data with no
// signature at all is refused: the core would call everything clean.
SaviHResult Engine::Load() {
  // Loaded data is reused until a folder setting drops it.
  if (data_) return SAVI_S_OK;
  // No folder has been set, so the disk is never touched.
  if (data_dir_.empty()) return SAVI_E_DATA_MISSING;
  auto data = std::make_unique<VirusData>();
  std::vector<SavFile> files;
  std::string text, error;
  // Any early return discards the partial data, so the next call starts over from the main file.
  if (!read_file(data_dir_ + "/" + kSavMainFile, &text)) return SAVI_E_DATA_MISSING;
  files.emplace_back();
  if (!ParseSav(text, &files.back(), &error) || files.back().kind != SavKind::kMain) return SAVI_E_DATA_INVALID;
  data->main_date = time_of(files.back());

  // Identity files come from IdeDir when it is set, and from the virus data folder otherwise.
  const std::string& ide_dir = ide_dir_.empty() ? data_dir_ : ide_dir_;
  std::vector<std::string> ide_names;
  // A folder that cannot be opened counts as holding no identity files, not as an error.
  if (DIR* dir = opendir(ide_dir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string n = entry->d_name;
      const size_t suffix = std::strlen(kSavIdentitySuffix);
      // The name must be longer than the suffix, so an entry named exactly the suffix is skipped.
      if (n.size() > suffix && n.compare(n.size() - suffix, suffix, kSavIdentitySuffix) == 0) ide_names.push_back(n);
    }
    closedir(dir);
  }
  // Sorting makes the identity list and the order of signatures and virus entries independent of
  // readdir order. That order decides which file wins a duplicate virus id.
  std::sort(ide_names.begin(), ide_names.end());
  for (const std::string& n : ide_names) {
    SavFile f;
    // One unreadable or malformed identity file fails the whole load.
    if (!read_file(ide_dir + "/" + n, &text) || !ParseSav(text, &f, &error) || f.kind != SavKind::kIdentity) {
      return SAVI_E_DATA_INVALID;
    }
    data->identities.push_back({widen(n), time_of(f)});
    files.push_back(std::move(f));
  }

  // Both callbacks are registered before any signature is added or compiled.
  if (!data->core.Open(&error)) return SAVI_E_INIT_FAILED;
  cl_engine_set_clcb_virus_found(data->core.engine(), found_hook);
  cl_engine_set_clcb_file_inspection(data->core.engine(), inspect_hook);
  for (const SavFile& f : files) {
    for (const SavSignatures& s : f.signatures) {
      if (!data->core.Add(s.format, s.lines, &data->signatures, &error)) return SAVI_E_DATA_INVALID;
    }
    // The main file is read first and identity files in name order, so a later file overwrites an
    // earlier entry with the same id.
    for (const SavVirus& v : f.viruses) data->viruses[v.id] = v;
  }
  // Counted over all files, so identity files alone can supply the signatures.
  if (data->signatures == 0) return SAVI_E_DATA_MISSING;
  if (!data->core.Compile(&error)) return SAVI_E_DATA_INVALID;
  // Installed only after Compile succeeds, which keeps the all-or-nothing rule of VirusData.
  data_ = std::move(data);
  return SAVI_S_OK;
}

SaviHResult Engine::GetVirusEngineInfo(SaviEngine* self, uint32_t* version, char16_t* text, uint32_t text_size,
                                       SaviSystemTime* date, uint32_t* viruses, void*, const SaviGuid* iid,
                                       void** identities) {
  // Cleared before any check, so every failure leaves the caller with null.
  if (identities) *identities = nullptr;
  SaviHResult status;
  if (ForcedStatus("GetVirusEngineInfo", &status)) return status;
  Engine* e = from(self);
  std::lock_guard<std::mutex> hold(e->lock_);
  if (!e->initialised_) return SAVI_E_NOT_INITIALISED;
  // The first call may read and compile the virus data, so load errors come back from here.
  status = e->Load();
  if (status != SAVI_S_OK) return status;
  // The interface is checked after loading, so a load error takes precedence over a wrong iid.
  if (identities && (!iid || !SaviSameGuid(*iid, SAVI_IID_IDE))) return SAVI_E_NO_INTERFACE;
  if (version) *version = kEngineVersion;
  if (text && text_size > 0) CopyText(kEngineVersionText, text_size, text, nullptr);
  if (date) *date = e->data_->main_date;
  // Reports the number of compiled signatures, not the number of virus entries.
  if (viruses) *viruses = e->data_->signatures;
  if (identities) {
    // The enumerator holds the identity objects, and the reference to the enumerator goes to the
    // caller.
    SaviEnum* list = NewIdentityEnum(e->data_->identities);
    if (!list) return SAVI_E_OUT_OF_MEMORY;
    *identities = list;
  }
  return SAVI_S_OK;
}

const SavVirus* Engine::Lookup(std::string_view core_name) const {
  // The core marks signatures that did not come from its own signed databases.
  if (core_name.size() > kUnofficial.size() && core_name.substr(core_name.size() - kUnofficial.size()) == kUnofficial) {
    core_name.remove_suffix(kUnofficial.size());
  }
  auto it = data_->viruses.find(core_name);
  return it == data_->viruses.end() ? nullptr : &it->second;
}

// A virus the virus data does not describe is reported under the core's name, as malware that
// cannot be disinfected.
SweepFinding Engine::FindingOf(const std::u16string& location, std::string_view core_name) const {
  SweepFinding f;
  f.location = location;
  if (const SavVirus* v = Lookup(core_name)) {
    f.name = widen(v->name);
    f.type = v->type;
    // DisinfectBuffer cures with these same cure bytes, so the flag promises a cure only where one
    // exists.
    f.disinfectable = !v->cure_bytes.empty();
  } else {
    f.name = widen(core_name);
    f.type = 4;
  }
  return f;
}

SaviHResult Engine::Sweep(const std::u16string& location, const uint8_t* data, uint32_t length,
                          std::vector<SweepFinding>* found) {
  // data may be null when length is 0, and the core is still given a valid address.
  static const uint8_t kEmpty = 0;
  cl_fmap_t* map = cl_fmap_open_memory(length ? data : &kEmpty, length);
  if (!map) return SAVI_E_OUT_OF_MEMORY;
  cl_scan_options options;
  std::memset(&options, 0, sizeof options);
  // Every parser is enabled first; the archive parser is removed when GrpArchiveUnpack is 0.
  options.parse = ~0u;
  if (!options_.archives) options.parse &= ~static_cast<uint32_t>(CL_SCAN_PARSE_ARCHIVE);
  // All-matches mode keeps the scan going after the first hit, so found_hook sees each virus.
  options.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS;
  // Whatever lies beyond the core's limits is reported, so that it never passes as clean.
  options.heuristic = CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE | CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  SweepState state;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t rc = cl_scanmap_callback(map, nullptr, &virname, &scanned, data_->core.engine(), &options, &state);
  // The map only views the caller's buffer and is closed before the results are read.
  cl_fmap_close(map);
  // Covers a CL_VIRUS result whose name the callback never saw; the single name the core returned
  // is kept.
  if (rc == CL_VIRUS && state.names.empty() && virname) state.names.emplace_back(virname);
  // Any other core result is a scan error, and the names gathered are dropped.
  if (rc != CL_CLEAN && rc != CL_VIRUS) return SAVI_E_SCAN_ERROR;

  bool encrypted = false;
  // Precedence is findings, then cut, then encrypted. Example: names {Heuristics.Encrypted.X, Foo}
  // give one finding and SAVI_S_VIRUS_FOUND. {Heuristics.Encrypted.X} alone gives
  // SAVI_E_ENCRYPTED, or SAVI_E_COMPRESSED if a member was also cut.
  for (const std::string& n : state.names) {
    if (n.compare(0, kEncrypted.size(), kEncrypted) == 0) {
      encrypted = true;
    } else if (n.compare(0, kLimitsExceeded.size(), kLimitsExceeded) == 0) {
      state.cut = true;
    } else {
      found->push_back(FindingOf(location, n));
    }
  }
  if (!found->empty()) return SAVI_S_VIRUS_FOUND;
  if (state.cut) return SAVI_E_COMPRESSED;
  return encrypted ? SAVI_E_ENCRYPTED : SAVI_S_OK;
}

SaviHResult Engine::Publish(std::vector<SweepFinding> found, const SaviGuid* iid, void** results) {
  // A null results pointer means the caller wants no list; the call still succeeds.
  if (!results) return SAVI_S_OK;
  if (!iid || !SaviSameGuid(*iid, SAVI_IID_RESULTS)) return SAVI_E_NO_INTERFACE;
  // The enumerator builds one result object per finding.
  SaviEnum* list = NewResultEnum(found);
  if (!list) return SAVI_E_OUT_OF_MEMORY;
  *results = list;
  return SAVI_S_OK;
}

// A null name becomes an empty location.
std::u16string location_of(const char16_t* name) { return name ? std::u16string(name) : std::u16string(); }

std::string describe(const char* call, const std::u16string& location, uint32_t length) {
  std::string n;
  // A name that cannot be converted is logged as "?".
  if (!narrow(location.c_str(), &n)) n = "?";
  return std::string(call) + " " + n + " " + std::to_string(length);
}

SaviHResult Engine::SweepBuffer(SaviEngine* self, const char16_t* name, uint32_t length, uint8_t* data,
                                const SaviGuid* iid, void** results) {
  // Cleared first, so every early return leaves null.
  if (results) *results = nullptr;
  Engine* e = from(self);
  std::lock_guard<std::mutex> hold(e->lock_);
  const std::u16string location = location_of(name);
  // Logged before any check, so failing calls are logged too.
  LogCall(describe("SweepBuffer", location, length) + (e->options_.archives ? " archives" : " no-archives"));
  SaviHResult forced = 0;
  // The call is counted once. Unlike the other entry points, a forced status does not stop the
  // sweep here; it only replaces the status returned.
  const bool is_forced = ForcedStatus("SweepBuffer", &forced);
  if (!e->initialised_) return is_forced ? forced : SAVI_E_NOT_INITIALISED;
  // A null buffer is accepted only with a length of zero.
  if (!data && length > 0) return is_forced ? forced : SAVI_E_INVALID_ARG;
  SaviHResult status = e->Load();
  if (status != SAVI_S_OK) return is_forced ? forced : status;
  std::vector<SweepFinding> found;
  status = e->Sweep(location, data, length, &found);
  // A forced status still hands out what was found, as a real engine reporting a problem may.
  SaviHResult published = Publish(std::move(found), iid, results);
  if (is_forced) return forced;
  // A failure to publish overrides the sweep status. Example: VIRUS_FOUND with a good iid returns
  // VIRUS_FOUND, and with a wrong iid returns SAVI_E_NO_INTERFACE. After a scan error an empty
  // list is still published.
  return published != SAVI_S_OK ? published : status;
}

// Overwrites every occurrence of each found virus's bytes with its fill byte, then sweeps again.
SaviHResult Engine::DisinfectBuffer(SaviEngine* self, const char16_t* name, uint32_t length, uint8_t* data,
                                    const SaviGuid* iid, void** results) {
  if (results) *results = nullptr;
  Engine* e = from(self);
  std::lock_guard<std::mutex> hold(e->lock_);
  const std::u16string location = location_of(name);
  LogCall(describe("DisinfectBuffer", location, length));
  SaviHResult status;
  // A forced status stops the call before any check or change to the buffer.
  if (ForcedStatus("DisinfectBuffer", &status)) return status;
  if (!e->initialised_) return SAVI_E_NOT_INITIALISED;
  if (!data && length > 0) return SAVI_E_INVALID_ARG;
  status = e->Load();
  if (status != SAVI_S_OK) return status;

  {
    std::vector<SweepFinding> found;
    status = e->Sweep(location, data, length, &found);
    // A clean buffer gets an empty list; encrypted, cut or failed sweeps return their status with
    // the buffer untouched. The findings themselves are dropped, because the cure below does not
    // depend on them.
    if (status != SAVI_S_VIRUS_FOUND) return status == SAVI_S_OK ? Publish({}, iid, results) : status;
  }
  // Cure what the data can cure; anything it cannot cure stays and is found again below.
  for (const auto& [id, virus] : e->data_->viruses) {
    // Empty patterns are skipped because std::search would match them without advancing, and
    // nothing would be overwritten. A pattern longer than the buffer cannot match.
    if (virus.cure_bytes.empty() || virus.cure_bytes.size() > length) continue;
    const std::string& bytes = virus.cure_bytes;
    // Bytes are compared as unsigned values, so pattern bytes above 0x7F match.
    const auto same = [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); };
    uint8_t* end = data + length;
    // Matches do not overlap; the search resumes after each overwritten run. Example: pattern "AA"
    // in "AAA" overwrites the first two bytes and leaves the third.
    for (uint8_t* at = data; (at = std::search(at, end, bytes.begin(), bytes.end(), same)) != end;) {
      std::memset(at, virus.cure_fill, bytes.size());
      at += bytes.size();
    }
  }
  std::vector<SweepFinding> left;
  status = e->Sweep(location, data, length, &left);
  // What survived the cure is listed with SAVI_S_VIRUS_FOUND; the buffer has already been changed.
  if (status == SAVI_S_VIRUS_FOUND) {
    SaviHResult published = Publish(std::move(left), iid, results);
    return published != SAVI_S_OK ? published : SAVI_S_VIRUS_FOUND;
  }
  // Any other non-clean result after the cure becomes SAVI_E_DISINFECT_FAILED with no list.
  if (status != SAVI_S_OK) return SAVI_E_DISINFECT_FAILED;
  return Publish({}, iid, results);
}

// --- class object -------------------------------------------------------------------------

struct FactoryShell {
  SaviClassFactory iface;
};

// Hands out the static factory for the class-factory iid only. No reference is taken, because the
// counts are fixed.
SaviHResult factory_query(SaviClassFactory* self, const SaviGuid* iid, void** out) {
  if (!out) return SAVI_E_INVALID_ARG;
  *out = nullptr;
  if (!iid || !SaviSameGuid(*iid, SAVI_IID_CLASS_FACTORY)) return SAVI_E_NO_INTERFACE;
  *out = self;
  return SAVI_S_OK;
}
// The class object is static: its references only count.
uint32_t factory_add_ref(SaviClassFactory*) { return 2; }
uint32_t factory_release(SaviClassFactory*) { return 1; }
// Checks run in order: forced status, aggregation, then iid. Each success makes a new engine whose
// single reference goes to the caller.
SaviHResult factory_create(SaviClassFactory*, void* outer, const SaviGuid* iid, void** out) {
  if (!out) return SAVI_E_INVALID_ARG;
  *out = nullptr;
  SaviHResult status;
  if (ForcedStatus("CreateInstance", &status)) return status;
  if (outer) return SAVI_E_NO_AGGREGATION;
  if (!iid || !SaviSameGuid(*iid, SAVI_IID)) return SAVI_E_NO_INTERFACE;
  auto* engine = new (std::nothrow) Engine();
  if (!engine) return SAVI_E_OUT_OF_MEMORY;
  *out = engine->iface();
  return SAVI_S_OK;
}
// Lock requests are accepted and ignored.
SaviHResult factory_lock(SaviClassFactory*, int32_t) { return SAVI_S_OK; }

const SaviClassFactoryVtbl kFactoryVtbl = {factory_query, factory_add_ref, factory_release, factory_create,
                                           factory_lock};
FactoryShell g_factory = {{&kFactoryVtbl}};

}  // namespace

}  // namespace savi

// The library's one export: the class object of the engine.
extern "C" __attribute__((visibility("default"))) SaviHResult DllGetClassObject(const SaviGuid* clsid,
                                                                                const SaviGuid* iid, void** out) {
  // *out is cleared before the forced check, so every failure leaves null. Only SAVI_CLSID is
  // served, and factory_query then decides on the iid.
  if (!out) return SAVI_E_INVALID_ARG;
  *out = nullptr;
  SaviHResult status;
  if (savi::ForcedStatus("DllGetClassObject", &status)) return status;
  if (!clsid || !SaviSameGuid(*clsid, SAVI_CLSID)) return SAVI_E_CLASS_NOT_AVAILABLE;
  return savi::factory_query(&savi::g_factory.iface, iid, out);
}
