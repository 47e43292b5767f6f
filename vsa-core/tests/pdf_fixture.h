// Test support: small PDF documents written here with a correct cross-reference table, and the
// qpdf program (a real PDF tool) to turn them into object-stream or encrypted documents.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qf::pdftest {

// A PDF 1.4 document whose objects 1..n are the given bodies (each the text between "N 0 obj"
// and "endobj"); object 1 is the catalog.
inline std::string make_pdf(const std::vector<std::string>& bodies) {
  std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A one-page document; `catalogExtra` goes into the catalog, `extraObjects` become objects 5...
inline std::string simple_pdf(const std::string& catalogExtra, const std::vector<std::string>& extraObjects = {}) {
  std::vector<std::string> bodies = {
      "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
      "/Resources << /Font << /F1 << /Type /Font /Subtype /TrueType /BaseFont /AAAAAA+Roboto >> >> >> >>",
      "<< /Length 44 >>\nstream\nBT /F1 12 Tf 10 10 Td (properly perlite) Tj ET\nendstream"};
  bodies.insert(bodies.end(), extraObjects.begin(), extraObjects.end());
  return make_pdf(bodies);
}

inline bool have_qpdf() { return access("/usr/bin/qpdf", X_OK) == 0; }

// Runs qpdf with the arguments on `in` and returns the document it wrote, or "" on failure. qpdf
// exits 3 when it had to repair something, which still gives a usable document.
inline std::string qpdf(const std::string& in, const std::vector<std::string>& args) {
  const std::string dir = std::filesystem::temp_directory_path() / ("qf_pdf_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string src = dir + "/in.pdf", dst = dir + "/out.pdf";
  std::ofstream(src, std::ios::binary) << in;
  std::vector<std::string> argv = {"/usr/bin/qpdf"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(src);
  argv.push_back(dst);
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p = qf::platform::spawn(argv, options);
  std::string out;
  if (p.valid() && p.wait(60000) == qf::platform::WaitResult::kExited && (p.exit_code() == 0 || p.exit_code() == 3)) {
    std::ifstream f(dst, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    out = s.str();
  }
  std::filesystem::remove_all(dir);
  return out;
}

}  // namespace qf::pdftest
