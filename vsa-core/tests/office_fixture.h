// Test support: Office documents made in the test. ZIP packages through minizip (and the zip
// program for traditionally encrypted members), compound documents through libgsf's MS-OLE writer.
#pragma once

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace qf::officetest {

using Members = std::vector<std::pair<std::string, std::string>>;

inline std::string temp_dir(const std::string& tag) {
  const std::string dir =
      std::filesystem::temp_directory_path() / ("qf_office_" + tag + "_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A ZIP archive holding the members in order, deflated, but those named in `stored` kept as they
// are (as packagers keep what does not compress).
inline std::string make_zip(const Members& members, const std::vector<std::string>& stored = {}) {
  const std::string dir = temp_dir("zip");
  const std::string path = dir + "/out.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, content] : members) {
    zip_fileinfo info{};
    const bool store = std::find(stored.begin(), stored.end(), name) != stored.end();
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, store ? 0 : Z_DEFLATED,
                          store ? 0 : 6, 0);
    zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
    zipCloseFileInZip(zip);
  }
  zipClose(zip, nullptr);
  std::string out = slurp(path);
  std::filesystem::remove_all(dir);
  return out;
}

// An archive with one member encrypted by the zip program ("zip -P").
inline std::string make_encrypted_zip(const std::string& content) {
  const std::string dir = temp_dir("zipcrypt");
  std::ofstream(dir + "/secret.txt", std::ios::binary) << content;
  qf::platform::SpawnOptions options;
  options.null_stdio = true;
  qf::platform::Process p =
      qf::platform::spawn({"/usr/bin/zip", "-q", "-j", "-P", "password", dir + "/out.zip", dir + "/secret.txt"}, options);
  std::string out;
  if (p.valid() && p.wait(60000) == qf::platform::WaitResult::kExited && p.exit_code() == 0) out = slurp(dir + "/out.zip");
  std::filesystem::remove_all(dir);
  return out;
}

using Streams = std::vector<std::pair<std::string, std::string>>;

// A compound document holding each stream at its path ("Macros/VBA/dir") with its content;
// storages are made on the way. A path ending in "/" ("ObjectPool/") names a storage alone, which
// stays empty unless later paths put something in it.
inline std::string make_cfb_streams(const Streams& streams) {
  gsf_init();
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(sink);
  std::map<std::string, GsfOutfile*> storages;
  std::vector<GsfOutfile*> order;
  for (const auto& [path, content] : streams) {
    GsfOutfile* parent = root;
    size_t start = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string prefix = path.substr(0, slash);
      auto it = storages.find(prefix);
      if (it == storages.end()) {
        GsfOutput* dir = gsf_outfile_new_child(parent, path.substr(start, slash - start).c_str(), TRUE);
        it = storages.emplace(prefix, GSF_OUTFILE(dir)).first;
        order.push_back(GSF_OUTFILE(dir));
      }
      parent = it->second;
      start = slash + 1;
    }
    if (start == path.size()) continue;
    GsfOutput* stream = gsf_outfile_new_child(parent, path.substr(start).c_str(), FALSE);
    gsf_output_write(stream, content.size(), reinterpret_cast<const guint8*>(content.data()));
    gsf_output_close(stream);
    g_object_unref(stream);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    gsf_output_close(GSF_OUTPUT(*it));
    g_object_unref(*it);
  }
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(sink));
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(gsf_output_size(sink)));
  g_object_unref(sink);  // closed with the document
  return out;
}

// A compound document holding a stream at each path; streams hold a few bytes of text.
inline std::string make_cfb(const std::vector<std::string>& paths) {
  Streams streams;
  for (const std::string& path : paths) streams.emplace_back(path, std::string("stream contents", 16));
  return make_cfb_streams(streams);
}

inline std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
inline std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16)); }

// --- Excel 97-2003: BIFF8 records of a "Workbook" stream ---

inline std::string biff(uint16_t type, const std::string& body) {
  return le16(type) + le16(static_cast<uint16_t>(body.size())) + body;
}
// BOF of the globals (dt 0x0005) or of a worksheet (0x0010) or macro sheet (0x0040).
inline std::string biff_bof(uint16_t dt) {
  return biff(0x0809, le16(0x0600) + le16(dt) + le16(0x2775) + le16(0x07CD) + le32(0x000100C1) + le32(0x00000406));
}
inline std::string biff_eof() { return biff(0x000A, ""); }
// BOUNDSHEET: stream position of the sheet's BOF, hidden state, sheet type, name (8-bit characters).
inline std::string biff_boundsheet(uint32_t position, uint8_t type, const std::string& name) {
  return biff(0x0085, le32(position) + std::string(1, '\0') + std::string(1, static_cast<char>(type)) +
                          std::string(1, static_cast<char>(name.size())) + std::string(1, '\0') + name);
}
// FILEPASS of XOR obfuscation (wEncryptionType 0, key, verifier) or of RC4 (type 1 and its header).
inline std::string biff_filepass_xor() { return biff(0x002F, le16(0) + le16(0x8A3F) + le16(0xCC4D)); }
inline std::string biff_filepass_rc4() {
  return biff(0x002F, le16(1) + le16(1) + le16(1) + std::string(16, '\x5A') + std::string(16, '\x3C') +
                          std::string(16, '\x77'));
}

