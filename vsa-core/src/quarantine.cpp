// Quarantine archives through minizip, written into a file this call created exclusively: an
// archive of another object, or a link planted in the directory, is never written through.
// Traditional ZIP encryption is weak; it keeps an archived object from being opened by accident,
// which is what operators expect of the format.
#include "quarantine.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "object_files.h"
#include "platform/system.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/semaphore.h"
#include "runtime/zip.h"
#include "zip_crypto.h"

namespace {

// Longest archive path that create_archive will try. Only the first candidate name is measured,
// before any file is created, so a name that cannot fit fails with ENAMETOOLONG instead of being
// cut short.
constexpr size_t kPathMax = 4094;
// The info member's text is cut to this many bytes, so a long object name or reason cannot make
// the member large. The cut may fall inside the final "\r\n".
constexpr size_t kInfoMax = 1023;
// Suffixes run from 1 to 999, so create_archive tries at most 1000 names before it gives up with
// EEXIST.
constexpr int kMaxSuffix = 999;
// From this size up (2^32 - 1 bytes, the largest value a plain ZIP size field holds), the object's
// member is opened as a ZIP64 member.
constexpr uint64_t kZip64From = 0xFFFFFFFFu;
// zlib and minizip take uInt lengths, so a 64-bit size is fed to them in slices of at most 1 MiB.
// For example, 2.5 MiB goes as 1 MiB, 1 MiB and 0.5 MiB.
constexpr uInt kChunk = 1u << 20;
// Size of deflate's output buffer. Each filled buffer is encrypted and written before deflate is
// called again.
constexpr size_t kOutChunk = 1u << 16;

// minizip's file functions over the stream this call opened: the archive's name was taken with
// O_EXCL before minizip sees it.
voidpf open_stream(voidpf opaque, const void*, int) { return opaque; }
// Returns the number of bytes fwrite wrote, so a short write shows up to minizip as fewer than n.
uLong write_stream(voidpf, voidpf stream, const void* buffer, uLong n) {
  return fwrite(buffer, 1, n, static_cast<FILE*>(stream));
}
// The archive is only ever created and never appended to, so minizip has nothing to read back.
// Every read yields 0 bytes.
uLong read_stream(voidpf, voidpf, void*, uLong) { return 0; }
// A failed ftello is reported as all bits set rather than as a negative offset cast to unsigned.
ZPOS64_T tell_stream(voidpf, voidpf stream) {
  const off_t at = ftello(static_cast<FILE*>(stream));
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}
long seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  // Maps minizip's origin codes to the stdio ones. Any code other than CUR or END is treated as
  // SEEK_SET.
  const int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
                     : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                        : SEEK_SET;
  return fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}
// Called by zipClose, and by zipOpen2_64 when it fails. quarantine_buffer relies on this: once
// minizip holds the stream, it never closes fd itself.
int close_stream(voidpf, voidpf stream) { return fclose(static_cast<FILE*>(stream)); }
int error_stream(voidpf, voidpf stream) { return ferror(static_cast<FILE*>(stream)); }

// The stream travels in `opaque`, and open_stream hands it back as minizip's file. So the path
// given to zipOpen2_64 is only a name and is never opened a second time.
zlib_filefunc64_def stream_functions(FILE* stream) {
  zlib_filefunc64_def f{};
  f.zopen64_file = open_stream;
  f.zread_file = read_stream;
  f.zwrite_file = write_stream;
  f.ztell64_file = tell_stream;
  f.zseek64_file = seek_stream;
  f.zclose_file = close_stream;
  f.zerror_file = error_stream;
  f.opaque = stream;
  return f;
}

// Creates the archive file under the first free name; the descriptor, or -1.
int create_archive(const std::string& directory, const std::string& base, std::string* path) {
  // Process id, thread id and seconds are joined without separators, so different runs can give
  // the same digits. For example, pid 12 with tid 345 and pid 123 with tid 45 both read "12345".
  // The suffix loop below covers that case.
  const std::string numbers = std::to_string(getpid()) + std::to_string(qf::platform::thread_id()) +
                              std::to_string(static_cast<long long>(std::time(nullptr)));
  const std::string stem = directory + "/" + base + "_" + numbers;
  *path = stem + "_quarantined.zip";
  if (path->size() > kPathMax) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The file is created exclusively, so an existing file or link under the name gives EEXIST and
  // the next name is tried. Any other error ends the search at once, with errno left for the
  // caller's trace.
  int fd = VsaCreateObjectFile(*path);
  // "b_123…_quarantined.zip" taken becomes "b_123…_1_quarantined.zip", then "_2", up to "_999".
  for (int n = 1; fd < 0 && errno == EEXIST && n <= kMaxSuffix; ++n) {
    *path = stem + "_" + std::to_string(n) + "_quarantined.zip";
    fd = VsaCreateObjectFile(*path);
  }
  return fd;
}

