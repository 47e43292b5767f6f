// Drives the engine library the way a worker does, from the outside: loads the built library,
// builds its parameter lists, and answers its callback (object I/O from memory) while recording
// every event it sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mscan64a/av_engine.h"
#include "mscan_test_support.h"
#include "platform/loader.h"

namespace mscan::testing {

// Construction throws if the library or any of its three entry points is missing, so every
// constructed EngineLib holds all three. Copying is deleted because the destructor closes the
// handle, and two copies would close it twice.
struct EngineLib {
  void* handle = nullptr;
  AVInitialise_t init = nullptr;
  AVScanObject_t scan = nullptr;
  AVClose_t close = nullptr;

  explicit EngineLib(const std::string& path = DefaultLibrary()) {
    std::string error;
    handle = qf::platform::library_open(path.c_str(), &error);
    if (!handle) throw std::runtime_error("cannot load " + path + ": " + error);
    init = reinterpret_cast<AVInitialise_t>(qf::platform::library_symbol(handle, "AVInitialise", &error));
    scan = reinterpret_cast<AVScanObject_t>(qf::platform::library_symbol(handle, "AVScanObject", &error));
    close = reinterpret_cast<AVClose_t>(qf::platform::library_symbol(handle, "AVClose", &error));
    if (!init || !scan || !close) throw std::runtime_error("entry point missing: " + error);
  }
  ~EngineLib() { qf::platform::library_close(handle); }
  EngineLib(const EngineLib&) = delete;
  EngineLib& operator=(const EngineLib&) = delete;
};

// What AVInitialise is given; every field can be spoilt by a test.
struct InitCall {
  std::vector<std::string> main_files;
  std::string extra_file;  // "" = no extra tag
  std::string engine_dir = DefaultEngineDir() + "/lib";
  uint64_t version = AV_INTERFACE_VERSION;
  bool with_version = true;
  bool with_callback = true;
  uint16_t result_size = sizeof(AV_INITRESULT);