struct Sheet {
  std::string name;
  uint8_t type;  // 0 worksheet, 1 Excel 4.0 macro sheet, 2 chart, 6 VBA module
};

// A workbook stream laid out as Excel writes it: the globals (BOF, FILEPASS when encrypted, the
// window, font and style records, one BOUNDSHEET per sheet, EOF), then each sheet's substream.
inline std::string biff_workbook(const std::vector<Sheet>& sheets, const std::string& filepass = "") {
  std::string globals = biff_bof(0x0005) + filepass + biff(0x00E1, le16(0x04B0)) + biff(0x0042, le16(0x04B0)) +
                        biff(0x003D, std::string(18, '\0')) + biff(0x0031, std::string(20, '\x01'));
  std::string boundsheets;
  for (const Sheet& s : sheets) boundsheets += biff_boundsheet(0, s.type, s.name);
  // The positions are known once the globals are laid out.
  const size_t globalsSize = globals.size() + boundsheets.size() + biff_eof().size();
  std::string substreams;
  boundsheets.clear();
  for (const Sheet& s : sheets) {
    boundsheets += biff_boundsheet(static_cast<uint32_t>(globalsSize + substreams.size()), s.type, s.name);
    substreams += biff_bof(s.type == 1 ? 0x0040 : 0x0010) + biff(0x0200, std::string(14, '\0')) + biff_eof();
  }
  return globals + boundsheets + biff_eof() + substreams;
}

// --- PowerPoint 97-2003: records of a "PowerPoint Document" stream ---

inline std::string ppt_record(uint16_t type, const std::string& body, uint16_t instance = 0, uint8_t version = 0) {
  return le16(static_cast<uint16_t>(version | instance << 4)) + le16(type) + le32(static_cast<uint32_t>(body.size())) +
         body;
}
inline std::string ppt_container(uint16_t type, const std::string& children, uint16_t instance = 0) {
  return ppt_record(type, children, instance, 0xF);
}

struct Presentation {
  int hasMacros = -1;    // -1 no VBAInfoContainer, else the VBAInfoAtom's fHasMacros
  uint16_t object = 0;   // 0, or the ExObjList child: 0x0FCC embedded, 0x0FCE linked, 0x0FEE control
  bool encrypted = false;
};

// A presentation laid out as PowerPoint writes it: the DocumentContainer (persist object 1), an
// ExOleObjStg (2) holding the VBA project or the embedded object's storage, in an encrypted one a
// CryptSession10Container (3), then the PersistDirectoryAtom and the UserEditAtom; and the
// "Current User" stream that points at that edit. Returns {document stream, current user stream}.
inline std::pair<std::string, std::string> ppt_presentation(const Presentation& p) {
  std::string docChildren = ppt_record(0x03E9, le32(5760) + le32(4320) + le32(7620) + le32(5715) + le32(1) + le32(2) +
                                                   le32(0) + le32(0) + le16(1) + le16(1) + std::string(4, '\0'),
                                       0, 1);  // DocumentAtom
  docChildren += ppt_container(0x0FF0, ppt_record(0x03F3, le32(0) + le32(0) + le32(256) + le32(1) + le32(0)));  // SlideList
  if (p.object != 0) {
    const std::string objAtom = ppt_record(0x0FC3, le32(1) + le32(0) + le32(1) + le32(2) + le32(0) + le32(0));  // ExOleObjAtom
    std::string inner;
    if (p.object == 0x0FCC) inner = ppt_record(0x0FCD, le32(0) + le32(0x01000000)) + objAtom;  // ExOleEmbedAtom
    if (p.object == 0x0FCE) inner = ppt_record(0x0FD1, le32(1) + le32(0) + le32(0)) + objAtom;  // ExOleLinkAtom
    if (p.object == 0x0FEE) inner = ppt_record(0x0FFB, le32(0x100)) + objAtom;                   // ExControlAtom
    docChildren += ppt_container(0x0409, ppt_record(0x040A, le32(1)) + ppt_container(p.object, inner));
  }
  if (p.hasMacros >= 0) {
    const std::string vbaAtom = ppt_record(0x0400, le32(2) + le32(static_cast<uint32_t>(p.hasMacros)) + le32(2), 2, 2);
    docChildren += ppt_container(0x07D0, ppt_container(0x03FF, vbaAtom));  // DocInfoList / VBAInfo
  }
  docChildren += ppt_record(0x03EA, "");  // EndDocumentAtom
  std::string document = ppt_container(0x03E8, docChildren, 0);
  if (p.encrypted) {
    // Persist objects of an encrypted presentation are RC4-encrypted whole, headers included.
    uint32_t key = 0x2545F491;
    for (char& c : document) {
      key = key * 1103515245u + 12345u;
      c = static_cast<char>(c ^ (key >> 16));
    }
  }
  std::vector<uint32_t> offsets{0};
  std::string stream = document;
  offsets.push_back(static_cast<uint32_t>(stream.size()));
  stream += ppt_record(0x1011, le32(4096) + std::string(64, '\x78'), 1);  // ExOleObjStg, compressed
  if (p.encrypted) {
    offsets.push_back(static_cast<uint32_t>(stream.size()));
    // The session holds an RC4 CryptoAPI EncryptionInfo, not records.
    stream += ppt_container(0x2F14, le16(4) + le16(2) + le32(4) + std::string(120, '\x11'));
  }
  const uint32_t directory = static_cast<uint32_t>(stream.size());
  std::string entries = le32(1 | static_cast<uint32_t>(offsets.size()) << 20);
  for (uint32_t o : offsets) entries += le32(o);
  stream += ppt_record(0x1772, entries);
  const uint32_t edit = static_cast<uint32_t>(stream.size());
  std::string editBody = le32(256) + le16(0) + std::string(1, '\3') + std::string(1, '\3') + le32(0) + le32(directory) +
                         le32(1) + le32(static_cast<uint32_t>(offsets.size())) + le16(1) + le16(0);
  if (p.encrypted) editBody += le32(3);  // encryptSessionPersistIdRef
  stream += ppt_record(0x0FF5, editBody);
  const std::string user = "PowerPoint User";
  std::string currentUser =
      ppt_record(0x0FF6, le32(0x14) + le32(p.encrypted ? 0xF3D1C4DF : 0xE391C05F) + le32(edit) +
                             le16(static_cast<uint16_t>(user.size())) + le16(0x03F4) + std::string(1, '\3') +
                             std::string(1, '\0') + le16(0) + user + le32(8));
  return {stream, currentUser};
}

