// Test support: small PDF documents written here with a correct cross-reference table, and the
// qpdf program (a real PDF tool) to turn them into object-stream or encrypted documents.
#pragma once

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

// --- Fixed encryption ---------------------------------------------------------------------------
// qpdf makes a new file key and new salts for AES-256 each time it encrypts; the documents the
// tests encrypt must be the same on every run. Here the encryption dictionary of revision 5 or 6
// is computed for a fixed file key and fixed salts (ISO 32000-2, 7.6.4.3), and qpdf copies it.

// Encryption without padding, as the hash and the key wrapping of revision 6 use it.
inline std::string aes_raw(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv,
                           const std::string& in) {
  std::string out(in.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

inline std::string md_digest(const EVP_MD* md, const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The password hash: SHA-256 for revision 5; for revision 6 the rounds of AES-128 and SHA-2.
inline std::string password_hash(int revision, const std::string& password, const std::string& salt,
                                 const std::string& udata) {
  std::string k = md_digest(EVP_sha256(), password + salt + udata);
  if (revision == 5) return k;
  std::string e;
  for (int round = 0; round < 64 || static_cast<uint8_t>(e.back()) > round - 32; ++round) {
    std::string k1;
    for (int i = 0; i < 64; ++i) k1 += password + k + udata;
    e = aes_raw(EVP_aes_128_cbc(), k.substr(0, 16), k.substr(16, 16), k1);
    int sum = 0;
    for (int i = 0; i < 16; ++i) sum += static_cast<uint8_t>(e[static_cast<size_t>(i)]);
    k = md_digest(sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512(), e);
  }
  return k.substr(0, 32);
}

inline std::string lower_hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    out += digits[static_cast<uint8_t>(c) >> 4];
    out += digits[static_cast<uint8_t>(c) & 15];
  }
  return out;
}

inline const std::string kFixedFileKey = "Fixed AES-256 file key for tests";  // 32 bytes
// The /ID qpdf writes with --static-id.
inline const char kFixedIds[] = "[<31415926535897932384626433832795><31415926535897932384626433832795>]";

// The encryption dictionary of revision 5 or 6 for the passwords, with kFixedFileKey and fixed
// salts, written as qpdf writes it.
inline std::string aes256_dictionary(int revision, const std::string& user, const std::string& owner) {
  const std::string uvs = "uvsalt01", uks = "uksalt01", ovs = "ovsalt01", oks = "oksalt01", zero(16, '\0');
  const std::string u = password_hash(revision, user, uvs, "") + uvs + uks;
  const std::string ue = aes_raw(EVP_aes_256_cbc(), password_hash(revision, user, uks, ""), zero, kFixedFileKey);
  const std::string o = password_hash(revision, owner, ovs, u) + ovs + oks;
  const std::string oe = aes_raw(EVP_aes_256_cbc(), password_hash(revision, owner, oks, u), zero, kFixedFileKey);
  // /P -4, four bytes 0xFF, metadata encrypted ("T"), "adb", four bytes of filling.
  const std::string perms =
      aes_raw(EVP_aes_256_ecb(), kFixedFileKey, "", std::string("\xfc\xff\xff\xff\xff\xff\xff\xffTadbfill", 16));
  return "<< /CF << /StdCF << /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >> >> /Filter /Standard /Length 256 /O <" +
         lower_hex(o) + "> /OE <" + lower_hex(oe) + "> /P -4 /Perms <" + lower_hex(perms) + "> /R " +
         std::to_string(revision) + " /StmF /StdCF /StrF /StdCF /U <" + lower_hex(u) + "> /UE <" + lower_hex(ue) +
         "> /V 5 >>";
}

// A small document encrypted with that dictionary, from which qpdf copies the encryption.
inline std::string aes256_source(int revision, const std::string& user, const std::string& owner) {
  std::string out = "%PDF-1.7\n";
  std::vector<size_t> offsets;
  for (const std::string& body : {std::string("<< /Type /Catalog /Pages 2 0 R >>"),
                                  std::string("<< /Type /Pages /Kids [] /Count 0 >>"),
                                  aes256_dictionary(revision, user, owner)}) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 4\n0000000000 65535 f \n";
  for (const size_t offset : offsets) {
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
    out += row;
  }
  return out + "trailer\n<< /Size 4 /Root 1 0 R /Encrypt 3 0 R /ID " + kFixedIds + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

// Runs qpdf with the arguments on `in` and returns the document it wrote, or "" on failure. qpdf
// exits 3 when it had to repair something, which still gives a usable document. What it writes is
// the same on every run: the /ID is fixed, so are the initialisation vectors of AES, and an
// "--encrypt <user> <owner> 256 [--force-R5] --" becomes a copy of the encryption of revision 6
// (or 5) with the fixed file key.
inline std::string qpdf(const std::string& in, const std::vector<std::string>& args) {
  const std::string dir = std::filesystem::temp_directory_path() / ("qf_pdf_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string src = dir + "/in.pdf", dst = dir + "/out.pdf", keySource = dir + "/key.pdf";
  std::ofstream(src, std::ios::binary) << in;
  std::vector<std::string> argv = {"/usr/bin/qpdf", "--static-id"};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--encrypt") {
      argv.push_back(args[i]);
      continue;
    }
    argv.push_back("--static-aes-iv");
    const auto end = std::find(args.begin() + static_cast<std::ptrdiff_t>(i), args.end(), "--");
    if (i + 3 < args.size() && args[i + 3] == "256" && end != args.end()) {
      const bool r5 = std::find(args.begin() + static_cast<std::ptrdiff_t>(i), end, "--force-R5") != end;
      std::ofstream(keySource, std::ios::binary) << aes256_source(r5 ? 5 : 6, args[i + 1], args[i + 2]);
      argv.push_back("--copy-encryption=" + keySource);
      argv.push_back("--encryption-file-password=" + args[i + 1]);
      i = static_cast<size_t>(end - args.begin());
      continue;
    }
    argv.push_back(args[i]);
  }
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

// Whether qpdf, a real reader, answers the question `option` asks about the document with yes
// (exit status 0).
inline bool qpdf_says_yes(const std::string& in, const std::string& option) {
  const std::string dir = std::filesystem::temp_directory_path() / ("qf_pdf_ask_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/in.pdf", std::ios::binary) << in;
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p = qf::platform::spawn({"/usr/bin/qpdf", option, dir + "/in.pdf"}, options);
  const bool yes = p.valid() && p.wait(60000) == qf::platform::WaitResult::kExited && p.exit_code() == 0;
  std::filesystem::remove_all(dir);
  return yes;
}

// Whether qpdf takes the document for an encrypted one (its --is-encrypted).
inline bool qpdf_is_encrypted(const std::string& in) { return qpdf_says_yes(in, "--is-encrypted"); }

// Whether qpdf reads the document without having to repair it (its --check): the cross-reference
// sections give the offset of every object they name.
inline bool qpdf_reads_unrepaired(const std::string& in) { return qpdf_says_yes(in, "--check"); }

// --- Documents laid out piece by piece, for the ways a reader reads objects ---------------------

// The encryption of a document that qpdf encrypted with the empty user password: its encryption
// dictionary and /ID as qpdf wrote them, and the file key qpdf reports. Objects of a document
// written here are encrypted with that key, as qpdf would encrypt them.
struct Crypt {
  const char* what = "";
  bool aes = false;        // AES-256 (revision 6), else RC4 of 128 bits (revision 3)
  std::string key;         // the file key
  std::string dictionary;  // the encryption dictionary's text
  std::string ids;         // the /ID array's text
};

inline std::string run_output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) return out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p.get())) > 0;) out.append(buffer, n);
  return out;
}

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Empty when qpdf is not installed or did not answer as expected. `user`: the user password (a
// document locked by one cannot be opened without asking).
inline std::optional<Crypt> crypt_from_qpdf(bool aes, const std::string& user = "") {
  if (!have_qpdf()) return std::nullopt;
  const std::vector<std::string> args =
      aes ? std::vector<std::string>{"--encrypt", user, "owner", "256", "--"}
          : std::vector<std::string>{"--allow-weak-crypto", "--encrypt", user, "owner", "128", "--use-aes=n", "--"};
  const std::string doc = qpdf(simple_pdf(""), args);
  const size_t encrypt = doc.rfind("/Encrypt ");
  const size_t ids = doc.rfind("/ID [");
  if (encrypt == std::string::npos || ids == std::string::npos) return std::nullopt;
  const std::string number = doc.substr(encrypt + 9, doc.find(' ', encrypt + 9) - encrypt - 9);
  const size_t object = doc.find("\n" + number + " 0 obj");
  if (object == std::string::npos) return std::nullopt;
  const size_t body = doc.find("<<", object), end = doc.find("endobj", object);
  Crypt c;
  c.what = aes ? "AES-256 (R6)" : "RC4 128 bits (R3)";
  c.aes = aes;
  c.dictionary = doc.substr(body, doc.rfind(">>", end) + 2 - body);
  c.ids = doc.substr(ids + 4, doc.find(']', ids) + 1 - ids - 4);
  // qpdf names the key of what it reads.
  const std::string dir = std::filesystem::temp_directory_path() / ("qf_pdf_key_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/k.pdf", std::ios::binary) << doc;
  const std::string shown = run_output("/usr/bin/qpdf --password='" + user + "' --show-encryption-key --show-encryption '" +
                                       dir + "/k.pdf' 2>/dev/null");
  std::filesystem::remove_all(dir);
  const size_t at = shown.find("Encryption key = ");
  if (at == std::string::npos) return std::nullopt;
  c.key = unhex(shown.substr(at + 17, shown.find('\n', at) - at - 17));
  return c;
}

inline std::string rc4(const std::string& key, const std::string& data) {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  for (size_t k = 0, i = 0, j = 0; k < out.size(); ++k) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    out[k] = static_cast<char>(static_cast<uint8_t>(out[k]) ^ s[(s[i] + s[j]) & 0xff]);
  }
  return out;
}

