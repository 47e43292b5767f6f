// The event protocol of one scan. The core reads the object through a map whose read function
// asks the worker (seek, then read); the core's per-file hooks become nesting, name, detection
// and done events. Every scan ends with exactly one final AV_EV_DONE for the object itself:
// without it the worker would answer with a result it never filled.
#include "scan_session.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "engine.h"

namespace mscan {

namespace {

constexpr std::string_view kUnofficial = ".UNOFFICIAL";

// The name under which the virus data knows a signature the core reported.
std::string core_id(std::string_view name) {
  if (name.size() > kUnofficial.size() && name.substr(name.size() - kUnofficial.size()) == kUnofficial) {
    name.remove_suffix(kUnofficial.size());
  }
  return std::string(name);
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

AV_IOREQUEST io_request(uint16_t type, uint64_t stream) {
  AV_IOREQUEST request;
  std::memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.type = type;
  request.handle = stream;
  return request;
}

// The engine error number for a scan the core gave up on.
uint32_t core_failure(cl_error_t status, bool io_failed) {
  if (io_failed) return AV_ERR_IO;
  switch (status) {
    case CL_EMEM:
      return AV_ERR_MEMORY;
    case CL_EREAD:
    case CL_ESEEK:
    case CL_EMAP:
    case CL_EOPEN:
      return AV_ERR_IO;
    default:
      return AV_ERR_CRITICAL;
  }
}

}  // namespace

ScanSession::ScanSession(const Engine& engine, cl_engine* core, AV_CALLBACK callback, uint64_t context,
                         uint64_t stream)
    : engine_(engine), core_(core), callback_(callback), context_(context), stream_(stream) {}

void ScanSession::Attach(cl_engine* core) {
  cl_engine_set_clcb_file_inspection(core, InspectHook);
  cl_engine_set_clcb_pre_scan(core, PreScanHook);
  cl_engine_set_clcb_post_scan(core, PostScanHook);
  cl_engine_set_clcb_virus_found(core, FoundHook);
}

int32_t ScanSession::Event(uint16_t event, uint64_t value) { return callback_(context_, event, 0, value); }

bool ScanSession::Io(AV_IOREQUEST* request) {
  Event(AV_EV_IO, AvValue(request));
  return true;
}

uint16_t ScanSession::Run(const ScanSettings& settings) {
  heuristics_ = settings.heuristics;

  char name[AV_NAME_BUFFER_SIZE] = {};
  AV_IOREQUEST request = io_request(AV_IO_FULLNAME, stream_);
  request.u.value = AvValue(name);
  Io(&request);
  name[sizeof name - 1] = '\0';
  request = io_request(AV_IO_LENGTH, stream_);
  Io(&request);
  const uint64_t length = request.u.value;
  length_ = length;

  Event(AV_EV_OBJECT_NAME, AvValue(name));
  if (length == 0) {
    Event(AV_EV_NOT_SCANNED, AV_ERR_ZERO_LENGTH);
    Event(AV_EV_DONE, AV_DONE_OK);
    return AV_OK;
  }

  cl_fmap_t* map = cl_fmap_open_handle(this, 0, static_cast<size_t>(length), ReadHook, 0);
  if (!map) {
    Event(AV_EV_NOT_SCANNED, AV_ERR_MEMORY);
    Event(AV_EV_DONE, AV_DONE_NOT_SCANNED);
    return AV_OK;
  }
  cl_scan_options options;
  std::memset(&options, 0, sizeof options);
  options.parse = ~0u;
  if (!settings.extract) options.parse &= ~static_cast<uint32_t>(CL_SCAN_PARSE_ARCHIVE);
  if (settings.all_matches) options.general |= CL_SCAN_GENERAL_ALLMATCHES;
  // Whatever lies beyond the core's limits is reported, so it never passes as clean.
  options.general |= CL_SCAN_GENERAL_HEURISTICS;
  options.heuristic |= CL_SCAN_HEURISTIC_EXCEEDS_MAX;
  if (settings.heuristics) options.heuristic |= CL_SCAN_HEURISTIC_ENCRYPTED_ARCHIVE;
  options_ = options;
  const char* virname = nullptr;
  unsigned long scanned = 0;
  cl_error_t status = cl_scanmap_callback(map, name, &virname, &scanned, core_, &options, this);
  cl_fmap_close(map);
  NestTo(0);

  if (status == CL_VIRUS && detections_ == 0 && not_scanned_ == AV_ERR_NONE && virname) Found(virname);
  uint32_t state = AV_DONE_OK;
  if (detections_ > 0) {
    state = AV_DONE_INFECTED;
  } else if (not_scanned_ != AV_ERR_NONE) {
    Event(AV_EV_NOT_SCANNED, not_scanned_);
    state = AV_DONE_NOT_SCANNED;
  } else if (io_failed_ || (status != CL_CLEAN && status != CL_VIRUS)) {
    Event(AV_EV_NOT_SCANNED, core_failure(status, io_failed_));
    state = AV_DONE_NOT_SCANNED;
  }
  Event(AV_EV_PASSES, 1);
  Event(AV_EV_DONE, state);
  return AV_OK;
}

// Reads through the worker: one seek, then reads until the count is filled or the worker has no
// more. The core takes a short read as the end of the object and would call the unread rest
// clean, so a read that stops short of the announced length fails the scan; so does an answer
// larger than what was asked for.
off_t ScanSession::Read(void* buffer, size_t count, off_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  AV_IOREQUEST request = io_request(AV_IO_SEEK, stream_);
  request.u.value = static_cast<uint64_t>(offset);
  Io(&request);
  if (request.u.value != 1) {
    io_failed_ = true;
    errno = EIO;
    return -1;
  }
  size_t done = 0;
  while (done < count) {
    const size_t left = count - done;
    const uint32_t want = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
    request = io_request(AV_IO_READ, stream_);
    request.u.io.count = want;
    request.u.io.buffer = AvValue(static_cast<unsigned char*>(buffer) + done);
    Io(&request);
    const uint32_t got = request.u.io.count;
    if (got == 0) break;
    if (got > want) {
      io_failed_ = true;
      errno = EIO;
      return -1;
    }
    done += got;
  }
  if (done < count && static_cast<uint64_t>(offset) + done < length_) {
    io_failed_ = true;
    errno = EIO;
    return -1;
  }
  return static_cast<off_t>(done);
}

void ScanSession::NestTo(uint32_t level) {
  while (depth_ < level) Event(AV_EV_ENTER, ++depth_);
  while (depth_ > level) Event(AV_EV_LEAVE, depth_--);
}

void ScanSession::Inspect(uint32_t level, const char* name, const char* buffer, size_t size) {
  if (inner_ == 0) {
    pending_level_ = level;
    // The object itself was announced before the scan.
    if (level > 0) {
      NestTo(level);
      Event(AV_EV_OBJECT_NAME, AvValue(name && *name ? name : "(member)"));
    }
  }
  // The core cuts an unpacked member at its file-size limit when the container did not declare
  // the member's size (a ZIP entry with a data descriptor, a compressed stream) and scans only the
  // part it kept; what lies beyond was never looked at, so the object is not scanned, never clean.
  if (level > 0 && size >= CoreLimits{}.max_file_size) NotScanned(AV_ERR_UNSUPPORTED);
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  const GapKind kind = CoreGap(bytes, buffer ? size : 0);
  if (kind != GapKind::kNone) ScanGap(kind, bytes, size);
}

void ScanSession::NotScanned(uint32_t reason) {
  if (not_scanned_ == AV_ERR_NONE) not_scanned_ = reason;
  ++unscannable_;
}

// The core would call such a container clean without having read its members; each member goes
// to the core as an object of its own, and a member that is such a container again is unpacked
// in turn, as deep as the core would nest.
void ScanSession::ScanGap(GapKind kind, const uint8_t* data, size_t size) {
  const CoreLimits limits;
  if (inner_ >= limits.max_depth) {
    NotScanned(AV_ERR_NESTING);
    return;
  }
  const UnpackResult result =
      UnpackGap(kind, data, size, limits, &budget_, &files_, [&](const std::string& name, const std::string& bytes) {
        if (bytes.empty()) return true;
        cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
        if (!map) {
          NotScanned(AV_ERR_MEMORY);
          return true;
        }
        const char* virname = nullptr;
        unsigned long scanned = 0;
        ++inner_;
        const cl_error_t status = cl_scanmap_callback(map, name.c_str(), &virname, &scanned, core_, &options_, this);
        --inner_;
        cl_fmap_close(map);
        if (status == CL_VIRUS && virname) {
          Found(virname);
        } else if (status != CL_CLEAN && status != CL_VIRUS) {
          NotScanned(core_failure(status, false));
        }
        return true;
      });
  if (result == UnpackResult::kOverLimits) NotScanned(AV_ERR_UNSUPPORTED);
  if (result == UnpackResult::kUnreadable) NotScanned(heuristics_ ? AV_ERR_ENCRYPTED : AV_ERR_UNSUPPORTED);
}

void ScanSession::Enter() {
  if (inner_ > 0) return;
  frames_.push_back({pending_level_, detections_, unscannable_});
}

// A member is done: close the nesting of its own members, then report its state.
void ScanSession::Leave() {
  if (inner_ > 0 || frames_.empty()) return;
  Frame frame = frames_.back();
  frames_.pop_back();
  NestTo(frame.level);
  if (frame.level > 0) {
    uint32_t state = detections_ > frame.detections_at_start     ? AV_DONE_INFECTED
                     : unscannable_ > frame.unscannable_at_start ? AV_DONE_NOT_SCANNED
                                                                 : AV_DONE_OK;
    Event(AV_EV_DONE, state);
  }
  pending_level_ = frame.level;
}

uint32_t ScanSession::NotScannedReason(const std::string& core_name) const {
  if (starts_with(core_name, "Heuristics.Encrypted.")) return AV_ERR_ENCRYPTED;
  if (starts_with(core_name, "Heuristics.Limits.Exceeded.MaxRecursion")) return AV_ERR_NESTING;
  if (starts_with(core_name, "Heuristics.Limits.Exceeded.")) return AV_ERR_UNSUPPORTED;
  return AV_ERR_NONE;
}

// One detection event per threat and object: the core reports a stored archive member once in the
// archive's raw bytes and once as a member.
void ScanSession::Found(const char* core_name) {
  std::string id = core_id(core_name ? core_name : "");
  // Reported once the scan is over, and only when nothing was found: a detection elsewhere in the
  // object is the stronger answer. (The core raises only the alerts the scan asked for.)
  const uint32_t reason = NotScannedReason(id);
  if (reason != AV_ERR_NONE) {
    NotScanned(reason);
    return;
  }
  const Threat* threat = engine_.Lookup(id);
  const std::string& name = threat ? threat->name : id;
  if (!reported_.insert(name).second) return;
  ++detections_;
  AV_DETECTION detection;
  std::memset(&detection, 0, sizeof detection);
  detection.size = sizeof detection;
  detection.level = depth_;
  detection.type = threat ? threat->type : 0;
  detection.name = AvValue(name.c_str());
  detection.cleanable = threat && threat->cleanable ? 1 : 0;
  Event(AV_EV_DETECTED, AvValue(&detection));
}

off_t ScanSession::ReadHook(void* session, void* buffer, size_t count, off_t offset) {
  return static_cast<ScanSession*>(session)->Read(buffer, count, offset);
}

cl_error_t ScanSession::InspectHook(int, const char*, const char**, size_t, const char* name, size_t size,
                                    const char* buffer, uint32_t level, uint32_t, void* session) {
  if (session) static_cast<ScanSession*>(session)->Inspect(level, name, buffer, size);
  return CL_CLEAN;
}

cl_error_t ScanSession::PreScanHook(int, const char*, void* session) {
  if (session) static_cast<ScanSession*>(session)->Enter();
  return CL_CLEAN;
}

cl_error_t ScanSession::PostScanHook(int, int, const char*, void* session) {
  if (session) static_cast<ScanSession*>(session)->Leave();
  return CL_CLEAN;
}

void ScanSession::FoundHook(int, const char* name, void* session) {
  if (session) static_cast<ScanSession*>(session)->Found(name);
}

}  // namespace mscan