// dosDate stays 0 from the value-initialisation, so minizip takes the date from tmz_date. Its
// month stays 0-based and its year becomes the full year, which is the form minizip's tm_zip uses.
zip_fileinfo member_info(time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  return info;
}

// Stops at the first failed slice. An empty buffer writes nothing and succeeds.
bool write_member(zipFile archive, const uint8_t* data, uint64_t size) {
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<uint64_t>(size, kChunk));
    if (zipWriteInFileInZip(archive, data, n) != ZIP_OK) return false;
    data += n;
    size -= n;
  }
  return true;
}

// For size 0 the loop never runs, so a NULL data pointer is never read and the initial CRC value
// is returned.
uLong crc_of(const uint8_t* data, uint64_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (size > 0) {
    const uInt n = static_cast<uInt>(std::min<uint64_t>(size, kChunk));
    crc = crc32(crc, data, n);
    data += n;
    size -= n;
  }
  return crc;
}

// Deflates the data as a raw stream, encrypts what comes out and writes it into the open member.
bool deflate_encrypted(zipFile archive, VsaZipCrypto* crypto, const uint8_t* data, uint64_t size) {
  z_stream zs{};
  // A negative window size makes a raw deflate stream with no zlib header or checksum, which is
  // what a ZIP member's data must be.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::vector<uint8_t> out(kOutChunk);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  // Each pass feeds one slice. The last slice, or the zero bytes of an empty object, goes with
  // Z_FINISH, and the loop ends once that slice's output is drained. For 2.5 MiB that is 1 MiB and
  // 1 MiB without flushing, then 0.5 MiB with Z_FINISH.
  while (ok && flush != Z_FINISH) {
    const uInt n = static_cast<uInt>(std::min<uint64_t>(size, kChunk));
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = n;
    // data is NULL only for an empty object; skipping the advance keeps pointer arithmetic off
    // NULL.
    if (data) data += n;
    size -= n;
    flush = size == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A completely filled output buffer means deflate may hold more output, so it is called again
    // until a pass leaves room.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      // Z_BUF_ERROR (no progress possible) is not treated as a failure; only Z_STREAM_ERROR stops
      // the member.
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      const size_t produced = out.size() - zs.avail_out;
      // Each block is encrypted in place before it is written, in the order deflate produced it,
      // so the member holds only encrypted bytes.
      crypto->apply(out.data(), produced);
      if (produced > 0 && !write_member(archive, out.data(), produced)) ok = false;
    } while (ok && zs.avail_out == 0);
  }
  // Runs on every path, including a failed deflate, so zlib's state is always released.
  deflateEnd(&zs);
  return ok;
}