// A stream's data encrypted as object (number, 0) of the document: RC4 with the object's key, or
// AES-256 in CBC mode with a fixed IV and padding.
inline std::string encrypt_data(const Crypt& c, int number, const std::string& plain) {
  if (!c.aes) {
    std::string input = c.key;
    for (int i = 0; i < 3; ++i) input += static_cast<char>((number >> (8 * i)) & 0xff);
    input += std::string(2, '\0');
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), md, &n, EVP_md5(), nullptr);
    return rc4(std::string(reinterpret_cast<char*>(md), std::min<size_t>(c.key.size() + 5, 16)), plain);
  }
  const std::string iv = "0123456789abcdef";
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(c.key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return iv + out;
}

// One object at the top level: `body` follows "N 0 obj" (after `afterLabel`); a stream's data
// follows its dictionary (after `beforeStream` and "stream").
struct TopObject {
  int number = 0;
  std::string body;
  bool stream = false;
  std::string data;  // as stored, before encryption
  std::string afterLabel = "\n";
  std::string beforeStream = "\n";
  std::string length;  // /Length written, when not the data's own
  bool clear = false;  // stored unencrypted (its own /Crypt filter says /Identity)
};

// One object stream: its objects (number and text), the entries of its dictionary besides /N,
// /First and /Length (`counts` false: /N and /First are among the entries), its encoding.
struct PackedStream {
  int number = 0;
  std::vector<std::pair<int, std::string>> objects;
  std::string entries = "/Type /ObjStm";
  std::function<std::string(const std::string&)> encode = [](const std::string& s) { return s; };
  bool counts = true;
  std::string afterLabel = "\n";
  std::string beforeStream = "\n";
  std::string length;  // /Length written, when not the data's own
  std::string prefix;  // data before the header (a decoy's blanks go after its objects instead)
  std::string suffix;  // data after the objects
  bool clear = false;  // stored unencrypted (its own /Crypt filter says /Identity)
  // How a pair of the header is written (object number and offset; "N off " when not given).
  std::function<std::string(int number, size_t offset)> pair;
};

// The header of an object stream holding `objects` as write_pdf lays them out: pairs of object
// number and offset, then a line end; the objects follow it, each ended by a line end.
inline std::string objstm_header(const std::vector<std::pair<int, std::string>>& objects) {
  std::string header;
  size_t body = 0;
  for (const auto& [number, text] : objects) {
    header += std::to_string(number) + " " + std::to_string(body) + " ";
    body += text.size() + 1;
  }
  return header + "\n";
}

inline TopObject top_object(int number, const std::string& body) {
  TopObject o;
  o.number = number;
  o.body = body;
  return o;
}
inline TopObject top_stream(int number, const std::string& dict, const std::string& data) {
  TopObject o = top_object(number, dict);
  o.stream = true;
  o.data = data;
  return o;
}
inline PackedStream packed_stream(int number) {
  PackedStream p;
  p.number = number;
  return p;
}

struct DocSpec {
  std::vector<TopObject> top;
  std::vector<PackedStream> packed;
  std::string encryptEntries;  // replaces entries of the encryption dictionary ("/V 30 0 R")
  std::vector<std::pair<std::string, std::string>> encryptReplace;
  std::string trailer;  // more entries of the trailer ("/Info 5 0 R")
  // How an object's label is written ("N 0 obj" when not given); its offset is that of the label.
  std::function<std::string(int number)> label;
  // What stands right before an object's label on its line (a comment the label is glued to), not
  // counted in its offset.
  std::function<std::string(int number)> before;
  // The header lines; without its last line end the first label is glued to the binary comment.
  std::string header = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  bool packedFirst = false;  // the object streams before the top-level objects
};