// A property set stream as Office writes it: the byte order mark, version, OS (Windows 10), class
// id, one section's format id and offset, then the section: its size, its property count, the
// (id, offset) pairs and the values. The summary information names the creating application
// (PIDSI_APPNAME, VT_LPSTR), which is what tells readers the kind of document; the document
// summary's section is empty.
inline std::string summary_stream(const std::string& application) {
  static const char kSummary[] = "\xE0\x85\x9F\xF2\xF9\x4F\x68\x10\xAB\x91\x08\x00\x2B\x27\xB3\xD9";
  static const char kDocument[] = "\x02\xD5\xCD\xD5\x9C\x2E\x1B\x10\x93\x97\x08\x00\x2B\x2C\xF9\xAE";
  std::string section;
  if (application.empty()) {
    section = le32(8) + le32(0);
  } else {
    std::string text = application + '\0';
    text.resize((text.size() + 3) / 4 * 4, '\0');
    const std::string value = le32(0x1E) + le32(static_cast<uint32_t>(application.size() + 1)) + text;
    section = le32(static_cast<uint32_t>(16 + value.size())) + le32(1) + le32(0x12) + le32(16) + value;
  }
  return le16(0xFFFE) + le16(0) + le32(0x0002000A) + std::string(16, '\0') + le32(1) +
         std::string(application.empty() ? kDocument : kSummary, 16) + le32(48) + section;
}

// A whole presentation file: the two streams and the summary streams, and in an encrypted one the
// "EncryptedSummary" stream when `encryptedSummary`.
inline std::string make_ppt(const Presentation& p, bool encryptedSummary = false) {
  const auto [document, user] = ppt_presentation(p);
  Streams streams{{"PowerPoint Document", document}, {"Current User", user},
                  {"\x05SummaryInformation", summary_stream("Microsoft Office PowerPoint")},
                  {"\x05DocumentSummaryInformation", summary_stream("")}};
  if (encryptedSummary) streams.emplace_back("EncryptedSummary", std::string(200, '\x42'));
  return make_cfb_streams(streams);
}

// A whole workbook file; `extra` adds storages and streams (an embedded object's "MBD..." storage).
inline std::string make_xls(const std::string& workbook, const Streams& extra = {}) {
  Streams streams{{"Workbook", workbook}, {"\x05SummaryInformation", summary_stream("Microsoft Excel")},
                  {"\x05DocumentSummaryInformation", summary_stream("")}};
  streams.insert(streams.end(), extra.begin(), extra.end());
  return make_cfb_streams(streams);
}

// The "\001CompObj" stream of a compound object as OLE writes it: the header, the class id (16
// bytes), the user type shown for the object, the clipboard format's name and the ProgID, each a
// counted string ending in a zero, then the Unicode marker with no Unicode strings after it.
inline std::string compobj_stream(const std::string& clsid, const std::string& userType, const std::string& format,
                                  const std::string& progId) {
  const auto counted = [](const std::string& text) { return le32(static_cast<uint32_t>(text.size() + 1)) + text + '\0'; };
  return le16(1) + le16(0xFFFE) + le32(0x0A03) + le32(0xFFFFFFFF) + clsid + counted(userType) + counted(format) +
         counted(progId) + le32(0x71B239F4) + std::string(12, '\0');
}