// Both members; false after tracing the step that failed.
bool write_members(zipFile archive, const std::string& base, const std::string& info, const uint8_t* data,
                   uint64_t size, const char* password, time_t now) {
  // Both members carry the same time, taken once by quarantine_buffer.
  const zip_fileinfo dates = member_info(now);
  const std::string infoName = base + "_info.txt";
  // The info member is deflated by minizip itself (raw 0, level 1) and has no password.
  if (zipOpenNewFileInZip3_64(archive, infoName.c_str(), &dates, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 0,
                              -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0) != ZIP_OK) {
    QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): ERROR - Failed to create info file in ZIP archive");
    return false;
  }
  if (!write_member(archive, reinterpret_cast<const uint8_t*>(info.data()), info.size())) {
    QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): ERROR - Failed to write info file in ZIP archive");
    return false;
  }
  if (zipCloseFileInZip(archive) != ZIP_OK) {
    QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): ERROR - Failed to close info file in ZIP archive");
    return false;
  }
  // Taken over the plain data before any of it is written, because crypto.header needs it for the
  // encryption header and the raw close records it in the member.
  const uLong crc = crc_of(data, size);
  QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): Data CRC32 is 0x%lx", crc);
  QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): Adding data buffer to ZIP file");
  // Deflated and encrypted here (see zip_crypto.h); minizip writes the bytes as they are and
  // flags the member as encrypted.
  if (zipOpenNewFileInZip4_64(archive, base.c_str(), &dates, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                              Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 1,
                              size >= kZip64From ? 1 : 0) != ZIP_OK) {
    // Kept before the trace's own calls can change errno.
    const int err = errno;
    // The password is a secret: the trace says only whether one is set.
    QFTrcLog(QF_TRC_DEBUG,
             "quarantine_buffer(): ERROR - Failed to create file %s in ZIP archive with password %s. Reason: %s (%d)",
             base.c_str(), password && *password ? "(set)" : "(none)", qf::platform::error_text(err).c_str(), err);
    return false;
  }
  VsaZipCrypto crypto(password);
  // The encryption header comes first in the member, ahead of every deflated byte.
  std::string head = crypto.header(static_cast<uint32_t>(crc));
  if (!write_member(archive, reinterpret_cast<const uint8_t*>(head.data()), head.size()) ||
      !deflate_encrypted(archive, &crypto, data, size)) {
    QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): ERROR - Failed to write file in ZIP archive");
    return false;
  }
  // A raw close, because minizip was given bytes it did not deflate. It is told the plain size and
  // CRC instead of computing them.
  if (zipCloseFileInZipRaw64(archive, size, crc) != ZIP_OK) {
    QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): ERROR - Failed to close file in ZIP archive");
    return false;
  }
  return true;
}

}  // namespace

// A NULL name becomes "", which VsaObjectBaseName turns into "empty_filename". For example, "dir/b
// c.exe" becomes "b_c_exe".
std::string VsaQuarantineBaseName(const char* objectName) {
  return VsaObjectBaseName(objectName ? objectName : "", VSA_QUARANTINE_BASE_MAX, ". ");
}

int quarantine_buffer(const uint8_t* data, uint64_t size, const char* objectName, const char* reason,
                      const char* directory, const char* password, std::string* archivePath) {
  // Used for both members' dates; create_archive reads the clock on its own for the archive name.
  const time_t now = std::time(nullptr);
  const std::string base = VsaQuarantineBaseName(objectName);
  QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): Base Filename: %s", base.c_str());
  // Without a directory the archive would land in the file system's root.
  if (!directory || !*directory) {
    QFTrcLog(QF_TRC_ERROR, "quarantine_buffer(): ERROR. No quarantine directory (QUARANTINEPATH) configured");
    return -1;
  }
  // A NULL data pointer is accepted only together with size 0, i.e. for an empty object.
  if (!data && size != 0) {
    QFTrcLog(QF_TRC_ERROR, "quarantine_buffer(): ERROR. No data to quarantine");
    return -1;
  }
  std::string path;
  const int fd = create_archive(directory, base, &path);
  // fdopen takes over fd only on success. On failure fd is still open here, so it is closed and
  // its file unlinked, and no empty archive is left.
  FILE* stream = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!stream) {
    // The operator's first question: which path, and why not (a missing directory, no permission).
    const int err = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path.c_str());
    }
    QFTrcLog(QF_TRC_ERROR, "quarantine_buffer(): ERROR. Could not open quarantine file %s for writing. Reason: %s",
             path.c_str(), qf::platform::error_text(err).c_str());
    return -1;
  }
  zlib_filefunc64_def functions = stream_functions(stream);
  // path serves minizip only as a name; open_stream returns the stream that is already open.
  zipFile archive = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  if (!archive) {  // minizip has closed the stream
    const int err = errno;
    ::unlink(path.c_str());
    QFTrcLog(QF_TRC_ERROR, "quarantine_buffer(): ERROR. Could not open quarantine file %s for writing. Reason: %s",
             path.c_str(), qf::platform::error_text(err).c_str());
    return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): Opened ZIP archive %s", path.c_str());
  bool written = false;
  // Holds the errno of the first failure, so the trace names that cause rather than whatever
  // zipClose leaves behind.
  int err = 0;
  // Without the memory to write the members the archive is closed and deleted like any archive
  // that could not be written whole: a quarantine leaves no partial archive.
  try {
    std::string info = std::string("Filename: ") + (objectName ? objectName : "") +
                       "\r\nBlocked because of: " + (reason ? reason : "") + "\r\n";
    if (info.size() > kInfoMax) info.resize(kInfoMax);
    QFTrcLog(QF_TRC_DEBUG, "quarantine_buffer(): info:\r\n%s", info.c_str());
    // Cleared so that a failure which sets no errno is traced as "could not be completed" rather
    // than with a stale error.
    errno = 0;
    written = write_members(archive, base, info, data, size, password, now);
    err = errno;
  } catch (const std::bad_alloc&) {
    QFTrcLog(QF_TRC_ERROR, "quarantine_buffer(): ERROR - Out of memory writing %s", path.c_str());
    err = ENOMEM;
  }
  // zipClose closes the stream as well.
  const bool closed = zipClose(archive, nullptr) == ZIP_OK;
  // zipClose's errno is used only when nothing earlier set one.
  if (!closed && err == 0) err = errno;
  // The archive is deleted when either the members or the close failed, so a half-written archive
  // never stays.
  if (!closed || !written) {
    ::unlink(path.c_str());
    QFTrcLog(QF_TRC_ERROR, "quarantine_buffer(): ERROR. Failed to write quarantine file %s. Reason: %s", path.c_str(),
             err != 0 ? qf::platform::error_text(err).c_str() : "the archive could not be completed");
    return -1;
  }
  if (archivePath) *archivePath = path;
  return 0;
}