  // Lists the three main virus-data files of a dat folder in the order names, scan, clean. A test
  // can pass another folder, such as the one InstallEngineFolder returns.
  explicit InitCall(const std::string& dat_dir = DefaultDatDir())
      : main_files{dat_dir + "/avvnames.dat", dat_dir + "/avvscan.dat", dat_dir + "/avvclean.dat"} {}
};

// Stands in for the callback that AVInitialise is given; it records nothing and answers 0 to every
// event.
inline int32_t NoCallback(uint64_t, uint16_t, uint64_t, uint64_t) { return 0; }

// The dat sets, the name arrays and the parameter vector are all referenced by address through
// AvValue. They live until this function returns, which is after lib.init has used them.
inline uint16_t Initialise(const EngineLib& lib, const InitCall& call, AV_INITRESULT* result) {
  std::vector<const char*> main;
  for (const std::string& f : call.main_files) main.push_back(f.c_str());
  AV_DATSET set{};
  set.size = sizeof set;
  set.nfiles = static_cast<uint16_t>(main.size());
  set.files = AvValue(main.data());
  const char* extra_files[1] = {call.extra_file.c_str()};
  AV_DATSET extra{};
  extra.size = sizeof extra;
  extra.nfiles = 1;
  extra.files = AvValue(extra_files);

  std::vector<AV_PARAM> p;
  auto add = [&](uint16_t tag, uint32_t length, uint64_t value) { p.push_back({sizeof(AV_PARAM), tag, length, value}); };
  // Clearing with_callback or with_version drops that tag altogether, so a test can call
  // AVInitialise without it.
  if (call.with_callback) add(AV_TAG_CALLBACK, 8, reinterpret_cast<uintptr_t>(&NoCallback));
  add(AV_TAG_DATSET, sizeof set, AvValue(&set));
  if (!call.extra_file.empty()) add(AV_TAG_EXTRADAT, sizeof extra, AvValue(&extra));
  add(AV_TAG_ENGINEDIR, static_cast<uint32_t>(call.engine_dir.size() + 1), AvValue(call.engine_dir.c_str()));
  if (call.with_version) add(AV_TAG_APIVERSION, 8, call.version);
  AV_PARAMLIST list{};
  list.size = sizeof list;
  list.count = static_cast<uint16_t>(p.size());
  AvSetListEntries(&list, p.data());
  // The result is zeroed and its size field set from call.result_size, so a test can hand in a
  // size other than sizeof(AV_INITRESULT).
  std::memset(result, 0, sizeof *result);
  result->size = call.result_size;
  return lib.init(&list, result);
}

// One event as the engine sent it.
struct Seen {
  uint16_t event = 0;
  uint64_t value = 0;
  // The name is copied into a string so that the record stays readable after the callback returns.
  std::string text;      // AV_EV_OBJECT_NAME, AV_EV_DETECTED: the name
  uint16_t type = 0;     // AV_EV_DETECTED
  uint32_t cleanable = 0;
};

// Defaults turn heuristics and all-matches on and allow a depth of 20; extraction stays off unless
// a test sets it, as the container tests do.
struct ScanOptions {
  bool extract = false;
  bool heuristics = true;
  bool all_matches = true;
  uint64_t depth = 20;
};

// A worker's side of one scan: the object in memory, the records the engine is handed, and the
// record of what it said.
class FakeWorker {
 public:
  // The stream record points at this object's own data_ and name_, and the object record points at
  // stream_. These pointers are valid only while this FakeWorker stays alive at its address.
  FakeWorker(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {
    stream_.length = data_.size();
    stream_.length2 = data_.size();
    stream_.data = AvValue(data_.data());
    stream_.name = AvValue(name_.c_str());
    object_.size = sizeof object_;
    object_.kind = AV_OBJECT_KIND_STREAM;
    object_.access = AV_OBJECT_ACCESS_READ;
    object_.stream = AvValue(&stream_);
    object_.mode = AV_OBJECT_MODE;
  }

  // Serve no bytes at or past this offset (the object "ends early").
  size_t serve_limit = SIZE_MAX;
  // When set, every seek is answered 0, while position_ still takes the requested offset.
  bool refuse_seek = false;

  // Every event except I/O, in the order it arrived; I/O request types go to io_types.
  std::vector<Seen> events;
  size_t bytes_served = 0;
  int reads = 0;
  std::vector<uint16_t> io_types;

  uint16_t Scan(const EngineLib& lib, uint64_t handle, const ScanOptions& o = {}) {
    std::vector<AV_PARAM> p;
    auto add = [&](uint16_t tag, uint32_t length, uint64_t value) { p.push_back({sizeof(AV_PARAM), tag, length, value}); };
    add(AV_TAG_CALLBACK, 8, reinterpret_cast<uintptr_t>(&Callback));
    add(AV_TAG_MAXDEPTH, 8, o.depth);
    if (o.all_matches) add(AV_TAG_ALLMATCHES, 0, 0);
    if (o.heuristics) add(AV_TAG_HEURISTICS, 0, 0);
    add(AV_TAG_SCANINFO, sizeof info_, AvValue(&info_));
    add(AV_TAG_OBJECT, sizeof object_, AvValue(&object_));
    if (o.extract) add(AV_TAG_EXTRACT, 0, 0);
    AV_PARAMLIST list{};
    list.size = sizeof list;
    list.count = static_cast<uint16_t>(p.size());
    AvSetListEntries(&list, p.data());
    // Callback is a plain function with no object pointer, so it finds its worker through the
    // static current_. Only one FakeWorker can scan at a time.
    current_ = this;
    uint16_t status = lib.scan(handle, &list, 0);
    current_ = nullptr;
    return status;
  }

  std::vector<const Seen*> Of(uint16_t event) const {
    std::vector<const Seen*> out;
    for (const Seen& s : events) {
      if (s.event == event) out.push_back(&s);
    }
    return out;
  }
  // The object's final state: the value of the last AV_EV_DONE, which must be the last event
  // but for nothing.
  uint64_t FinalState() const {
    EXPECT_FALSE(events.empty());
    // After the failed expectation it returns 99, so the caller's comparison with a real state
    // fails as well.
    if (events.empty()) return 99;
    EXPECT_EQ(events.back().event, AV_EV_DONE) << "the scan must end with the object's final state";
    return events.back().value;
  }
  std::vector<std::string> Detections() const {
    std::vector<std::string> names;
    for (const Seen* s : Of(AV_EV_DETECTED)) names.push_back(s->text);
    return names;
  }

 private:
  // I/O requests are answered at once and are not recorded as events. Every call returns 0.
  static int32_t Callback(uint64_t context, uint16_t event, uint64_t, uint64_t value) {
    FakeWorker* self = current_;
    EXPECT_NE(self, nullptr);
    if (!self) return 0;
    // The context must equal the address of info_, which Scan handed over as AV_TAG_SCANINFO.
    EXPECT_EQ(context, AvValue(&self->info_)) << "the context must come back unchanged";
    Seen seen;
    seen.event = event;
    seen.value = value;
    if (event == AV_EV_IO) {
      self->Answer(AvPointer<AV_IOREQUEST>(value));
      return 0;
    }
    if (event == AV_EV_OBJECT_NAME) seen.text = AvPointer<const char>(value);
    if (event == AV_EV_DETECTED) {
      const AV_DETECTION* d = AvPointer<const AV_DETECTION>(value);
      EXPECT_EQ(Val(d->size), sizeof(AV_DETECTION));
      seen.text = AvPointer<const char>(d->name);
      seen.type = d->type;
      seen.cleanable = d->cleanable;
    }
    self->events.push_back(seen);
    return 0;
  }

  void Answer(AV_IOREQUEST* r) {
    EXPECT_EQ(Val(r->size), sizeof(AV_IOREQUEST));
    EXPECT_EQ(Val(r->handle), AvValue(&stream_)) << "I/O must name the object handed in";
    io_types.push_back(r->type);
    switch (r->type) {
      case AV_IO_FULLNAME: {
        char* out = AvPointer<char>(r->u.value);
        std::snprintf(out, AV_NAME_BUFFER_SIZE, "%s", name_.c_str());
        break;
      }
      case AV_IO_LENGTH:
        r->u.value = data_.size();
        break;
      case AV_IO_SEEK:
        position_ = r->u.value;
        r->u.value = refuse_seek ? 0 : 1;
        break;
      case AV_IO_READ: {
        ++reads;
        // Example: a 100-byte object, serve_limit 60, position 50 and count 32 give end 60 and n
        // 10. The count is set to 10 and the position moves to 60, so the next read returns 0
        // bytes.
        size_t end = data_.size() < serve_limit ? data_.size() : serve_limit;
        size_t n = position_ < end ? end - position_ : 0;
        if (n > r->u.io.count) n = r->u.io.count;
        std::memcpy(AvPointer<char>(r->u.io.buffer), data_.data() + position_, n);
        position_ += n;
        bytes_served += n;
        r->u.io.count = static_cast<uint32_t>(n);
        break;
      }
      default:
        // Any other request type fails the test, and the request is answered with 0.
        ADD_FAILURE() << "unexpected I/O request " << r->type;
        r->u.value = 0;
    }
  }

  static inline FakeWorker* current_ = nullptr;
  std::string name_;
  std::string data_;
  size_t position_ = 0;
  AV_SCANINFO info_{};
  AV_STREAM stream_{};
  AV_OBJECT object_{};
};

}  // namespace mscan::testing