// A Word 97-2003 document as Word writes it: the WordDocument stream opening with the FIB (its
// magic number and version), the table stream, the compound-object stream naming Word's class, and
// the two summary streams; `extra` adds storages and streams (the "ObjectPool" storage, which Word
// writes into many documents whether or not they hold an object).
inline std::string make_doc(const Streams& extra = {}) {
  std::string fib = le16(0xA5EC) + le16(0x00C1) + le16(0) + le16(0x0409) + le16(0) + le16(0x0200);
  fib.resize(4096, '\0');
  Streams streams{{"WordDocument", fib},
                  {"1Table", std::string(4096, '\0')},
                  {"\x01" "CompObj", compobj_stream(std::string("\x06\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16),
                                                   "Microsoft Word 97-2003 Document", "MSWordDoc", "Word.Document.8")},
                  {"\x05SummaryInformation", summary_stream("Microsoft Office Word")},
                  {"\x05" "DocumentSummaryInformation", summary_stream("")}};
  streams.insert(streams.end(), extra.begin(), extra.end());
  return make_cfb_streams(streams);
}

// An object Word embeds, as the streams of its storage "ObjectPool/_<id>/": "\001Ole" (OLE's
// version, no moniker), "\001CompObj" naming the object's class, "\003ObjInfo" (how Word shows
// it), then the object's own data streams ("\001Ole10Native" of a package, "CONTENTS", or an
// application's document streams).
struct PoolObject {
  std::string id;        // ten digits, as Word numbers its objects
  std::string clsid;     // 16 bytes
  std::string userType;  // "Package", "Adobe Acrobat Document"
  std::string format;    // the clipboard format's name: "Package", "Acrobat Document"
  std::string progId;    // "Package", "AcroExch.Document.DC"
  Streams data;          // the object's data streams, by name inside its storage
};
inline Streams word_pool_object(const PoolObject& o) {
  const std::string storage = "ObjectPool/_" + o.id + "/";
  Streams streams{{storage + "\x01Ole", le32(0x02000001) + std::string(16, '\0')},
                  {storage + "\x01" "CompObj", compobj_stream(o.clsid, o.userType, o.format, o.progId)},
                  {storage + "\x03ObjInfo", le16(0x0080) + le16(0x0003) + le16(0x0004)}};
  for (const auto& [name, content] : o.data) streams.emplace_back(storage + name, content);
  return streams;
}

// The "\001Ole10Native" stream of a package holding a small text file: its size, then the
// packager's header (label, source path, temporary path) and the file's bytes.
inline std::string ole10native_package(const std::string& file, const std::string& content) {
  const std::string path = "C:\\Users\\Controlling\\" + file;
  const std::string temp = "C:\\Users\\Controlling\\AppData\\Local\\Temp\\" + file;
  const std::string body = le16(2) + file + '\0' + path + '\0' + le16(0) + le16(3) +
                           le32(static_cast<uint32_t>(temp.size() + 1)) + temp + '\0' +
                           le32(static_cast<uint32_t>(content.size())) + content;
  return le32(static_cast<uint32_t>(body.size())) + body;
}

// The offset of the directory entry named `name` in a compound document, of type `type` (1 a
// storage, 2 a stream) unless that is 0; std::string::npos when the first directory sector holds
// no such entry.
inline size_t find_dir_entry(const std::string& cfb, const std::string& name, int type = 0) {
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(uint8_t(cfb[at]) | uint8_t(cfb[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | uint32_t(u16(at + 2)) << 16); };
  const size_t sector = size_t{1} << u16(0x1E);
  const size_t dir = (u32(0x30) + 1) * sector;
  for (size_t e = dir; e + 128 <= dir + sector && e + 128 <= cfb.size(); e += 128) {
    if ((type != 0 && cfb[e + 0x42] != type) || u16(e + 0x40) != (name.size() + 1) * 2) continue;
    bool same = true;
    for (size_t c = 0; c < name.size(); ++c) same = same && cfb[e + 2 * c] == name[c];
    if (same) return e;
  }
  return std::string::npos;
}

// Makes the storage named `name` in a compound document its own child, so that its directory
// refers back to itself. false when the entry is not in the first directory sector.
inline bool make_storage_loop(std::string* cfb, const std::string& name) {
  const size_t e = find_dir_entry(*cfb, name, 1);
  if (e == std::string::npos) return false;
  // The entry's number: its place in the first directory sector, which starts the directory.
  const size_t sector = size_t{1} << (uint8_t((*cfb)[0x1E]) | uint8_t((*cfb)[0x1F]) << 8);
  const uint32_t i = static_cast<uint32_t>(e % sector / 128);
  for (int b = 0; b < 4; ++b) (*cfb)[e + 0x4C + b] = static_cast<char>((i >> (8 * b)) & 0xFF);
  return true;
}

// --- Word: WordprocessingML parts laid out as Word writes them ---

inline const std::string kWordNamespaces =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

// A run of text.
inline std::string word_run(const std::string& text) {
  return "<w:r><w:rPr><w:lang w:val=\"en-GB\"/></w:rPr><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// A run of field instruction text; Word splits an instruction over several where its formatting
// or editing history changes.
inline std::string word_instr(const std::string& text) {
  return "<w:r><w:instrText xml:space=\"preserve\">" + text + "</w:instrText></w:r>";
}
// A complex field: begin, the instruction (word_instr runs, perhaps with fields nested among them),
// separate, the result Word last showed, end.
inline std::string word_field(const std::string& instruction, const std::string& result = "") {
  return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>" + instruction +
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>" + word_run(result) +
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
}
// A simple field: the instruction in an attribute, the result inside.
inline std::string word_simple_field(const std::string& instruction, const std::string& result = "") {
  return "<w:fldSimple w:instr=\"" + instruction + "\">" + word_run(result) + "</w:fldSimple>";
}
inline std::string word_paragraph(const std::string& runs) {
  return "<w:p w:rsidR=\"00B84D2A\" w:rsidRDefault=\"00B84D2A\">" + runs + "</w:p>";
}

inline const std::string kWordDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n";

// The main document around the body's paragraphs; its section refers to the headers and footers
// (relationship ids rId10, rId11, ... in the order of `references`: "header" or "footer").
inline std::string word_document(const std::string& body, const std::vector<std::string>& references = {}) {
  std::string section = "<w:sectPr w:rsidR=\"00B84D2A\">";
  for (size_t i = 0; i < references.size(); ++i) {
    section += "<w:" + references[i] + "Reference w:type=\"default\" r:id=\"rId" + std::to_string(10 + i) + "\"/>";
  }
  section += "<w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
             "w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr>";
  return kWordDeclaration + "<w:document " + kWordNamespaces + "><w:body>" + body + section + "</w:body></w:document>";
}
// A header ("hdr") or footer ("ftr") part.
inline std::string word_header_part(const std::string& root, const std::string& paragraphs) {
  return kWordDeclaration + "<w:" + root + " " + kWordNamespaces + ">" + paragraphs + "</w:" + root + ">";
}
// A footnotes or endnotes part ("footnote", "endnote"): the separator notes Word always writes,
// then note 1 holding the paragraphs.
inline std::string word_notes_part(const std::string& note, const std::string& paragraphs) {
  std::string s = kWordDeclaration + "<w:" + note + "s " + kWordNamespaces + ">";
  s += "<w:" + note + " w:type=\"separator\" w:id=\"-1\"><w:p><w:r><w:separator/></w:r></w:p></w:" + note + ">";
  s += "<w:" + note + " w:type=\"continuationSeparator\" w:id=\"0\"><w:p><w:r><w:continuationSeparator/></w:r></w:p></w:" +
       note + ">";
  return s + "<w:" + note + " w:id=\"1\">" + paragraphs + "</w:" + note + "></w:" + note + "s>";
}
inline std::string word_comments_part(const std::string& paragraphs) {
  return kWordDeclaration + "<w:comments " + kWordNamespaces +
         "><w:comment w:id=\"0\" w:author=\"Reviewer\" w:date=\"2024-03-01T10:00:00Z\" w:initials=\"R\">" + paragraphs +
         "</w:comment></w:comments>";
}

// What a part under word/ is: "header" for word/header2.xml.
inline std::string word_part_kind(const std::string& name) {
  std::string kind = name.substr(5, name.size() - 5 - 4);
  while (!kind.empty() && std::isdigit(static_cast<unsigned char>(kind.back()))) kind.pop_back();
  return kind;
}

// A Word package in Word's member order: content types, the package relationships, the document,
// its relationships, then `parts` (word/header1.xml, word/footnotes.xml, ...; a header or footer
// takes the relationship id that word_document gives its reference), styles and settings.
inline std::string make_docx(const std::string& document, const Members& parts = {}) {
  const std::string type = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  const std::string relType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  std::string types =
      kWordDeclaration + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"" + type + "document.main+xml\"/>"
      "<Override PartName=\"/word/styles.xml\" ContentType=\"" + type + "styles+xml\"/>"
      "<Override PartName=\"/word/settings.xml\" ContentType=\"" + type + "settings+xml\"/>";
  std::string rels = kWordDeclaration + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" Type=\"" + relType + "styles\" Target=\"styles.xml\"/>"
                     "<Relationship Id=\"rId2\" Type=\"" + relType + "settings\" Target=\"settings.xml\"/>";
  int headerOrFooter = 10, other = 3;
  for (const auto& [name, content] : parts) {
    const std::string kind = word_part_kind(name);
    const int id = kind == "header" || kind == "footer" ? headerOrFooter++ : other++;
    types += "<Override PartName=\"/" + name + "\" ContentType=\"" + type + kind + "+xml\"/>";
    rels += "<Relationship Id=\"rId" + std::to_string(id) + "\" Type=\"" + relType + kind + "\" Target=\"" +
            name.substr(5) + "\"/>";
  }
  Members members{{"[Content_Types].xml", types + "</Types>"},
                  {"_rels/.rels", kWordDeclaration +
                                      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                      "<Relationship Id=\"rId1\" Type=\"" + relType +
                                      "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
                  {"word/document.xml", document},
                  {"word/_rels/document.xml.rels", rels + "</Relationships>"}};
  members.insert(members.end(), parts.begin(), parts.end());
  members.emplace_back("word/styles.xml", kWordDeclaration + "<w:styles " + kWordNamespaces +
                                              "><w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\">"
                                              "<w:name w:val=\"Normal\"/></w:style></w:styles>");
  members.emplace_back("word/settings.xml", kWordDeclaration + "<w:settings " + kWordNamespaces +
                                                "><w:zoom w:percent=\"100\"/><w:defaultTabStop w:val=\"720\"/></w:settings>");
  return make_zip(members);
}

// --- Office Open XML packages of every kind, laid out as Office writes them ---

// One kind of package: its extension, the folder of its main part (word, xl, ppt), the main part's
// name and content type, and whether the kind carries a VBA project.
struct OoxmlKind {
  const char* extension;
  const char* folder;
  const char* mainPart;
  const char* contentType;
  bool macros;
};

// Every kind of Office Open XML document, template, add-in and show that Office writes.
inline const std::vector<OoxmlKind>& ooxml_kinds() {
  static const std::vector<OoxmlKind> kinds = {
      {".docx", "word", "document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", false},
      {".docm", "word", "document.xml", "application/vnd.ms-word.document.macroEnabled.main+xml", true},
      {".dotx", "word", "document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml", false},
      {".dotm", "word", "document.xml", "application/vnd.ms-word.template.macroEnabledTemplate.main+xml", true},
      {".xlsx", "xl", "workbook.xml",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", false},
      {".xlsm", "xl", "workbook.xml", "application/vnd.ms-excel.sheet.macroEnabled.main+xml", true},
      {".xlsb", "xl", "workbook.bin", "application/vnd.ms-excel.sheet.binary.macroEnabled.main", false},
      {".xltx", "xl", "workbook.xml",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml", false},
      {".xltm", "xl", "workbook.xml", "application/vnd.ms-excel.template.macroEnabled.main+xml", true},
      {".xlam", "xl", "workbook.xml", "application/vnd.ms-excel.addin.macroEnabled.main+xml", true},
      {".pptx", "ppt", "presentation.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml", false},
      {".pptm", "ppt", "presentation.xml", "application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml", true},
      {".ppsx", "ppt", "presentation.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.slideshow.main+xml", false},
      {".ppsm", "ppt", "presentation.xml", "application/vnd.ms-powerpoint.slideshow.macroEnabled.main+xml", true},
      {".potx", "ppt", "presentation.xml",
       "application/vnd.openxmlformats-officedocument.presentationml.template.main+xml", false},
      {".potm", "ppt", "presentation.xml", "application/vnd.ms-powerpoint.template.macroEnabled.main+xml", true},
      {".ppam", "ppt", "presentation.xml", "application/vnd.ms-powerpoint.addin.macroEnabled.main+xml", true},
  };
  return kinds;
}

// A package of the kind named by `extension` (one of ooxml_kinds()) in the member order Office
// writes: the content types, the package relationships, the main part with its relationships, a
// sheet or slide, styles or the slide master, the VBA project of macro-enabled kinds, then
// docProps/core.xml and docProps/app.xml. With `embedWord` the sheet, slide or document carries a
// Word document as an embedded object under <folder>/embeddings/, as Office stores one.
inline std::string make_ooxml_package(const std::string& extension, bool embedWord = false);

// The members of that package, in that order.
inline Members ooxml_members(const std::string& extension, bool embedWord = false) {
  const auto& kinds = ooxml_kinds();
  const auto kind =
      std::find_if(kinds.begin(), kinds.end(), [&](const OoxmlKind& k) { return extension == k.extension; });
  if (kind == kinds.end()) return {};
  const std::string folder = kind->folder;
  const std::string main = folder + "/" + kind->mainPart;
  const bool binary = extension == ".xlsb";
  const bool addin = extension == ".ppam";  // a PowerPoint add-in holds no slides
  const std::string packageRels = "http://schemas.openxmlformats.org/package/2006/relationships";
  const std::string relType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  const std::string xmlType = "application/vnd.openxmlformats-officedocument.";
  auto relationship = [](int id, const std::string& type, const std::string& target) {
    return "<Relationship Id=\"rId" + std::to_string(id) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
  };
  const std::string embedding = "embeddings/Microsoft_Word_Document1.docx";
  const std::string embeddingRel =
      embedWord ? relationship(9, relType + "package", (folder == "word" ? "" : "../") + embedding) : "";

  // The parts of the application's folder after the main part: {name, content, content type}.
  std::vector<std::tuple<std::string, std::string, std::string>> parts;
  std::string mainRels;
  std::string mainContent;
  if (folder == "word") {
    mainContent = word_document(word_paragraph(word_run("Quarterly figures")));
    mainRels = relationship(1, relType + "styles", "styles.xml") + embeddingRel;
    parts.emplace_back("word/styles.xml",
                       kWordDeclaration + "<w:styles " + kWordNamespaces + "><w:style w:type=\"paragraph\" "
                       "w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style></w:styles>",
                       xmlType + "wordprocessingml.styles+xml");
  } else if (folder == "xl") {
    const std::string sheet = binary ? "worksheets/sheet1.bin" : "worksheets/sheet1.xml";
    const std::string styles = binary ? "styles.bin" : "styles.xml";
    mainContent = binary ? std::string("\x83\x01\x00\x99\x01\x04\x00\x00\x00\x00\x84\x01\x00", 13)
                         : kWordDeclaration +
                               "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                               "xmlns:r=\"" + relType.substr(0, relType.size() - 1) + "\"><sheets><sheet "
                               "name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
    mainRels = relationship(1, relType + "worksheet", sheet) + relationship(2, relType + "styles", styles);
    parts.emplace_back("xl/" + sheet,
                       binary ? std::string("\x81\x01\x00\x82\x01\x00", 6)
                              : kWordDeclaration +
                                    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                                    "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Quarterly figures"
                                    "</t></is></c></row></sheetData></worksheet>",
                       binary ? "application/vnd.ms-excel.worksheet" : xmlType + "spreadsheetml.worksheet+xml");
    if (embedWord) {
      parts.emplace_back("xl/worksheets/_rels/sheet1.xml.rels",
                         kWordDeclaration + "<Relationships xmlns=\"" + packageRels + "\">" + embeddingRel +
                             "</Relationships>",
                         "");
    }
    parts.emplace_back("xl/" + styles,
                       binary ? std::string("\x96\x02\x00\x97\x02\x00", 6)
                              : kWordDeclaration +
                                    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"/>",
                       binary ? "application/vnd.ms-excel.styles" : xmlType + "spreadsheetml.styles+xml");
  } else {
    const std::string p = "http://schemas.openxmlformats.org/presentationml/2006/main";
    mainContent = kWordDeclaration + "<p:presentation xmlns:p=\"" + p + "\" xmlns:r=\"" +
                  relType.substr(0, relType.size() - 1) + "\"><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" "
                  "r:id=\"rId1\"/></p:sldMasterIdLst>" +
                  (addin ? "" : "<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/></p:sldIdLst>") +
                  "<p:sldSz cx=\"12192000\" cy=\"6858000\"/><p:notesSz cx=\"6858000\" cy=\"9144000\"/>"
                  "</p:presentation>";
    mainRels = relationship(1, relType + "slideMaster", "slideMasters/slideMaster1.xml") +
               (addin ? "" : relationship(2, relType + "slide", "slides/slide1.xml"));
    if (!addin) {
      parts.emplace_back("ppt/slides/slide1.xml",
                         kWordDeclaration + "<p:sld xmlns:p=\"" + p + "\"><p:cSld><p:spTree/></p:cSld></p:sld>",
                         xmlType + "presentationml.slide+xml");
      if (embedWord) {
        parts.emplace_back("ppt/slides/_rels/slide1.xml.rels",
                           kWordDeclaration + "<Relationships xmlns=\"" + packageRels + "\">" + embeddingRel +
                               "</Relationships>",
                           "");
      }
    }
    parts.emplace_back("ppt/slideMasters/slideMaster1.xml",
                       kWordDeclaration + "<p:sldMaster xmlns:p=\"" + p +
                           "\"><p:cSld><p:spTree/></p:cSld></p:sldMaster>",
                       xmlType + "presentationml.slideMaster+xml");
  }
  if (kind->macros) {
    mainRels += relationship(8, "http://schemas.microsoft.com/office/2006/relationships/vbaProject", "vbaProject.bin");
    parts.emplace_back(folder + "/vbaProject.bin",
                       make_cfb_streams({{"VBA/dir", std::string(64, '\x01')},
                                         {"VBA/_VBA_PROJECT", std::string("\xCC\x61\xFF\xFF\x00\x00\x00", 7)},
                                         {"VBA/ThisDocument", std::string(256, '\0')},
                                         {"PROJECT", "ID=\"{00000000-0000-0000-0000-000000000000}\"\r\n"},
                                         {"PROJECTwm", std::string(8, '\0')}}),
                       "");
  }
  if (embedWord) {
    parts.emplace_back(folder + "/" + embedding, make_ooxml_package(".docx"), "");
  }

  std::string types = kWordDeclaration +
                      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                      "<Default Extension=\"rels\" "
                      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  if (kind->macros) types += "<Default Extension=\"bin\" ContentType=\"application/vnd.ms-office.vbaProject\"/>";
  if (embedWord) types += "<Default Extension=\"docx\" ContentType=\"" + xmlType + "wordprocessingml.document\"/>";
  types += "<Override PartName=\"/" + main + "\" ContentType=\"" + kind->contentType + "\"/>";
  for (const auto& [name, content, type] : parts) {
    if (!type.empty()) types += "<Override PartName=\"/" + name + "\" ContentType=\"" + type + "\"/>";
  }
  types += "<Override PartName=\"/docProps/core.xml\" "
           "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" ContentType=\"" + xmlType + "extended-properties+xml\"/></Types>";

  const std::string application = folder == "word" ? "Microsoft Office Word"
                                  : folder == "xl" ? "Microsoft Excel"
                                                   : "Microsoft Office PowerPoint";
  const std::string relsName = folder + "/_rels/" + kind->mainPart + ".rels";
  Members members{
      {"[Content_Types].xml", types},
      {"_rels/.rels",
       kWordDeclaration + "<Relationships xmlns=\"" + packageRels + "\">" +
           relationship(3, packageRels + "/metadata/core-properties", "docProps/core.xml") +
           relationship(2, relType + "extended-properties", "docProps/app.xml") +
           relationship(1, relType + "officeDocument", main) + "</Relationships>"},
      {main, mainContent},
      {relsName, kWordDeclaration + "<Relationships xmlns=\"" + packageRels + "\">" + mainRels + "</Relationships>"}};
  for (const auto& [name, content, type] : parts) members.emplace_back(name, content);
  members.emplace_back("docProps/core.xml",
                       kWordDeclaration +
                           "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
                           "core-properties\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:creator>Controlling"
                           "</dc:creator></cp:coreProperties>");
  members.emplace_back("docProps/app.xml",
                       kWordDeclaration +
                           "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-"
                           "properties\"><Application>" + application + "</Application><AppVersion>16.0000"
                           "</AppVersion></Properties>");
  return members;
}

inline std::string make_ooxml_package(const std::string& extension, bool embedWord) {
  const Members members = ooxml_members(extension, embedWord);
  return members.empty() ? std::string() : make_zip(members);
}

// --- Packages described by their map ---

inline const std::string kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline const std::string kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
inline const std::string kMsOfficeRel = "http://schemas.microsoft.com/office/2006/relationships/";

struct OpcRelationship {
  std::string type;    // the whole relationship type URI
  std::string target;  // as written in the Target attribute
  bool external = false;
};

// A package as Office lays it out: [Content_Types].xml (the Defaults, then the Overrides), the
// package relationships, then each part followed by its relationship part when it has one. The
// relationship parts are keyed by their member name ("_rels/.rels", "word/_rels/document.xml.rels");
// those whose source is no listed part come last.
struct OpcSpec {
  std::vector<std::pair<std::string, std::string>> defaults;   // extension, content type
  std::vector<std::pair<std::string, std::string>> overrides;  // part name ("/word/document.xml"), type
  std::vector<std::pair<std::string, std::vector<OpcRelationship>>> relationships;
  Members parts;
};

inline std::string opc_relationships(const std::vector<OpcRelationship>& list) {
  std::string rels = kWordDeclaration + "<Relationships xmlns=\"" + kRelationshipsNs + "\">";
  for (size_t i = 0; i < list.size(); ++i) {
    rels += "<Relationship Id=\"rId" + std::to_string(i + 1) + "\" Type=\"" + list[i].type + "\" Target=\"" +
            list[i].target + "\"" + (list[i].external ? " TargetMode=\"External\"" : "") + "/>";
  }
  return rels + "</Relationships>";
}

inline std::string opc_content_types(const OpcSpec& spec) {
  std::string types = kWordDeclaration + "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
  for (const auto& [extension, type] : spec.defaults) {
    types += "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>";
  }
  for (const auto& [name, type] : spec.overrides) {
    types += "<Override PartName=\"" + name + "\" ContentType=\"" + type + "\"/>";
  }
  return types + "</Types>";
}

inline Members opc_members(const OpcSpec& spec) {
  std::vector<bool> placed(spec.relationships.size(), false);
  auto relsOf = [&](const std::string& rels, Members* out) {
    for (size_t i = 0; i < spec.relationships.size(); ++i) {
      if (!placed[i] && spec.relationships[i].first == rels) {
        out->emplace_back(rels, opc_relationships(spec.relationships[i].second));
        placed[i] = true;
      }
    }
  };
  Members members{{"[Content_Types].xml", opc_content_types(spec)}};
  relsOf("_rels/.rels", &members);
  for (const auto& [name, content] : spec.parts) {
    members.emplace_back(name, content);
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    relsOf(folder + "_rels/" + name.substr(folder.size()) + ".rels", &members);
  }
  for (size_t i = 0; i < spec.relationships.size(); ++i) {
    if (!placed[i]) members.emplace_back(spec.relationships[i].first, opc_relationships(spec.relationships[i].second));
  }
  return members;
}

inline std::string make_opc(const OpcSpec& spec) { return make_zip(opc_members(spec)); }

// A presentation in the 97-2003 format protected with a password as PowerPoint saves it with its
// document properties encrypted too (the default): the summary information goes into the
// "EncryptedSummary" stream, no "\005SummaryInformation" stream is left, and an empty document
// summary stands in for the other.
inline std::string make_encrypted_ppt() {
  const auto [document, user] = ppt_presentation({.encrypted = true});
  return make_cfb_streams({{"PowerPoint Document", document},
                           {"Current User", user},
                           {"EncryptedSummary", std::string(200, '\x42')},
                           {"\x05DocumentSummaryInformation", summary_stream("")}});
}

// Sets the declared uncompressed size of every member, or only of `member` (local and central
// headers).
inline void declare_size(std::string* zip, uint32_t size, const std::string& member = "") {
  auto named = [&](size_t nameAt, size_t lengthAt) {
    const size_t n = static_cast<uint8_t>((*zip)[lengthAt]) | static_cast<uint8_t>((*zip)[lengthAt + 1]) << 8;
    return member.empty() || (n == member.size() && zip->compare(nameAt, n, member) == 0);
  };
  for (size_t at = zip->find("PK\x03\x04"); at != std::string::npos; at = zip->find("PK\x03\x04", at + 4)) {
    if (named(at + 30, at + 26)) std::memcpy(zip->data() + at + 22, &size, 4);
  }
  for (size_t at = zip->find("PK\x01\x02"); at != std::string::npos; at = zip->find("PK\x01\x02", at + 4)) {
    if (named(at + 46, at + 28)) std::memcpy(zip->data() + at + 24, &size, 4);
  }
}

}  // namespace qf::officetest
