// Whole files as memory. Mode 0 (every caller of the system) copies the file into the heap with
// pread: a shared mapping of a file that another process truncates raises SIGBUS on the next
// access, and inside the SAP host that signal ends the work process. Modes 1 and 2, which create
// the file, map it.
#include "runtime/memmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fileio.h"
#include "platform/names.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"

using qf::runtime::UniqueFd;

namespace {

enum MemMapKind : uint32_t { kEmpty = 0, kHeap = 1, kMapped = 2 };

constexpr size_t kZeroBlock = 1024;

// The record's size field is 32 bits; a larger file must fail rather than be handed on shortened,
// or a scan would look at a prefix and call the whole object clean.
bool fits_record(off_t size) {
  return size >= 0 && static_cast<uint64_t>(size) <= UINT32_MAX;
}

int fill_with_zeros(int fd, uint32_t size) {
  static const char zeros[kZeroBlock] = {};
  uint32_t blocks = size / kZeroBlock;
  for (uint32_t i = 0; i < blocks; ++i) {
    if (!qf::runtime::write_all(fd, zeros, kZeroBlock)) {
      QFTrcLog(QF_TRC_DEBUG, "memmap(): Could not create the file");
      return -1;
    }
  }
  if (!qf::runtime::write_all(fd, zeros, size % kZeroBlock)) {
    QFTrcLog(QF_TRC_DEBUG, "memmap(): Could not write to file");
    return -1;
  }
  return 0;
}

int open_file(const char* path, bool exists, int mode, bool* created) {
  *created = false;
  if (exists) return ::open(path, (mode == MEMMAP_CREATE_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  return qf::runtime::open_shared_for_write(path, O_RDWR, qf::names::kSharedFileMode, created);
}

int load_into_heap(MemMap* m, int fd) {
  void* buffer = std::malloc(m->size);
  if (!buffer) {
    QFTrcLog(QF_TRC_DEBUG, "memmap(): Could not allocate %u bytes", m->size);
    return MEMMAP_NO_MEMORY;
  }
  ssize_t n = qf::runtime::pread_full(fd, buffer, m->size, 0);
  if (n != static_cast<ssize_t>(m->size)) {
    // The file shrank under us (or could not be read): its bytes are no longer what stat said.
    std::free(buffer);
    QFTrcLog(QF_TRC_DEBUG, "memmap(): MapViewOfFile failed");
    return MEMMAP_FAILED;
  }
  m->base = static_cast<uint8_t*>(buffer);
  m->kind = kHeap;
  return MEMMAP_OK;
}

int map_shared(MemMap* m, int fd, int mode) {
  int prot = mode == MEMMAP_CREATE_WRITE ? PROT_READ | PROT_WRITE : PROT_READ;
  void* view = ::mmap(nullptr, m->size, prot, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    QFTrcLog(QF_TRC_DEBUG, "memmap(): MapViewOfFile failed");
    return MEMMAP_FAILED;
  }
  m->base = static_cast<uint8_t*>(view);
  m->kind = kMapped;
  return MEMMAP_OK;
}

}  // namespace

int memmap(const char* path, int /*key*/, uint32_t size, MemMap** out, int mode) {
  if (!out) return MEMMAP_FAILED;
  MemMap* m = static_cast<MemMap*>(std::calloc(1, sizeof(MemMap)));
  *out = m;
  if (!m || !path || mode < MEMMAP_READ || mode > MEMMAP_CREATE_WRITE) return MEMMAP_FAILED;

  struct stat st;
  bool exists = ::stat(path, &st) == 0;
  if (!exists) {
    if (errno != ENOENT) {
      QFTrcLog(QF_TRC_ERROR, "memmap(): Cannot stat %s", path);
      return MEMMAP_NO_FILE;
    }
    QFTrcLog(QF_TRC_DEBUG, "memmap():%s does not exist", path);
    if (mode == MEMMAP_READ) return MEMMAP_NO_FILE;
  }

  bool created = false;
  UniqueFd fd(open_file(path, exists, mode, &created));
  if (!fd.valid()) {
    int err = errno;
    QFTrcLog(QF_TRC_DEBUG, "memmap(): CreateFile returns invalid handle: (%d) %s", err, LastErrorText());
    return MEMMAP_FAILED;
  }
  if (created) {
    m->size = size;
    if (fill_with_zeros(fd.get(), size) != 0) return MEMMAP_FAILED;
  } else {
    // Size the record from the file we opened, not from the name we looked at before.
    if (::fstat(fd.get(), &st) != 0) return MEMMAP_FAILED;
    if (!fits_record(st.st_size)) {
      QFTrcLog(QF_TRC_ERROR, "memmap(): %s is too large (%lld bytes)", path, static_cast<long long>(st.st_size));
      return MEMMAP_FAILED;
    }
    m->size = static_cast<uint32_t>(st.st_size);
  }
  if (m->size == 0) {
    QFTrcLog(QF_TRC_DEBUG, "memmap(): CreateFileMapping returned invalid handle");
    return MEMMAP_FAILED;
  }
  return mode == MEMMAP_READ ? load_into_heap(m, fd.get()) : map_shared(m, fd.get(), mode);
}

void memunmap(MemMap** map) {
  if (!map || !*map) return;
  MemMap* m = *map;
  if (m->base && m->kind == kHeap) std::free(m->base);
  if (m->base && m->kind == kMapped) ::munmap(m->base, m->size);
  std::free(m);
}

uint8_t* memmap_addr(MemMap** map) {
  return map && *map ? (*map)->base : nullptr;
}

uint32_t memmap_size(MemMap** map) {
  return map && *map ? (*map)->size : 0;
}
