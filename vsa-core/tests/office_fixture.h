// Test support: Office documents made in the test. ZIP packages through minizip (and the zip
// program for traditionally encrypted members), compound documents through libgsf's MS-OLE writer.
#pragma once

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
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

// A ZIP archive holding the members in order, deflated.
inline std::string make_zip(const Members& members) {
  const std::string dir = temp_dir("zip");
  const std::string path = dir + "/out.zip";
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  for (const auto& [name, content] : members) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, 0);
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

// A compound document holding a stream at each path ("Macros/VBA/dir"); storages are made on the
// way. Streams hold a few bytes of text.
inline std::string make_cfb(const std::vector<std::string>& streams) {
  gsf_init();
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(sink);
  std::map<std::string, GsfOutfile*> storages;
  std::vector<GsfOutfile*> order;
  for (const std::string& path : streams) {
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
    GsfOutput* stream = gsf_outfile_new_child(parent, path.substr(start).c_str(), FALSE);
    static const char kText[] = "stream contents";
    gsf_output_write(stream, sizeof kText, reinterpret_cast<const guint8*>(kText));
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

// Makes the storage named `name` in a compound document its own child, so that its directory
// refers back to itself. false when the entry is not in the first directory sector.
inline bool make_storage_loop(std::string* cfb, const std::string& name) {
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(uint8_t((*cfb)[at]) | uint8_t((*cfb)[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at) | uint32_t(u16(at + 2)) << 16); };
  const size_t sector = size_t{1} << u16(0x1E);
  const size_t dir = (u32(0x30) + 1) * sector;
  for (uint32_t i = 0; i < sector / 128 && dir + (i + 1) * 128 <= cfb->size(); ++i) {
    const size_t e = dir + i * 128;
    if ((*cfb)[e + 0x42] != 1 || u16(e + 0x40) != (name.size() + 1) * 2) continue;
    bool same = true;
    for (size_t c = 0; c < name.size(); ++c) same = same && (*cfb)[e + 2 * c] == name[c];
    if (!same) continue;
    for (int b = 0; b < 4; ++b) (*cfb)[e + 0x4C + b] = static_cast<char>((i >> (8 * b)) & 0xFF);
    return true;
  }
  return false;
}

// Sets the declared uncompressed size of every member (local and central headers).
inline void declare_size(std::string* zip, uint32_t size) {
  for (size_t at = zip->find("PK\x03\x04"); at != std::string::npos; at = zip->find("PK\x03\x04", at + 4)) {
    std::memcpy(zip->data() + at + 22, &size, 4);
  }
  for (size_t at = zip->find("PK\x01\x02"); at != std::string::npos; at = zip->find("PK\x01\x02", at + 4)) {
    std::memcpy(zip->data() + at + 24, &size, 4);
  }
}

}  // namespace qf::officetest
