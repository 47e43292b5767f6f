// Test support: small PDF documents written here with a correct cross-reference table, and the
// qpdf program (a real PDF tool) to turn them into object-stream or encrypted documents.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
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

// Encoders of the standard filters, written from the format's rules alone, so that the decoder is
// checked against data it did not make. Each returns the stream data as a writer would store it.
inline std::string hex_encode(const std::string& s) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += digits[static_cast<uint8_t>(s[i]) >> 4];
    out += digits[static_cast<uint8_t>(s[i]) & 15];
    if (i % 32 == 31) out += '\n';
  }
  return out + ">";
}

inline std::string a85_encode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const size_t n = std::min<size_t>(4, s.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<uint8_t>(s[i + k]) : 0);
    if (v == 0 && n == 4) {
      out += 'z';
      continue;
    }
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    out.append(group, n + 1);
  }
  return out + "~>";
}

inline std::string rl_encode(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t run = 1;
    while (i + run < s.size() && run < 128 && s[i + run] == s[i]) ++run;
    if (run >= 3) {
      out += static_cast<char>(257 - run);
      out += s[i];
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < s.size() && lit < 128 &&
           !(i + lit + 2 < s.size() && s[i + lit] == s[i + lit + 1] && s[i + lit] == s[i + lit + 2])) {
      ++lit;
    }
    out += static_cast<char>(lit - 1);
    out.append(s, i, lit);
    i += lit;
  }
  return out + static_cast<char>(128);
}

// LZW as the PDF format writes it: a clear code first, codes of 9 to 12 bits that grow when the
// reader's table reaches the next power of two (one code early with EarlyChange 1), no clear code
// when the table is full, the end code last.
inline std::string lzw_encode(const std::string& s, int earlyChange = 1) {
  std::string out;
  uint32_t acc = 0;
  int held = 0;
  int next = 258;
  int emitted = 0;
  auto emit = [&](int code) {
    const int readerNext = emitted <= 1 ? 258 : next - 1;
    int bits = 9;
    while (bits < 12 && readerNext + earlyChange >= (1 << bits)) ++bits;
    acc = acc << bits | static_cast<uint32_t>(code);
    held += bits;
    while (held >= 8) {
      out += static_cast<char>(acc >> (held - 8));
      held -= 8;
    }
    ++emitted;
  };
  emit(256);
  emitted = 0;
  std::map<std::pair<int, uint8_t>, int> table;
  int w = -1;
  for (const char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (w < 0) {
      w = c;
      continue;
    }
    const auto hit = table.find({w, c});
    if (hit != table.end()) {
      w = hit->second;
      continue;
    }
    emit(w);
    if (next < 4096) table[{w, c}] = next++;
    w = c;
  }
  if (w >= 0) emit(w);
  emit(257);
  if (held > 0) out += static_cast<char>(acc << (8 - held));
  return out;
}

inline std::string deflate(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}

// The PNG predictors over rows of `columns` samples of `colors` bytes: each row takes the next of
// the five row types in turn. The data is padded with blanks to whole rows.
inline std::string png_predict(std::string s, int columns, int colors) {
  const size_t row = static_cast<size_t>(columns * colors), bpp = static_cast<size_t>(colors);
  s.append((row - s.size() % row) % row, ' ');
  std::string out;
  for (size_t r = 0; r * row < s.size(); ++r) {
    const int type = static_cast<int>(r % 5);
    out += static_cast<char>(type);
    for (size_t i = 0; i < row; ++i) {
      const int x = static_cast<uint8_t>(s[r * row + i]);
      const int a = i >= bpp ? static_cast<uint8_t>(s[r * row + i - bpp]) : 0;
      const int b = r > 0 ? static_cast<uint8_t>(s[(r - 1) * row + i]) : 0;
      const int c = r > 0 && i >= bpp ? static_cast<uint8_t>(s[(r - 1) * row + i - bpp]) : 0;
      int predicted = 0;
      if (type == 1) predicted = a;
      if (type == 2) predicted = b;
      if (type == 3) predicted = (a + b) / 2;
      if (type == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out += static_cast<char>(x - predicted);
    }
  }
  return out;
}

// The TIFF predictor with 8 bits per component: each byte less the one of its colour before it.
inline std::string tiff_predict(std::string s, int columns, int colors) {
  const size_t row = static_cast<size_t>(columns * colors);
  s.append((row - s.size() % row) % row, ' ');
  std::string out = s;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % row >= static_cast<size_t>(colors)) out[i] = static_cast<char>(s[i] - s[i - colors]);
  }
  return out;
}

// Values of an object stream's dictionary given by reference: top-level objects the entries name
// (e.g. {20, "/AHx"} for "/Filter 20 0 R"), and /N, /First and /Length as objects 30, 31 and 32,
// written after the stream as writers that learn a length only while writing do.
struct IndirectValues {
  std::vector<std::pair<int, std::string>> objects;
  bool count = false, first = false, length = false;
};