// Writes the document: the top-level objects and object streams in order, the encryption
// dictionary when `crypt` is given, and a cross-reference stream that names every object (those
// packed by their stream and index), with /Root 1 0 R.
inline std::string write_pdf(const DocSpec& spec, const Crypt* crypt) {
  std::string out = spec.header;
  struct Entry {
    int type;
    uint32_t field;
    int second;
  };
  std::map<int, Entry> entries;
  // Starts object `number`: what stands before its label, then its label, whose offset the
  // cross-reference stream gives.
  auto label = [&](int number) {
    if (spec.before) out += spec.before(number);
    entries[number] = {1, static_cast<uint32_t>(out.size()), 0};
    return spec.label ? spec.label(number) : std::to_string(number) + " 0 obj";
  };
  auto streamObject = [&](int number, const std::string& afterLabel, const std::string& dict, const std::string& length,
                          const std::string& beforeStream, const std::string& data, bool clear) {
    const std::string stored = crypt != nullptr && !clear ? encrypt_data(*crypt, number, data) : data;
    out += label(number);
    out += afterLabel + "<< " + dict + " /Length " + (length.empty() ? std::to_string(stored.size()) : length) + " >>" +
           beforeStream + "stream\n" + stored + "\nendstream\nendobj\n";
  };
  auto writeTop = [&] {
    for (const TopObject& o : spec.top) {
      if (o.stream) {
        streamObject(o.number, o.afterLabel, o.body, o.length, o.beforeStream, o.data, o.clear);
        continue;
      }
      out += label(o.number);
      out += o.afterLabel + o.body + "\nendobj\n";
    }
  };
  auto writePacked = [&] {
    for (const PackedStream& p : spec.packed) {
      std::string header, body;
      for (size_t i = 0; i < p.objects.size(); ++i) {
        header += p.pair ? p.pair(p.objects[i].first, body.size())
                         : std::to_string(p.objects[i].first) + " " + std::to_string(body.size()) + " ";
        body += p.objects[i].second + "\n";
      }
      header += "\n";
      const std::string counts =
          p.counts ? "/N " + std::to_string(p.objects.size()) + " /First " + std::to_string(header.size()) + " " : "";
      streamObject(p.number, p.afterLabel, counts + p.entries, p.length, p.beforeStream,
                   p.encode(header + body + p.suffix), p.clear);
      for (size_t i = 0; i < p.objects.size(); ++i) {
        entries[p.objects[i].first] = {2, static_cast<uint32_t>(p.number), static_cast<int>(i)};
      }
    }
  };
  if (spec.packedFirst) {
    writePacked();
    writeTop();
  } else {
    writeTop();
    writePacked();
  }
  int size = entries.empty() ? 1 : entries.rbegin()->first + 1;
  std::string trailerExtra = spec.trailer.empty() ? "" : " " + spec.trailer;
  if (crypt != nullptr) {
    std::string dictionary = crypt->dictionary;
    for (const auto& [from, to] : spec.encryptReplace) {
      const size_t at = dictionary.find(from);
      if (at != std::string::npos) dictionary.replace(at, from.size(), to);
    }
    const int number = size++;
    out += label(number);
    out += "\n" + dictionary + "\nendobj\n";
    trailerExtra += " /Encrypt " + std::to_string(number) + " 0 R /ID " + crypt->ids;
  }
  const int xref = size++;
  const std::string xrefLabel = label(xref);
  std::string rows;
  for (int n = 0; n < size; ++n) {
    const auto e = entries.find(n);
    const Entry entry = e != entries.end() ? e->second : Entry{0, 0, n == 0 ? 65535 : 0};
    rows += static_cast<char>(entry.type);
    for (int k = 3; k >= 0; --k) rows += static_cast<char>(entry.field >> (8 * k));
    rows += static_cast<char>(entry.second >> 8);
    rows += static_cast<char>(entry.second);
  }
  const size_t xrefAt = entries[xref].field;
  out += xrefLabel + "\n<< /Type /XRef /Size " + std::to_string(size) + " /W [1 4 2] /Root 1 0 R" +
         trailerExtra + " /Length " + std::to_string(rows.size()) + " >>\nstream\n" + rows +
         "\nendstream\nendobj\nstartxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  return out;
}

// The document the constructions vary: the catalog (1), page tree (2), page (3) and the objects
// 5... packed in object stream 10 (Flate); the page content (4) at the top level.
inline DocSpec base_doc(const std::string& catalogExtra, const std::vector<std::string>& extra,
                        const std::string& pageExtra = "") {
  DocSpec d;
  d.top.push_back(top_stream(4, "/Filter /FlateDecode", deflate("BT /F1 12 Tf 10 10 Td (x) Tj ET")));
  PackedStream p = packed_stream(10);
  p.objects = {{1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>"},
               {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
               {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R " + pageExtra + " >>"}};
  for (size_t i = 0; i < extra.size(); ++i) p.objects.emplace_back(static_cast<int>(5 + i), extra[i]);
  p.entries = "/Type /ObjStm /Filter /FlateDecode";
  p.encode = deflate;
  d.packed.push_back(std::move(p));
  return d;
}

// A way of writing objects that a reader reads and a byte search does not. `make(true)` holds a
// script that qpdf reads back (`readerSees` in its output with object streams written out);
// `make(false)` is the same document without it.
struct Construction {
  const char* what;
  std::function<DocSpec(bool active)> make;
  const char* key;         // the key found
  const char* finding;     // the finding's text
  const char* readerSees;  // what qpdf shows of the script
  bool plainOnly = false;  // a construction of the top level, whose strings an encryption would hide
  bool encryptedOnly = false;
};

inline const std::string kOpenScript = "<< /S /JavaScript /JS (app.alert(1)) >>";
inline const char kOpenActionFound[] = "Active content (OpenAction) found in PDF";

// The catalog with or without its open action (object 5: the script, or a harmless dictionary).
inline DocSpec opening(bool active, const std::string& catalogExtra = "") {
  return base_doc(catalogExtra + (active ? " /OpenAction 5 0 R" : ""),
                  {active ? kOpenScript : "<< /Title (Report) >>"});
}

inline std::vector<Construction> constructions() {
  auto action = [](const char* what, std::function<void(DocSpec*)> change, bool plainOnly = false) {
    return Construction{what, [change](bool active) { DocSpec d = opening(active); change(&d); return d; },
                        "/OpenAction", kOpenActionFound, "app.alert", plainOnly};
  };
  std::vector<Construction> out;
  out.push_back(action("a comment line between the object stream's dictionary and stream",
                       [](DocSpec* d) { d->packed[0].beforeStream = "\n% written by a tool\n"; }));
  out.push_back(action("a comment after the object stream's N 0 obj",
                       [](DocSpec* d) { d->packed[0].afterLabel = " % object stream\n"; }));
  out.push_back({"a string holding >> before the catalog's open action",
                 [](bool active) { return opening(active, "/Comment (>>)"); }, "/OpenAction", kOpenActionFound, "app.alert"});
  out.push_back({"a hex string next to >> before the catalog's open action",
                 [](bool active) { return opening(active, "/Extra << /QY<41>>>"); }, "/OpenAction", kOpenActionFound, "app.alert"});
  out.push_back({"the catalog at the top level with a string holding >>",
                 [](bool active) {
                   DocSpec d = opening(active);
                   const TopObject catalog = top_object(1, d.packed[0].objects[0].second.replace(0, 2, "<< /Comment (>>)"));
                   d.packed[0].objects.erase(d.packed[0].objects.begin());
                   d.top.insert(d.top.begin(), catalog);
                   return d;
                 },
                 "/OpenAction", kOpenActionFound, "app.alert", true});
  out.push_back({"an annotation array whose second annotation runs a script",
                 [](bool active) {
                   DocSpec d = base_doc("", {"[<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /Border [0 0 0] >> "
                                                "<< /Type /Annot /Subtype /Link /Rect [9 9 20 20] /A " +
                                                (active ? kOpenScript : std::string("<< /S /URI /URI (https://example.com/) >>")) +
                                                " >>]"},
                                         "/Annots 5 0 R");
                   return d;
                 },
                 "/JavaScript", "Active content (JavaScript) found in PDF", "app.alert"});
  out.push_back(action("an unfiltered object stream holding (endobj)", [](DocSpec* d) {
    d->packed[0].objects[0].second.replace(0, 2, "<< /Lang (endobj)");
    d->packed[0].entries = "/Type /ObjStm";
    d->packed[0].encode = [](const std::string& s) { return s; };
  }));
  out.push_back(action("/N, /First, /Filter and /DecodeParms in another object stream", [](DocSpec* d) {
    PackedStream values = packed_stream(11);
    values.objects = {{20, "3"}, {21, ""}, {22, "/FlateDecode"}, {23, "<< /Predictor 12 /Columns 4 >>"}};
    PackedStream& main = d->packed[0];
    std::string header;
    size_t body = 0;
    for (const auto& [n, text] : main.objects) header += std::to_string(n) + " " + std::to_string(body) + " ", body += text.size() + 1;
    header += "\n";
    values.objects[0].second = std::to_string(main.objects.size());
    values.objects[1].second = std::to_string(header.size());
    main.counts = false;
    main.entries = "/Type /ObjStm /N 20 0 R /First 21 0 R /Filter 22 0 R /DecodeParms 23 0 R";
    main.encode = [](const std::string& s) { return deflate(png_predict(s, 4, 1)); };
    d->packed.insert(d->packed.begin(), values);
  }));
  out.push_back(action("an object stream without /Type /ObjStm",
                       [](DocSpec* d) { d->packed[0].entries = "/Filter /FlateDecode"; }));
  out.push_back(action("an object stream whose /Length is far too short", [](DocSpec* d) {
    d->packed[0].length = "10";
    d->packed[0].entries = "/Type /ObjStm";
    d->packed[0].encode = [](const std::string& s) { return s; };
  }));
  out.push_back(action("a decoy object stream of 65 MB of blanks first", [](DocSpec* d) {
    PackedStream p = packed_stream(12);
    p.objects = {{7, "<< /Type /Decoy >>"}};
    p.entries = "/Type /ObjStm /Filter /FlateDecode";
    // One object, then blanks: 67 KB in the file. Made once.
    p.encode = [](const std::string& s) {
      static std::map<std::string, std::string> made;
      std::string& data = made[s];
      if (data.empty()) data = deflate(s + std::string(65u << 20, ' '));
      return data;
    };
    d->packed.insert(d->packed.begin(), p);
  }));
  out.push_back({"the encryption dictionary's values by reference",
                 [](bool active) {
                   DocSpec d = opening(active);
                   for (const auto& [number, value] : std::vector<std::pair<int, std::string>>{
                            {30, "5"}, {31, "<< /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >>"}, {32, "2"},
                            {33, "128"}, {34, "3"}, {35, "6"}}) {
                     d.top.push_back(top_object(number, value));
                   }
                   d.encryptReplace = {{"/V 5", "/V 30 0 R"},
                                       {"/StdCF << /AuthEvent /DocOpen /CFM /AESV3 /Length 32 >>", "/StdCF 31 0 R"},
                                       {"/V 2", "/V 32 0 R"}, {"/Length 128", "/Length 33 0 R"},
                                       {"/R 3", "/R 34 0 R"}, {"/R 6", "/R 35 0 R"}};
                   return d;
                 },
                 "/OpenAction", kOpenActionFound, "app.alert", false, true});
  return out;
}

// Clean documents whose strings spell keys: a link to a page about JavaScript, a link to a script
// file, and an Info dictionary naming Perl. `packed`: the link annotation and the Info dictionary
// lie in the object stream, else at the top level.
struct SpelledKeys {
  const char* what;
  const char* shows;  // the string, as qpdf shows it
  DocSpec spec;
};
inline std::vector<SpelledKeys> strings_that_spell_keys(bool packed) {
  auto withObject = [packed](const std::string& object, const std::string& pageExtra) {
    DocSpec d = base_doc("", {object}, pageExtra);
    if (!packed) {
      d.packed[0].objects.pop_back();
      d.top.push_back(top_object(5, object));
    }
    return d;
  };
  auto link = [&](const std::string& uri) {
    return withObject("<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A << /S /URI /URI (" + uri + ") >> >>",
                      "/Annots [5 0 R]");
  };
  DocSpec info = withObject("<< /Creator (written with Perl) /Producer (a /JS engine, /Launch-free) >>", "");
  info.trailer = "/Info 5 0 R";
  return {{"a link to a page about JavaScript", "wiki/JavaScript", link("https://en.wikipedia.org/wiki/JavaScript")},
          {"a link to a script file", "js/app.js", link("https://example.com/js/app.js")},
          {"an Info dictionary naming Perl", "written with Perl", info}};
}

// The same document with every key the checks look for renamed to a harmless name of the same
// length ("/OpenAction" to "/OpenActiox"): a twin that holds no active content.
inline DocSpec renamed(DocSpec d) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"/OpenAction", "/OpenActiox"}, {"/JavaScript", "/JavaScripx"}, {"/JS ", "/JX "},
      {"/AcroForm", "/AcroForx"},     {"/AA ", "/AB "},                {"/Launch", "/Launcx"}};
  auto rename = [](std::string* text) {
    for (const auto& [from, to] : kNames) {
      for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + 1)) {
        text->replace(at, std::strlen(from), to);
      }
    }
  };
  for (TopObject& o : d.top) rename(&o.body);
  for (PackedStream& p : d.packed) {
    for (auto& [number, text] : p.objects) rename(&text);
  }
  return d;
}