int quarantine_file(const char* path, const char* reason, const char* directory, const char* password,
                    std::string* archivePath) {
  if (!path) return -1;
  const std::string base = VsaQuarantineBaseName(path);
  QFTrcLog(QF_TRC_DEBUG, "quarantine_file(): Base Filename: %s", base.c_str());
  // Read as a scan reads a file object: never blocking on a pipe or device, never a pseudo file.
  VsaFileBytes file;
  // file.size is filled in for kTooLarge too, which the trace below prints.
  switch (VsaReadFileObject(path, VSA_MAX_FILE_OBJECT, &file)) {
    case VsaFileRead::kRead:
      break;
    case VsaFileRead::kNotRegular:
      QFTrcLog(QF_TRC_ERROR, "quarantine_file(): %s is not a regular file; not quarantined", path);
      return -1;
    case VsaFileRead::kTooLarge:
      QFTrcLog(QF_TRC_ERROR, "quarantine_file(): %s is too large to read into memory (%llu bytes)", path,
               static_cast<unsigned long long>(file.size));
      return -1;
    case VsaFileRead::kFailed:
      QFTrcLog(QF_TRC_ERROR, "quarantine_file(): Failed to map file %s to memory. Reason: %s", path, LastErrorText());
      return -1;
  }
  QFTrcLog(QF_TRC_DEBUG, "quarantine_file(): Got file size %llu bytes", static_cast<unsigned long long>(file.length));
  // An empty file comes back with no buffer, and NULL with size 0 is the form quarantine_buffer
  // accepts.
  if (file.length == 0) return quarantine_buffer(nullptr, 0, base.c_str(), reason, directory, password, archivePath);
  QFTrcLog(QF_TRC_DEBUG, "VsaScanFile(): Mapped file to memory");
  // Only the base name is passed as the object name, so the info member and the archive name never
  // carry the file's directory.
  return quarantine_buffer(file.data.get(), file.length, base.c_str(), reason, directory, password, archivePath);
}

int quarantine_file_bytes(const char* path, const uint8_t* data, uint64_t size, const char* reason,
                          const char* directory, const char* password, std::string* archivePath) {
  if (!path) return -1;
  const std::string base = VsaQuarantineBaseName(path);
  QFTrcLog(QF_TRC_DEBUG, "quarantine_file(): Base Filename: %s", base.c_str());
  QFTrcLog(QF_TRC_DEBUG, "quarantine_file(): Got file size %llu bytes", static_cast<unsigned long long>(size));
  // Size 0 always passes NULL, whatever data holds, the same call quarantine_file makes for an
  // empty file.
  return quarantine_buffer(size == 0 ? nullptr : data, size, base.c_str(), reason, directory, password, archivePath);
}
