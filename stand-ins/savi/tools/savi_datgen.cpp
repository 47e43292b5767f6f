// Writes the virus data installed with the product into a `sav` folder: the main body
// "savmain.vdb" with the EICAR test string (disinfected by blanking it) and one identity file
// "qftest.ide" with the scanner test program of the public scanner test-file collection (found by
// its MD5 and size; not disinfectable).
#include <cstdio>
#include <string>

#include "mscan64a/eicar.h"
#include "savi/sav_format.h"

namespace {

bool write(const std::string& dir, const char* name, const savi::SavFile& file) {
  return sigtext::WriteFile(dir, name, savi::WriteSav(file), "savi-datgen");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: savi-datgen <sav folder>\n");
    return 2;
  }
  const std::string eicar = mscan::EicarTestString();
  savi::SavFile main_body;
  main_body.kind = savi::SavKind::kMain;
  main_body.version = "5.94";
  main_body.year = 2025;
  main_body.month = 6;
  main_body.day = 2;
  main_body.hour = 9;
  main_body.minute = 30;
  main_body.viruses = {{"QF-SAV-EICAR", 0, eicar, ' ', "EICAR-AV-Test"}};
  main_body.signatures = {{"ndb", {"QF-SAV-EICAR:0:*:" + sigtext::Hex(eicar)}}};

  savi::SavFile identity;
  identity.kind = savi::SavKind::kIdentity;
  identity.version = "5.94.1";
  identity.year = 2025;
  identity.month = 6;
  identity.day = 3;
  identity.hour = 10;
  identity.minute = 0;
  identity.viruses = {{"QF-SAV-SCANNER", 2, "", 0, "Scanner-Test-Program"}};
  identity.signatures = {{"hdb", {"aa15bcf478d165efd2065190eb473bcb:544:QF-SAV-SCANNER"}}};

  return write(argv[1], savi::kSavMainFile, main_body) && write(argv[1], "qftest.ide", identity) ? 0 : 1;
}