// A PDF 1.5 document laid out as writers do when they pack objects: the catalog (1), the page tree
// (2), the page (3) and the extra objects (5...) in one object stream whose data is `encode`d and
// whose dictionary carries `filterEntries` (e.g. "/Filter /AHx"); the page content (4) and the
// cross-reference stream stand outside.
inline std::string objstm_pdf(const std::string& catalogExtra, const std::vector<std::string>& extraObjects,
                              const std::string& filterEntries,
                              const std::function<std::string(const std::string&)>& encode,
                              const IndirectValues& indirect = {}) {
  std::vector<std::pair<int, std::string>> packed = {
      {1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>"},
      {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"}};
  for (size_t i = 0; i < extraObjects.size(); ++i) packed.emplace_back(static_cast<int>(5 + i), extraObjects[i]);
  const int stm = static_cast<int>(5 + extraObjects.size()), xrefNumber = stm + 1;
  std::vector<std::pair<int, std::string>> outside = indirect.objects;
  int size = stm + 2;
  std::string header, body;
  for (const auto& [number, text] : packed) {
    header += std::to_string(number) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  header += "\n";
  const std::string data = encode(header + body);
  std::string out = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
  std::vector<size_t> offset(static_cast<size_t>(size), 0);
  offset[4] = out.size();
  out += "4 0 obj\n<< /Length 32 >>\nstream\nBT /F1 12 Tf 10 10 Td (x) Tj ET\nendstream\nendobj\n";
  offset[static_cast<size_t>(stm)] = out.size();
  auto value = [&outside](bool byReference, int number, size_t v) {
    if (!byReference) return std::to_string(v);
    outside.emplace_back(number, std::to_string(v));
    return std::to_string(number) + " 0 R";
  };
  out += std::to_string(stm) + " 0 obj\n<< /Type /ObjStm /N " + value(indirect.count, 30, packed.size()) +
         " /First " + value(indirect.first, 31, header.size()) + " " + filterEntries + " /Length " +
         value(indirect.length, 32, data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
  for (const auto& [number, text] : outside) size = std::max(size, number + 1);
  offset.resize(static_cast<size_t>(size), 0);
  for (const auto& [number, text] : outside) {
    offset[static_cast<size_t>(number)] = out.size();
    out += std::to_string(number) + " 0 obj\n" + text + "\nendobj\n";
  }
  const size_t xref = out.size();
  offset[static_cast<size_t>(xrefNumber)] = xref;
  std::string rows;
  auto row = [&rows](int type, uint32_t field, int second) {
    rows += static_cast<char>(type);
    for (int k = 3; k >= 0; --k) rows += static_cast<char>(field >> (8 * k));
    rows += static_cast<char>(second >> 8);
    rows += static_cast<char>(second);
  };
  for (int n = 0; n < size; ++n) {
    int index = -1;
    for (size_t i = 0; i < packed.size(); ++i) {
      if (packed[i].first == n) index = static_cast<int>(i);
    }
    if (index >= 0) {
      row(2, static_cast<uint32_t>(stm), index);
    } else if (offset[static_cast<size_t>(n)] == 0) {
      row(0, 0, n == 0 ? 65535 : 0);  // unused numbers are free
    } else {
      row(1, static_cast<uint32_t>(offset[static_cast<size_t>(n)]), 0);
    }
  }
  out += std::to_string(xrefNumber) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) +
         " /W [1 4 2] /Root 1 0 R /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// Object-stream encodings as writers and attackers store them: each standard filter, the
// abbreviated names, chains, both predictor kinds, both LZW code-growth rules and the Identity
// crypt filter. `entries` go into the stream's dictionary, `encode` turns the plain stream into its data.
struct FilterVariant {
  const char* what;
  std::string entries;
  std::function<std::string(const std::string&)> encode;
};
inline std::vector<FilterVariant> filter_variants() {
  return {
      {"FlateDecode", "/Filter /FlateDecode", deflate},
      {"ASCIIHexDecode", "/Filter /ASCIIHexDecode", hex_encode},
      {"ASCII85Decode", "/Filter /ASCII85Decode", a85_encode},
      {"LZWDecode", "/Filter /LZWDecode", [](const std::string& s) { return lzw_encode(s, 1); }},
      {"LZWDecode EarlyChange 0", "/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>",
       [](const std::string& s) { return lzw_encode(s, 0); }},
      {"LZWDecode EarlyChange 1", "/Filter [/LZWDecode] /DecodeParms [<< /EarlyChange 1 >>]",
       [](const std::string& s) { return lzw_encode(s, 1); }},
      {"RunLengthDecode", "/Filter /RunLengthDecode", rl_encode},
      {"Fl", "/Filter /Fl", deflate},
      {"AHx", "/Filter /AHx", hex_encode},
      {"A85", "/Filter /A85", a85_encode},
      {"LZW", "/Filter /LZW", [](const std::string& s) { return lzw_encode(s, 1); }},
      {"RL", "/Filter /RL", rl_encode},
      {"[/ASCIIHexDecode /FlateDecode]", "/Filter [/ASCIIHexDecode /FlateDecode]",
       [](const std::string& s) { return hex_encode(deflate(s)); }},
      {"[/A85 /LZW] with parameters for the second", "/Filter [/A85 /LZW] /DecodeParms [null << /EarlyChange 0 >>]",
       [](const std::string& s) { return a85_encode(lzw_encode(s, 0)); }},
      {"PNG predictors after Flate", "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /Columns 5 >>",
       [](const std::string& s) { return deflate(png_predict(s, 5, 3)); }},
      {"TIFF predictor after LZW",
       "/Filter /LZWDecode /DecodeParms << /Predictor 2 /Colors 2 /BitsPerComponent 8 /Columns 6 >>",
       [](const std::string& s) { return lzw_encode(tiff_predict(s, 6, 2)); }},
      {"Identity crypt filter", "/Filter [/Crypt /Fl] /DecodeParms [<< /Name /Identity >> null]", deflate},
  };
}

// Object streams whose dictionary gives its values by reference, as readers resolve them: each
// entry alone and all together. `catalog` goes into the catalog before any action: a string
// "endstream" there cuts the data short for a reader that ignores the stream's /Length.
struct IndirectVariant {
  const char* what;
  std::string catalog;
  std::string entries;
  std::function<std::string(const std::string&)> encode;
  IndirectValues values;
};
inline std::vector<IndirectVariant> indirect_variants() {
  const auto plain = [](const std::string& s) { return s; };
  const auto hexFlate = [](const std::string& s) { return hex_encode(deflate(s)); };
  return {
      {"/Filter by reference", "", "/Filter 20 0 R", hex_encode, {{{20, "/ASCIIHexDecode"}}}},
      {"/Filter array by reference", "", "/Filter 20 0 R", hexFlate, {{{20, "[/AHx /Fl]"}}}},
      {"a filter name by reference in the array", "", "/Filter [20 0 R /FlateDecode]", hexFlate, {{{20, "/AHx"}}}},
      {"/DecodeParms by reference", "", "/Filter /Fl /DecodeParms 21 0 R",
       [](const std::string& s) { return deflate(png_predict(s, 4, 1)); }, {{{21, "<< /Predictor 12 /Columns 4 >>"}}}},
      {"parameters by reference in the /DecodeParms array", "", "/Filter [/AHx /LZW] /DecodeParms [null 21 0 R]",
       [](const std::string& s) { return hex_encode(lzw_encode(png_predict(s, 3, 1), 1)); },
       {{{21, "<< /Predictor 11 /Columns 3 >>"}}}},
      {"a parameter value by reference", "", "/Filter /Fl /DecodeParms << /Predictor 22 0 R /Columns 4 >>",
       [](const std::string& s) { return deflate(png_predict(s, 4, 1)); }, {{{22, "12"}}}},
      {"/Length by reference", "/Lang (endstream) ", "", plain, {{}, false, false, true}},
      {"/N by reference", "", "/Filter /Fl", deflate, {{}, true, false, false}},
      {"/First by reference", "", "/Filter /Fl", deflate, {{}, false, true, false}},
      {"all together", "", "/Filter 20 0 R /DecodeParms 21 0 R",
       [](const std::string& s) { return hex_encode(deflate(png_predict(s, 4, 1))); },
       {{{20, "[/AHx 23 0 R]"}, {21, "[null << /Predictor 22 0 R /Columns 4 >>]"}, {22, "10"}, {23, "/Fl"}},
        true, true, true}},
  };
}

inline bool have_qpdf() { return access("/usr/bin/qpdf", X_OK) == 0; }

// A one-page document whose page holds `pageExtra` (e.g. an /AA entry) and the extra objects 5...
inline std::string page_pdf(const std::string& pageExtra, const std::vector<std::string>& extraObjects = {}) {
  std::vector<std::string> bodies = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R " + pageExtra + " >>",
      "<< /Length 47 >>\nstream\nBT /F1 12 Tf 10 10 Td (properly perlite) Tj ET\nendstream"};
  bodies.insert(bodies.end(), extraObjects.begin(), extraObjects.end());
  return make_pdf(bodies);
}

// The qpdf arguments of each encryption that opens with the empty user password, its objects
// packed into object streams.
struct Encryption {
  const char* what;
  std::vector<std::string> args;
};
inline std::vector<Encryption> empty_password_encryptions() {
  const std::string p = "--object-streams=generate";
  return {
      {"RC4 40 bits (R2)", {p, "--allow-weak-crypto", "--encrypt", "", "owner", "40", "--"}},
      {"RC4 128 bits (R3)", {p, "--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"}},
      {"RC4 128 bits in a crypt filter (R4)",
       {p, "--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--force-V4", "--"}},
      {"AES-128 (R4)", {p, "--encrypt", "", "owner", "128", "--use-aes=y", "--"}},
      {"AES-128, metadata in clear", {p, "--encrypt", "", "owner", "128", "--use-aes=y", "--cleartext-metadata", "--"}},
      {"AES-256 (R5)", {p, "--allow-weak-crypto", "--encrypt", "", "owner", "256", "--force-R5", "--"}},
      {"AES-256 (R6)", {p, "--encrypt", "", "owner", "256", "--"}},
  };
}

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
