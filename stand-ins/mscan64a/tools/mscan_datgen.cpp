// Writes the virus-data set installed with the product into a folder: avvnames.dat, avvscan.dat
// and avvclean.dat. It detects test objects only: the EICAR test string anywhere in an object,
// and the scanner test program of the public scanner test-file collection by its MD5 and size.
#include <cstdio>
#include <fstream>
#include <string>

#include "mscan64a/dat_format.h"
#include "mscan64a/eicar.h"

namespace {

constexpr unsigned kMajor = 1001;
constexpr unsigned kMinor = 0;
constexpr int kYear = 2025, kMonth = 6, kDay = 2;

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

mscan::DatFile header(mscan::DatKind kind) {
  mscan::DatFile file;
  file.kind = kind;
  file.major = kMajor;
  file.minor = kMinor;
  file.year = kYear;
  file.month = kMonth;
  file.day = kDay;
  return file;
}

bool write(const std::string& dir, const char* name, const mscan::DatFile& file) {
  std::string path = dir + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << mscan::WriteDat(file);
  out.close();
  if (!out) {
    std::fprintf(stderr, "mscan-datgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mscan-datgen <folder>\n");
    return 2;
  }
  mscan::DatFile names = header(mscan::DatKind::kNames);
  names.names = {{"QF-TEST-EICAR", 0, "EICAR test file"}, {"QF-TEST-SCANNER", 0, "Scanner test file"}};

  mscan::DatFile scan = header(mscan::DatKind::kScan);
  scan.signatures = {{"ndb", {"QF-TEST-EICAR:0:*:" + hex(mscan::EicarTestString())}},
                     {"hdb", {"aa15bcf478d165efd2065190eb473bcb:544:QF-TEST-SCANNER"}}};

  mscan::DatFile clean = header(mscan::DatKind::kClean);
  clean.clean = {"QF-TEST-SCANNER"};

  bool ok = write(argv[1], "avvnames.dat", names) && write(argv[1], "avvscan.dat", scan) &&
            write(argv[1], "avvclean.dat", clean);
  return ok ? 0 : 1;
}