// A way of writing labels, white space or stream entries as readers tokenize them. `make` gives
// the document with its script; its twin is `renamed`. `qpdfReads`: qpdf reads the script back
// (the others only readers that take numbers as doubles and abbreviated entries read).
struct TokenConstruction {
  const char* what;
  std::function<DocSpec()> make;
  const char* finding;
  bool qpdfReads;
};

inline std::vector<TokenConstruction> token_constructions() {
  auto labelled = [](std::function<std::string(int)> label) {
    return [label] {
      DocSpec d = opening(true);
      d.label = label;
      return d;
    };
  };
  // The catalog and its action at the top level, their labels written by `label`.
  auto catalogOnTop = [](std::function<std::string(int)> label) {
    return [label] {
      DocSpec d = opening(true);
      std::vector<std::pair<int, std::string>>& packed = d.packed[0].objects;
      for (const int n : {1, 5}) {
        const auto it = std::find_if(packed.begin(), packed.end(), [n](const auto& o) { return o.first == n; });
        d.top.push_back(top_object(n, it->second));
        packed.erase(it);
      }
      d.label = [label](int n) { return n == 1 || n == 5 ? label(n) : std::to_string(n) + " 0 obj"; };
      return d;
    };
  };
  // The object stream's counts written in its dictionary by `counts(n, first)`.
  auto counted = [](std::function<std::string(size_t, size_t)> counts) {
    return [counts] {
      DocSpec d = opening(true);
      PackedStream& p = d.packed[0];
      p.counts = false;
      p.entries = "/Type /ObjStm /Filter /FlateDecode " + counts(p.objects.size(), objstm_header(p.objects).size());
      return d;
    };
  };
  auto entries = [](const std::string& e, std::function<std::string(const std::string&)> encode) {
    return [e, encode] {
      DocSpec d = opening(true);
      d.packed[0].entries = e;
      d.packed[0].encode = encode;
      return d;
    };
  };
  const std::string nul(1, '\0');
  return {
      {"a comment inside every label", labelled([](int n) { return std::to_string(n) + " 0 % c\nobj"; }),
       kOpenActionFound, true},
      {"comments inside the labels of the catalog and its action",
       catalogOnTop([](int n) { return std::to_string(n) + " % number\n0 % generation\r\n%\n  obj"; }),
       kOpenActionFound, true},
      {"object numbers of ten digits", labelled([](int n) {
         char text[32];
         std::snprintf(text, sizeof text, "%010d 0 obj", n);
         return std::string(text);
       }),
       kOpenActionFound, true},
      {"generation numbers of ten digits", labelled([](int n) { return std::to_string(n) + " 0000000000 obj"; }),
       kOpenActionFound, true},
      {"NUL between the labels' tokens", labelled([nul](int n) { return std::to_string(n) + nul + "0" + nul + "obj"; }),
       kOpenActionFound, true},
      {"NUL after the object stream's /N and /First", counted([nul](size_t n, size_t first) {
         return "/N" + nul + std::to_string(n) + "/First" + nul + std::to_string(first);
       }),
       kOpenActionFound, true},
      {"every separator of the object stream a NUL (a form's field script)",
       [] {
         DocSpec d = base_doc("/AcroForm << /Fields [5 0 R] >>",
                              {"<< /FT /Tx /T (name) /Rect [0 0 9 9] /AA << /K " + kOpenScript + " >> >>"});
         d.packed[0].encode = [](std::string s) {
           std::replace(s.begin(), s.end(), ' ', '\0');
           std::replace(s.begin(), s.end(), '\n', '\0');
           return deflate(s);
         };
         return d;
       },
       "Active content (AcroForm) found in PDF", true},
      {"obj right after the generation", labelled([](int n) { return std::to_string(n) + " 0obj"; }), kOpenActionFound,
       false},
      {"object numbers written as reals", catalogOnTop([](int n) { return std::to_string(n) + ".0 0 obj"; }),
       kOpenActionFound, false},
      {"/N and /First written as reals", counted([](size_t n, size_t first) {
         return "/N " + std::to_string(n) + ".0 /First " + std::to_string(first) + ".0";
       }),
       kOpenActionFound, false},
      {"the filter given as /F", entries("/Type /ObjStm /F /FlateDecode", deflate), kOpenActionFound, false},
      {"the predictor given as /DP",
       entries("/Type /ObjStm /Filter /FlateDecode /DP << /Predictor 12 /Columns 4 >>",
               [](const std::string& s) { return deflate(png_predict(s, 4, 1)); }),
       kOpenActionFound, false},
  };
}

