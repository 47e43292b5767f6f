// Writes the virus-data set installed with the product into a folder: avvnames.dat, avvscan.dat
// and avvclean.dat. It detects test objects only: the EICAR test string anywhere in an object,
// and the scanner test program of the public scanner test-file collection by its MD5 and size.
// Given a version, a date and further signatures, it writes a later set of the same files (what
// an update package carries): the default signatures plus each "<id>:<threat name>:<hex bytes>".
#include <cstdio>
#include <string>

#include "mscan64a/dat_format.h"
#include "mscan64a/eicar.h"

namespace {

constexpr unsigned kMajor = 1001;
constexpr unsigned kMinor = 0;
constexpr int kYear = 2025, kMonth = 6, kDay = 2;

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

bool parse_version(const char* text, unsigned* major, unsigned* minor) {
  return std::sscanf(text, "%u.%u", major, minor) == 2;
}

bool parse_date(const char* text, int* year, int* month, int* day) {
  return std::sscanf(text, "%d-%d-%d", year, month, day) == 3 && *month >= 1 && *month <= 12 && *day >= 1 &&
         *day <= 31;
}

bool write(const std::string& dir, const char* name, const mscan::DatFile& file) {
  return sigtext::WriteFile(dir, name, mscan::WriteDat(file), "mscan-datgen");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc < 4) {
    std::fprintf(stderr, "usage: mscan-datgen <folder> [<major>.<minor> <YYYY-MM-DD> [<id>:<threat name>:<hex>]...]\n");
    return 2;
  }
  unsigned major = kMajor, minor = kMinor;
  int year = kYear, month = kMonth, day = kDay;
  if (argc >= 4 && (!parse_version(argv[2], &major, &minor) || !parse_date(argv[3], &year, &month, &day))) {
    std::fprintf(stderr, "mscan-datgen: bad version or date\n");
    return 2;
  }
  auto stamped = [&](mscan::DatKind kind) {
    mscan::DatFile file = header(kind);
    file.major = major;
    file.minor = minor;
    file.year = year;
    file.month = month;
    file.day = day;
    return file;
  };
  mscan::DatFile names = stamped(mscan::DatKind::kNames);
  names.names = {{"QF-TEST-EICAR", 0, "EICAR test file"}, {"QF-TEST-SCANNER", 0, "Scanner test file"}};

  mscan::DatFile scan = stamped(mscan::DatKind::kScan);
  scan.signatures = {{"ndb", {"QF-TEST-EICAR:0:*:" + sigtext::Hex(mscan::EicarTestString())}},
                     {"hdb", {"aa15bcf478d165efd2065190eb473bcb:544:QF-TEST-SCANNER"}}};
  for (int i = 4; i < argc; ++i) {
    std::string spec = argv[i];
    size_t a = spec.find(':'), b = spec.rfind(':');
    if (a == std::string::npos || a == b || a == 0 || b + 1 >= spec.size()) {
      std::fprintf(stderr, "mscan-datgen: bad signature %s\n", argv[i]);
      return 2;
    }
    std::string id = spec.substr(0, a);
    names.names.push_back({id, 0, spec.substr(a + 1, b - a - 1)});
    scan.signatures[0].lines.push_back(id + ":0:*:" + spec.substr(b + 1));
  }

  mscan::DatFile clean = stamped(mscan::DatKind::kClean);
  clean.clean = {"QF-TEST-SCANNER"};

  bool ok = write(argv[1], "avvnames.dat", names) && write(argv[1], "avvscan.dat", scan) &&
            write(argv[1], "avvclean.dat", clean);
  return ok ? 0 : 1;
}
