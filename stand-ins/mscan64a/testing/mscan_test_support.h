// Test support for the engine library and its users: test objects (EICAR, ZIP archives built
// with minizip, plain or encrypted, nested), private directories, and engine version folders laid
// out as they are installed, with the library and virus data of the build tree.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mscan64a/dat_format.h"
#include "mscan64a/eicar.h"
#include "shm_leftovers.h"

namespace mscan::testing {

// A copy of a field of a packed record: gtest takes its arguments by reference, and a reference
// to an unaligned field is undefined behaviour.
template <class T>
constexpr T Val(T value) {
  return value;
}

inline std::string DefaultEngineDir() { return QF_MSCAN_DEFAULT_DIR; }
inline std::string DefaultLibrary() { return DefaultEngineDir() + "/lib/mscan64a.so"; }
inline std::string DefaultDatDir() { return DefaultEngineDir() + "/dat"; }
// The same engine with its test hook (MSCAN_TAG_LOG), which the installed one lacks.
#ifdef QF_MSCAN_SWITCHABLE_LIBRARY
inline std::string SwitchableLibrary() { return QF_MSCAN_SWITCHABLE_LIBRARY; }
#endif

// The scanner test program of the public test-file collection and an archive holding it.
inline constexpr char kScannerTestFile[] = "/usr/share/clamav-testfiles/clam.exe";
inline constexpr char kScannerTestZip[] = "/usr/share/clamav-testfiles/clam.zip";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qf_mscanXXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    qf::testing::RemoveShmLeftoversOf(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The EICAR string followed by blank padding: small enough to be the test file, and compressible,
// so that a ZIP member holding it is really deflated (a stored member's bytes would be found in
// the archive's raw bytes without opening it).
inline std::string EicarObject() { return EicarTestString() + std::string(2000, ' '); }

// Bytes that no signature matches and no content check blocks, the same for every call.
inline std::string PlainBytes(size_t size) {
  std::string data(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return data;
}

struct ZipEntry {
  ZipEntry(std::string n, std::string d, std::string p = "", bool z = true)
      : name(std::move(n)), data(std::move(d)), password(std::move(p)), deflate(z) {}
  std::string name;
  std::string data;
  std::string password;  // "" = not encrypted
  bool deflate;
};

// A ZIP archive of the entries, as bytes.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
  TempDir dir;
  std::string path = dir / "archive.zip";
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!zf) throw std::runtime_error("zipOpen64 failed");
  for (const ZipEntry& e : entries) {
    zip_fileinfo info{};
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    int method = e.deflate ? Z_DEFLATED : 0;
    int level = e.deflate ? Z_BEST_COMPRESSION : 0;
    const char* password = e.password.empty() ? nullptr : e.password.c_str();
    if (zipOpenNewFileInZip3_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method, level, 0,
                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, password, crc, 0) != ZIP_OK ||
        zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK ||
        zipCloseFileInZip(zf) != ZIP_OK) {
      zipClose(zf, nullptr);
      throw std::runtime_error("cannot add " + e.name);
    }
  }
  if (zipClose(zf, nullptr) != ZIP_OK) throw std::runtime_error("zipClose failed");
  return ReadFile(path);
}

// `inner` wrapped in `depth` ZIP archives, each holding the previous one as "level<n>.zip".
inline std::string NestedZip(const std::string& inner_name, const std::string& inner, int depth) {
  std::string data = MakeZip({{inner_name, inner}});
  for (int level = 2; level <= depth; ++level) {
    data = MakeZip({{"level" + std::to_string(level - 1) + ".zip", data}});
  }
  return data;
}

// A virus-data file of the default set's version and date.
inline DatFile DatOf(DatKind kind, uint32_t major = 1001, uint32_t minor = 0) {
  DatFile f;
  f.kind = kind;
  f.major = major;
  f.minor = minor;
  f.year = 2025;
  f.month = 6;
  f.day = 2;
  return f;
}

// Lays out <base>/mcafee/<folder>/lib/mscan64a.so (the build's library, or `library`) and
// <base>/mcafee/<folder>/dat with the build's default virus data; returns the dat folder.
inline std::string InstallEngineFolder(const std::string& base, const std::string& folder = "default",
                                       const std::string& library = DefaultLibrary()) {
  namespace fs = std::filesystem;
  fs::path version = fs::path(base) / "mcafee" / folder;
  fs::create_directories(version / "lib");
  fs::create_directories(version / "dat");
  fs::create_symlink(library, version / "lib" / "mscan64a.so");
  for (const char* name : {"avvnames.dat", "avvscan.dat", "avvclean.dat"}) {
    fs::copy_file(fs::path(DefaultDatDir()) / name, version / "dat" / name);
  }
  return (version / "dat").string();
}

// Lower-case hex of bytes, for body signatures made by tests.
inline std::string Hex(const std::string& bytes) { return sigtext::Hex(bytes); }

}  // namespace mscan::testing