// Replaces the last `from` in doc by `to` (the trailer or cross-reference stream, which the last
// section holds); doc unchanged when there is none.
inline std::string replace_last(std::string doc, const std::string& from, const std::string& to) {
  const size_t at = doc.rfind(from);
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

// Encrypted documents whose encryption is written as readers still read it, each with an
// unencrypted twin written the same way: qpdf encrypts them with the empty user password, or, for
// the last, they are locked by a user password with every dictionary in an object stream that
// its Identity crypt filter leaves unencrypted. Empty without qpdf.
struct EncryptionSpelling {
  const char* what;
  std::string encrypted;
  std::string plain;
  const char* password = "";
};
inline std::vector<EncryptionSpelling> encryption_spellings() {
  if (!have_qpdf()) return {};
  const std::string doc = simple_pdf("");
  // The twin's trailer names /Encrypt only in a string and in a comment.
  const std::string plain = replace_last(doc, "/Root 1 0 R", "/Root 1 0 R /Note (/Encrypt 9 0 R) % /Encrypt 9 0 R\n");
  const std::string aes = qpdf(doc, {"--encrypt", "", "owner", "128", "--use-aes=y", "--"});
  const std::string packed = qpdf(doc, {"--object-streams=generate", "--encrypt", "", "owner", "256", "--"});
  const std::string packedPlain = qpdf(doc, {"--object-streams=generate"});
  std::vector<EncryptionSpelling> out = {
      {"the trailer's key written /#45ncrypt", replace_last(aes, "/Encrypt", "/#45ncrypt"), plain},
      {"a comment %trailer after the last %%EOF", aes + "%trailer\n", plain + "%trailer << /Encrypt 9 0 R >>\n"},
      {"the cross-reference stream typed /Type /X#52ef", replace_last(packed, "/Type /XRef", "/Type /X#52ef"),
       replace_last(packedPlain, "/Type /XRef", "/Type /X#52ef")},
  };
  // Locked by a user password; its catalog, page tree, page and script in an object stream that
  // its own crypt filter leaves unencrypted, so that its script stays readable with the password.
  if (const std::optional<Crypt> locked = crypt_from_qpdf(true, "user")) {
    DocSpec d = opening(true);
    d.packed[0].entries = "/Type /ObjStm /Filter [/Crypt /FlateDecode] /DecodeParms [<< /Name /Identity >> null]";
    d.packed[0].clear = true;
    d.top[0].body = "/Filter [/Crypt /FlateDecode] /DecodeParms [<< /Name /Identity >> null]";
    d.top[0].clear = true;
    out.push_back({"a document locked by a user password with an Identity object stream and /Type /X#52ef",
                   replace_last(write_pdf(d, &*locked), "/Type /XRef", "/Type /X#52ef"),
                   replace_last(write_pdf(d, nullptr), "/Type /XRef", "/Type /X#52ef"), "user"});
  }
  return out;
}


// --- Objects that readers reach by the offsets of the cross-reference sections -----------------

// The offset that the last "startxref" of doc gives (0 when there is none).
inline size_t last_startxref(const std::string& doc) {
  const size_t at = doc.rfind("startxref");
  return at == std::string::npos ? 0 : std::stoul(doc.substr(at + 9, 32));
}

// doc without the line end after its last "%%EOF": what is appended stands on that line.
inline std::string glued_after_eof(std::string doc) {
  while (!doc.empty() && (doc.back() == '\n' || doc.back() == '\r')) doc.pop_back();
  return doc;
}

// The /Size the last trailer or cross-reference stream of doc gives (0 when there is none).
inline int last_size(const std::string& doc) {
  const size_t at = doc.rfind("/Size ");
  return at == std::string::npos ? 0 : std::stoi(doc.substr(at + 6, 16));
}

// A classic section as writers write one: the objects (number, text after "N 0 obj") in order,
// `before(number)` written right before a label on its line, then a cross-reference table with a
// subsection per object and a trailer with /Root 1 0 R and `trailer`. Appended to `doc` when it
// holds a section already (an incremental update: /Prev names the section doc's last startxref
// gives); else `doc` is the header, which without its last line end has the first label glued
// to the binary comment.
inline std::string append_classic(std::string doc, const std::vector<std::pair<int, std::string>>& objects,
                                  const std::string& trailer = "",
                                  const std::function<std::string(int)>& before = {}) {
  const bool update = doc.find("startxref") != std::string::npos;
  const size_t prev = last_startxref(doc);
  int size = last_size(doc);
  std::map<int, size_t> offsets;
  for (const auto& [number, text] : objects) {
    if (before) doc += before(number);
    offsets[number] = doc.size();
    doc += std::to_string(number) + " 0 obj\n" + text + "\nendobj\n";
    size = std::max(size, number + 1);
  }
  const size_t xref = doc.size();
  doc += "xref\n0 1\n0000000000 65535 f \n";
  for (const auto& [number, offset] : offsets) {
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n \n", offset);
    doc += std::to_string(number) + " 1\n" + row;
  }
  doc += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R" +
         (update ? " /Prev " + std::to_string(prev) : std::string()) + (trailer.empty() ? "" : " " + trailer) +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return doc;
}

// The rows of a cross-reference stream with /W [1 4 2]: type, field, second, for each number.
inline std::string xref_rows(const std::map<int, std::array<uint32_t, 3>>& entries) {
  std::string rows;
  for (const auto& [number, e] : entries) {
    rows += static_cast<char>(e[0]);
    for (int k = 3; k >= 0; --k) rows += static_cast<char>(e[1] >> (8 * k));
    rows += static_cast<char>(e[2] >> 8);
    rows += static_cast<char>(e[2]);
  }
  return rows;
}

// The /Index of a cross-reference stream naming the numbers of `entries`, one subsection each.
inline std::string xref_index(const std::map<int, std::array<uint32_t, 3>>& entries) {
  std::string index;
  for (const auto& [number, e] : entries) index += (index.empty() ? "" : " ") + std::to_string(number) + " 1";
  return "[" + index + "]";
}

// An incremental update as writers that pack objects append one to `doc`: the top-level objects
// `top`, an object stream `stm` holding `packed` (Flate) and a cross-reference stream `stm + 1`
// naming all of them and itself, with /Prev the section doc's last startxref gives.
// `before(number)` is written right before a label on its line ("%%EOF" glue comes from
// glued_after_eof).
inline std::string append_packed(std::string doc, const std::vector<std::pair<int, std::string>>& top, int stm,
                                 const std::vector<std::pair<int, std::string>>& packed,
                                 const std::function<std::string(int)>& before = {}) {
  const size_t prev = last_startxref(doc);
  int size = std::max(last_size(doc), stm + 2);
  std::map<int, std::array<uint32_t, 3>> entries;
  auto start = [&](int number) {
    if (before) doc += before(number);
    entries[number] = {1, static_cast<uint32_t>(doc.size()), 0};
    size = std::max(size, number + 1);
  };
  for (const auto& [number, text] : top) {
    start(number);
    doc += std::to_string(number) + " 0 obj\n" + text + "\nendobj\n";
  }
  if (!packed.empty()) {
    const std::string header = objstm_header(packed);
    std::string body;
    for (size_t i = 0; i < packed.size(); ++i) {
      body += packed[i].second + "\n";
      entries[packed[i].first] = {2, static_cast<uint32_t>(stm), static_cast<uint32_t>(i)};
      size = std::max(size, packed[i].first + 1);
    }
    const std::string data = deflate(header + body);
    start(stm);
    doc += std::to_string(stm) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
           std::to_string(header.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
           " >>\nstream\n" + data + "\nendstream\nendobj\n";
  }
  const int xref = stm + 1;
  start(xref);
  const size_t xrefAt = entries[xref][1];
  const std::string rows = xref_rows(entries);
  doc += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /Index " +
         xref_index(entries) + " /W [1 4 2] /Root 1 0 R /Prev " + std::to_string(prev) + " /Length " +
         std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(xrefAt) + "\n%%EOF\n";
  return doc;
}

// The catalog, page tree, page and page content of a one-page classic document; `catalogExtra`
// goes into the catalog.
inline std::vector<std::pair<int, std::string>> one_page(const std::string& catalogExtra = "") {
  return {{1, "<< /Type /Catalog /Pages 2 0 R " + catalogExtra + " >>"},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
          {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"},
          {4, "<< /Length 32 >>\nstream\nBT /F1 12 Tf 10 10 Td (x) Tj ET\nendstream"}};
}

inline const char kHeaderLine[] = "%PDF-1.7\n";
inline const char kBinaryComment[] = "%\xe2\xe3\xcf\xd3";

// How the numbers of a classic document are written: each label (number and generation), each
// row of the table (offset and generation), the offset after "startxref". Plain when not given.
struct NumberSpelling {
  std::function<std::string(int number, int generation)> label;
  std::function<std::string(size_t offset, int generation)> row;
  std::function<std::string(size_t offset)> startxref;
  std::map<int, int> generations;  // objects of another generation than 0; the trailer's /Root follows
  int root = 1;                     // the catalog's object number
  // The header lines; without the last line end the first label is glued to the binary comment.
  std::string header = std::string(kHeaderLine) + kBinaryComment + "\n";
};

// A classic document of the objects (number, text after the label) in order, one subsection
// naming them all, numbers written as `spelling` says.
inline std::string spelled_classic(const std::vector<std::pair<int, std::string>>& objects,
                                   const NumberSpelling& spelling) {
  auto generation = [&](int n) {
    const auto g = spelling.generations.find(n);
    return g != spelling.generations.end() ? g->second : 0;
  };
  std::string doc = spelling.header;
  std::map<int, size_t> offsets;
  for (const auto& [number, text] : objects) {
    offsets[number] = doc.size();
    const int g = generation(number);
    doc += (spelling.label ? spelling.label(number, g) : std::to_string(number) + " " + std::to_string(g) + " obj") +
           "\n" + text + "\nendobj\n";
  }
  const size_t xref = doc.size();
  const int size = offsets.rbegin()->first + 1;
  doc += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
  for (int n = 1; n < size; ++n) {
    const auto at = offsets.find(n);
    char row[32];
    if (at == offsets.end()) {
      doc += "0000000000 65535 f \n";
    } else if (spelling.row) {
      doc += spelling.row(at->second, generation(n)) + " n \n";
    } else {
      std::snprintf(row, sizeof row, "%010zu %05d n \n", at->second, generation(n));
      doc += row;
    }
  }
  doc += "trailer\n<< /Size " + std::to_string(size) + " /Root " + std::to_string(spelling.root) + " " +
         std::to_string(generation(spelling.root)) + " R >>\nstartxref\n" +
         (spelling.startxref ? spelling.startxref(xref) : std::to_string(xref)) + "\n%%EOF\n";
  return doc;
}

// An object whose label a reader reaches only through the offset a cross-reference section
// gives, as the file stands after a writer that glued it to the end of a comment line. `make`
// writes the document with its script (true) or its harmless twin (false).
struct PlacedConstruction {
  const char* what;
  std::function<std::string(bool active)> make;
  const char* key;      // the key found first
  const char* finding;  // the finding's text
};

inline std::vector<PlacedConstruction> placed_constructions() {
  const std::string header = std::string(kHeaderLine) + kBinaryComment + "\n";
  const std::string gluedHeader = std::string(kHeaderLine) + kBinaryComment;
  const char* acroForm = "Active content (AcroForm) found in PDF";
  const char* javaScript = "Active content (JavaScript) found in PDF";
  auto catalog = [](bool active, const std::string& action) {
    return "<< /Type /Catalog /Pages 2 0 R " + (active ? action : std::string("/PageMode /UseNone")) + " >>";
  };
  auto script = [](bool active) { return active ? kOpenScript : std::string("<< /Title (Report) >>"); };
  // Where the catalog stands alone, its open action is written into it, as writers often do: no
  // other object holds a key the walk over the file would find.
  const std::string inlineAction = "/OpenAction " + kOpenScript;
  // A classic document whose catalog follows the binary comment on its line.
  auto catalogOnHeader = [=](bool active) {
    std::vector<std::pair<int, std::string>> objects = one_page();
    objects[0].second = catalog(active, inlineAction);
    return append_classic(gluedHeader, objects);
  };
  return {
      {"an incremental update beginning %%EOF1 0 obj that holds the catalog with a form",
       [=](bool active) {
         const std::string base = glued_after_eof(append_classic(header, one_page()));
         return append_classic(base, {{1, catalog(active, "/AcroForm 5 0 R")},
                                      {5, "<< /Fields [] /DA (/Helv 0 Tf 0 g) >>"}});
       },
       "/AcroForm", acroForm},
      {"an object stream and cross-reference stream glued after %%EOF adding an open action",
       [=](bool active) {
         const std::string base = glued_after_eof(write_pdf(opening(false), nullptr));
         return append_packed(base, {}, 20, {{1, catalog(active, "/OpenAction 25 0 R")}, {25, script(active)}});
       },
       "/OpenAction", kOpenActionFound},
      {"the same update glued after the %%EOF of a classic document",
       [=](bool active) {
         const std::string base = glued_after_eof(append_classic(header, one_page()));
         return append_packed(base, {}, 20, {{1, catalog(active, "/OpenAction 25 0 R")}, {25, script(active)}});
       },
       "/OpenAction", kOpenActionFound},
      {"a catalog glued after %%EOF in an update with a cross-reference stream",
       [=](bool active) {
         const std::string base = glued_after_eof(write_pdf(opening(false), nullptr));
         return append_packed(base, {{1, catalog(active, inlineAction)}}, 22, {});
       },
       "/JavaScript", javaScript},
      {"the catalog glued to the binary comment of the header", catalogOnHeader, "/JavaScript", javaScript},
      {"an object stream glued to the binary comment of the header",
       [=](bool active) {
         DocSpec d = opening(active);
         d.header = gluedHeader;
         d.packedFirst = true;
         return write_pdf(d, nullptr);
       },
       "/OpenAction", kOpenActionFound},
      {"the catalog after another comment on its line",
       [=](bool active) {
         std::vector<std::pair<int, std::string>> objects = one_page();
         objects[0].second = catalog(active, inlineAction);
         std::rotate(objects.begin(), objects.begin() + 1, objects.end());
         return append_classic(header, objects, "", [](int n) { return n == 1 ? "%written by a form tool" : ""; });
       },
       "/JavaScript", javaScript},
      {"the glued catalog named only by the oldest of three sections",
       [=](bool active) {
         std::string doc = catalogOnHeader(active);
         for (const char* box : {"[0 0 300 300]", "[0 0 400 400]"}) {
           doc = append_classic(doc, {{3, std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box +
                                              " /Contents 4 0 R >>"}});
         }
         return doc;
       },
       "/JavaScript", javaScript},
      {"a hybrid file whose /XRefStm names an object stream glued to a comment",
       [=](bool active) {
         // The classic table names the objects at the top level; the cross-reference stream that
         // its trailer's /XRefStm gives names the object stream and the objects packed in it.
         std::string doc = header;
         std::map<int, std::array<uint32_t, 3>> streamed;
         const std::vector<std::pair<int, std::string>> packed = {
             {1, catalog(active, "/OpenAction 5 0 R")},
             {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
             {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>"},
             {5, script(active)}};
         const size_t content = doc.size();
         doc += "4 0 obj\n<< /Length 32 >>\nstream\nBT /F1 12 Tf 10 10 Td (x) Tj ET\nendstream\nendobj\n";
         doc += "%packed";
         streamed[10] = {1, static_cast<uint32_t>(doc.size()), 0};
         const std::string objHeader = objstm_header(packed);
         std::string body;
         for (size_t i = 0; i < packed.size(); ++i) {
           body += packed[i].second + "\n";
           streamed[packed[i].first] = {2, 10, static_cast<uint32_t>(i)};
         }
         const std::string data = deflate(objHeader + body);
         doc += "10 0 obj\n<< /Type /ObjStm /N " + std::to_string(packed.size()) + " /First " +
                std::to_string(objHeader.size()) + " /Filter /FlateDecode /Length " + std::to_string(data.size()) +
                " >>\nstream\n" + data + "\nendstream\nendobj\n";
         const size_t xrefStm = doc.size();
         streamed[11] = {1, static_cast<uint32_t>(xrefStm), 0};
         const std::string rows = xref_rows(streamed);
         doc += "11 0 obj\n<< /Type /XRef /Size 12 /Index " + xref_index(streamed) + " /W [1 4 2] /Length " +
                std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\n";
         const size_t xref = doc.size();
         char row[32];
         std::snprintf(row, sizeof row, "%010zu 00000 n \n", content);
         doc += "xref\n0 1\n0000000000 65535 f \n4 1\n" + std::string(row) + "trailer\n<< /Size 12 /Root 1 0 R /XRefStm " +
                std::to_string(xrefStm) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
         return doc;
       },
       "/OpenAction", kOpenActionFound},
  };
}

// "N 0 obj" text of a stream: the dictionary entries, /Length, the data as stored.
inline std::string stream_text(const std::string& entries, const std::string& data) {
  return "<< " + entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A clean classic one-page document whose first object after the header is the image 4 that its
// page draws: a stream with `entries` (its filter) and the data `data` as stored. With `glued`
// the image's label follows the binary comment of the header on its line.
inline std::string image_first_pdf(const std::string& entries, const std::string& data, bool glued = false) {
  const std::string draw = "q 160 0 0 160 20 20 cm /Im1 Do Q";
  return append_classic(
      std::string(kHeaderLine) + kBinaryComment + (glued ? "" : "\n"),
      {{4, stream_text("/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 " +
                           entries, data)},
       {1, "<< /Type /Catalog /Pages 2 0 R >>"},
       {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
       {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /Im1 4 0 R >> >> "
           "/Contents 5 0 R >>"},
       {5, stream_text("", draw)}});
}

// --- Binary stream data in the first KiB -------------------------------------------------------

// "<" and a listed tag word of one or two characters, as the data of compressed, encrypted and
// image streams of clean documents holds them by chance.
inline const std::vector<std::string> kChanceTags = {"<B/", "<a>", "<A\r", "<B<", "<?\n", "<H6\f", "<br>"};

inline std::string random_bytes(std::mt19937* rng, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>((*rng)() & 0xff);
  return out;
}

// JPEG data as a camera writes it: the start of image and a JFIF segment, entropy-coded bytes
// (random here) that hold `planted` at a random place, the end of image.
inline std::string jpeg_data(std::mt19937* rng, const std::string& planted) {
  std::string coded = random_bytes(rng, 640);
  coded.insert((*rng)() % 560, planted);
  return std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) + coded + "\xff\xd9";
}

// A form of clean document with binary stream data in its first KiB. `planted`: the form puts a
// chance tag into that data, so that every document of it holds one.
struct BinaryStreamForm {
  const char* what;
  std::function<std::string(std::mt19937*)> make;
  bool planted;
};

// The forms: Flate image data, JPEG data (also with the image glued to the binary comment, where
// only the cross-reference table reaches it), and object streams right after the header, plain
// and encrypted with each of `crypts`.
inline std::vector<BinaryStreamForm> binary_stream_forms(const std::vector<Crypt>& crypts) {
  auto chance = [](std::mt19937* rng) { return kChanceTags[(*rng)() % kChanceTags.size()]; };
  std::vector<BinaryStreamForm> forms = {
      {"Flate image data after the header",
       [](std::mt19937* rng) { return image_first_pdf("/Filter /FlateDecode", deflate(random_bytes(rng, 900))); }, false},
      {"JPEG data after the header",
       [chance](std::mt19937* rng) { return image_first_pdf("/Filter /DCTDecode", jpeg_data(rng, chance(rng))); }, true},
      {"JPEG data glued to the binary comment",
       [chance](std::mt19937* rng) { return image_first_pdf("/Filter /DCTDecode", jpeg_data(rng, chance(rng)), true); },
       true},
  };
  // Packed documents: the object stream first, then the page content of random text, Flate.
  auto packed = [](std::mt19937* rng) {
    std::string values;
    for (int i = 0; i < 60; ++i) values += std::to_string((*rng)() % 100000) + " ";
    DocSpec d = base_doc("", {"<< /Title (Report) /Values [" + values + "] >>"});
    d.packedFirst = true;
    d.top[0].data = deflate(random_bytes(rng, 600));
    return d;
  };
  forms.push_back({"an object stream after the header", [packed](std::mt19937* rng) { return write_pdf(packed(rng), nullptr); },
                   false});
  for (const Crypt& c : crypts) {
    forms.push_back({c.what, [packed, c](std::mt19937* rng) { return write_pdf(packed(rng), &c); }, false});
  }
  return forms;
}

// --- Numbers written with a sign -------------------------------------------------------------

// A document whose numbers are written with a sign, as the grammar lets an integer carry one.
// `make(true)` holds a catalog with an open-action script, `make(false)` its twin without one.
// `qpdfReads`: qpdf reads it without repair and shows the script; the others only readers that
// take a sign in the rows of a table read.
struct SignedConstruction {
  const char* what;
  std::function<std::string(bool active)> make;
  bool qpdfReads;
  const char* key = "/OpenAction";  // the key found first
  const char* finding = kOpenActionFound;
  const char* spelling = "";  // how the number is written, where `what` does not say
};

inline std::vector<SignedConstruction> signed_constructions() {
  auto objects = [](bool active) {
    std::vector<std::pair<int, std::string>> o = one_page(active ? "/OpenAction 5 0 R" : "");
    o.emplace_back(5, active ? kOpenScript : std::string("<< /Title (Report) >>"));
    return o;
  };
  auto sign = [](int v, char s) { return s + std::to_string(v); };
  // The catalog and its script at the top level of a classic document.
  auto classic = [objects](NumberSpelling spelling) {
    return [objects, spelling](bool active) { return spelled_classic(objects(active), spelling); };
  };
  // The catalog alone holds its script, glued to the binary comment of the header: only the
  // cross-reference table reaches it.
  auto glued = [](NumberSpelling spelling) {
    spelling.header = std::string(kHeaderLine) + kBinaryComment;
    return [spelling](bool active) {
      return spelled_classic(one_page(active ? "/OpenAction " + kOpenScript : std::string()), spelling);
    };
  };
  auto labels = [](std::function<std::string(int, int)> label) {
    NumberSpelling s;
    s.label = std::move(label);
    return s;
  };
  NumberSpelling fifth = labels([](int n, int g) { return std::to_string(n) + (n == 1 ? " +" : " ") + std::to_string(g) + " obj"; });
  fifth.generations = {{1, 5}};
  NumberSpelling signedRows;
  signedRows.row = [](size_t offset, int g) {
    char row[32];
    std::snprintf(row, sizeof row, "+%010zu +%05d", offset, g);
    return std::string(row);
  };
  NumberSpelling signedStartxref;
  signedStartxref.startxref = [](size_t offset) { return "+" + std::to_string(offset); };
  // The catalog packed in object stream 10, its numbers written by `change`.
  auto packed = [](std::function<void(DocSpec*)> change) {
    return [change](bool active) {
      DocSpec d = opening(active);
      change(&d);
      return write_pdf(d, nullptr);
    };
  };
  auto labelled = [packed](std::function<std::string(int)> label) {
    return packed([label](DocSpec* d) { d->label = label; });
  };
  return {
      {"every label N +0 obj", classic(labels([sign](int n, int g) { return std::to_string(n) + " " + sign(g, '+') + " obj"; })),
       true},
      {"every label N -0 obj", classic(labels([sign](int n, int g) { return std::to_string(n) + " " + sign(g, '-') + " obj"; })),
       true},
      {"every label +N 0 obj", classic(labels([sign](int n, int g) { return sign(n, '+') + " " + std::to_string(g) + " obj"; })),
       true},
      {"the catalog labelled 1 +5 obj", classic(fifth), true},
      {"startxref +N, the catalog glued to the header's comment", glued(signedStartxref), true, "/JavaScript",
       "Active content (JavaScript) found in PDF"},
      {"rows of the table with signs, the catalog glued to the header's comment", glued(signedRows), false,
       "/JavaScript", "Active content (JavaScript) found in PDF"},
      {"packed: every label N +0 obj", labelled([](int n) { return std::to_string(n) + " +0 obj"; }), true},
      {"packed: every label N -0 obj", labelled([](int n) { return std::to_string(n) + " -0 obj"; }), true},
      {"packed: every label +N 0 obj", labelled([](int n) { return "+" + std::to_string(n) + " 0 obj"; }), true},
      {"packed: the object stream's header with signs",
       packed([](DocSpec* d) {
         d->packed[0].pair = [](int n, size_t offset) { return "+" + std::to_string(n) + " +" + std::to_string(offset) + " "; };
       }),
       true},
      {"packed: /Filter, /N and /First by references with signs",
       packed([](DocSpec* d) {
         PackedStream& p = d->packed[0];
         d->top.push_back(top_object(20, "/FlateDecode"));
         d->top.push_back(top_object(21, std::to_string(p.objects.size())));
         d->top.push_back(top_object(22, std::to_string(objstm_header(p.objects).size())));
         p.counts = false;
         p.entries = "/Type /ObjStm /Filter 20 +0 R /N +21 -0 R /First 22 -0 R";
       }),
       true},
      {"packed: the cross-reference stream's numbers and startxref with signs",
       [packed](bool active) {
         std::string doc = packed([](DocSpec*) {})(active);
         const int size = last_size(doc);
         const size_t xref = last_startxref(doc);
         doc = replace_last(doc, "/Size " + std::to_string(size) + " /W [1 4 2]",
                            "/Size +" + std::to_string(size) + " /Index [+0 +" + std::to_string(size) + "] /W [+1 +4 +2]");
         return replace_last(doc, "startxref\n" + std::to_string(xref), "startxref\n+" + std::to_string(xref));
       },
       true},
  };
}

// Numbers as the lexer of a widely used reader reads them and qpdf does not: "--0" is 0, a sign
// followed by line breaks and digits is the signed number, a minus among digits counts for nothing
// ("0-0" is 0, "1-2" is 12), a sign or point alone is 0, an exponent scales ("1e0"). Each on a
// catalog that holds its open-action script itself, so that nothing else shows it: in a label the
// walk over the file finds, in one that only the table reaches (glued to the header's comment),
// in the header of the object stream that packs the catalog, and in that stream's label.
inline std::vector<SignedConstruction> lexer_constructions() {
  struct Spelt {
    const char* what;
    std::string text;
    int number = 1;  // the object it names ("1-2 0 obj" is object 12)
  };
  const Spelt labels[] = {
      {"1 --0 obj", "1 --0 obj"},   {"1 -\\n0 obj", "1 -\n0 obj"}, {"1 -\\r\\n0 obj", "1 -\r\n0 obj"},
      {"1 +\\n0 obj", "1 +\n0 obj"}, {"1 0-0 obj", "1 0-0 obj"},   {"1-2 0 obj (object 12)", "1-2 0 obj", 12},
      {"1 - obj", "1 - obj"},       {"1 + obj", "1 + obj"},         {"1 . obj", "1 . obj"},
      {"1e0 0 obj", "1e0 0 obj"},   {"1 0e5 obj", "1 0e5 obj"},
  };
  const Spelt headers[] = {
      {"1 --0", "1 --0 "}, {"1 - ", "1 - "},     {"1 -\\n0", "1 -\n0 "}, {"1 . ", "1 . "},
      {"1 +\\n0", "1 +\n0 "}, {"1 0-0", "1 0-0 "}, {"1 -\\r\\n0", "1 -\r\n0 "},
  };
  const Spelt streamLabels[] = {{"10 --0 obj", "10 --0 obj"}, {"10 -\\n0 obj", "10 -\n0 obj"}, {"10 - obj", "10 - obj"}};
  std::vector<SignedConstruction> out;
  for (const Spelt& l : labels) {
    for (const bool glued : {false, true}) {
      NumberSpelling spelling;
      spelling.root = l.number;
      spelling.label = [l](int n, int g) {
        return n == l.number ? l.text : std::to_string(n) + " " + std::to_string(g) + " obj";
      };
      if (glued) spelling.header = std::string(kHeaderLine) + kBinaryComment;
      out.push_back({glued ? "the catalog glued to the header's comment, labelled" : "the catalog labelled",
                     [spelling, l](bool active) {
                       auto objects = one_page(active ? "/OpenAction " + kOpenScript : std::string());
                       objects[0].first = l.number;
                       return spelled_classic(objects, spelling);
                     },
                     false, "/JavaScript", "Active content (JavaScript) found in PDF"});
      out.back().spelling = l.what;
    }
  }
  for (const Spelt& h : headers) {
    out.push_back({"the object stream's header",
                   [h](bool active) {
                     DocSpec d = base_doc(active ? "/OpenAction " + kOpenScript : std::string(), {});
                     d.packed[0].pair = [h](int n, size_t offset) {
                       // The catalog comes first: every spelling reads as its offset 0.
                       return n == 1 && offset == 0 ? h.text : std::to_string(n) + " " + std::to_string(offset) + " ";
                     };
                     return write_pdf(d, nullptr);
                   },
                   false, "/JavaScript", "Active content (JavaScript) found in PDF"});
    out.back().spelling = h.what;
  }
  for (const Spelt& l : streamLabels) {
    out.push_back({"the object stream labelled",
                   [l](bool active) {
                     DocSpec d = base_doc(active ? "/OpenAction " + kOpenScript : std::string(), {});
                     d.label = [l](int n) { return n == 10 ? l.text : std::to_string(n) + " 0 obj"; };
                     return write_pdf(d, nullptr);
                   },
                   false, "/JavaScript", "Active content (JavaScript) found in PDF"});
    out.back().spelling = l.what;
  }
  return out;
}

// A document with its open-action script (or its harmless twin) followed by `lines` labels whose
// dictionaries and arrays never close, as a broken writer may leave them: every object read from
// one of them runs to the end of the file, so that reading them all passes the reading allowance
// of the checks.
inline std::string unclosed_labels_pdf(bool active, int lines = 400) {
  std::string doc = simple_pdf(active ? "/OpenAction 5 0 R" : "", {active ? kOpenScript : "<< /Title (Report) >>"});
  for (int i = 0; i < lines; ++i) doc += "9 0 obj << /X [\n";
  return doc;
}

}  // namespace qf::pdftest
