// The slot's MIME type and encoding come from one libmagic call whose answer carries both. Over a
// corpus (the fuzz seeds and data files of this repository, clamav-testfiles when installed, random
// text and binary, short and empty objects) the split answer must equal what two handles opened
// for the type alone and the encoding alone say, and the description what a plain handle says.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "buffer_details.h"
#include "content/mime_tables.h"
#include "core_fixture.h"
#include "core_state.h"
#include "magic_lib.h"
#include "runtime/environment.h"
#include "runtime/log.h"
#include "settings.h"
#include "vsa/scan_buffer.h"

namespace qf::coretest {
namespace {

// When this directory is absent, add_tree returns without adding anything.
constexpr char kClamavFiles[] = "/usr/share/clamav-testfiles";
// Files larger than this add time but no new kind of answer.
constexpr uintmax_t kLargestSample = 4u << 20;

// Each character is drawn from the alphabet by taking the generator output modulo the alphabet's
// size.
std::string random_text(std::mt19937* rng, size_t size, const std::string& alphabet) {
  std::string s(size, ' ');
  for (char& c : s) c = alphabet[(*rng)() % alphabet.size()];
  return s;
}

// Pairs of name and contents: files from three trees, then random samples, then fixed samples.
std::vector<std::pair<std::string, std::string>> corpus() {
  std::vector<std::pair<std::string, std::string>> samples;
  auto add_tree = [&](const std::filesystem::path& root) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) return;
    // Because increment takes an error code, the first error ends the walk instead of throwing,
    // and files after it are not read.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // On error, file_size with an error code returns the all-ones value, which exceeds the
      // limit, so that entry is skipped.
      if (it->is_regular_file(ec) && it->file_size(ec) <= kLargestSample) {
        samples.emplace_back(it->path().string(), read_file(it->path().string()));
      }
    }
  };
  // The fuzz corpus lies two levels above the data directory.
  add_tree(std::filesystem::path(QF_VSA_CORE_DATA_DIR) / ".." / ".." / "fuzz" / "corpus");
  add_tree(QF_VSA_CORE_DATA_DIR);
  add_tree(kClamavFiles);
  // The fixed seed gives the same random samples on every run.
  std::mt19937 rng(22);
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:\n";
  // Six sizes, each giving one ASCII sample and one binary sample: 12 samples in all.
  for (size_t size : {1u, 2u, 17u, 1024u, 65536u, 1u << 20}) {
    samples.emplace_back("ascii" + std::to_string(size), random_text(&rng, size, ascii));
    std::string binary(size, '\0');
    for (char& c : binary) c = static_cast<char>(rng());
    samples.emplace_back("binary" + std::to_string(size), binary);
  }
  // The named samples make sure the corpus holds the types and encodings checked at the end of the
  // first test.
  samples.emplace_back("utf8", "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \xe2\x82\xac 12\n");
  samples.emplace_back("latin1", "Gr\xfc\xdf" "e aus K\xf6ln\n");
  // The length 8 is given explicitly because the literal holds NUL bytes, at which the constructor
  // taking only a pointer would stop.
  samples.emplace_back("utf16le", std::string("\xff\xfeh\0i\0\n\0", 8));
  samples.emplace_back("html", "<html><head><title>x</title></head><body><p>hi</p></body></html>\n");
  samples.emplace_back("xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a><b>1</b></a>\n");
  samples.emplace_back("json", "{\"a\": [1, 2, 3], \"b\": {\"c\": null}}\n");
  samples.emplace_back("csv", "a,b,c\n1,2,3\n4,5,6\n7,8,9\n");
  samples.emplace_back("pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< >>\n%%EOF\n");
  samples.emplace_back("empty", "");
  samples.emplace_back("nul", std::string(1, '\0'));
  return samples;
}

// SetUp loads libmagic, opens slot 1 on the base directory's magic.mgc, and opens three
// single-purpose handles on the same database for comparison.
class MagicDetails : public BaseDirFixture {
 protected:
  void SetUp() override {
    BaseDirFixture::SetUp();
    write_config("");
    QFTrcInit(nullptr, QF_TRC_SUFFIX_CORE);
    // snprintf copies base_ into the fixed buffer, cutting it to fit and always ending it with a
    // NUL.
    std::snprintf(gBaseDir, sizeof gBaseDir, "%s", base_.c_str());
    std::string error;
    // gMagicCS is held over the library load, the slot open and the handle opens, as every
    // libmagic call in this file is.
    std::lock_guard lock(gMagicCS);
    ASSERT_EQ(VsaLoadLib_libmagic(&error), 0) << error;
    const std::string database = base_ + "/magic.mgc";
    ASSERT_EQ(VsaOpenSlotMagic(VsaSlotAt(1), 0, database.c_str(), &error), 0) << error;
    // The three handles are opened with only the type flag, only the encoding flag, and no flag,
    // giving the answers the combined call must match.
    for (auto [handle, flags] : {std::pair{&typeOnly_, VSA_MAGIC_MIME_TYPE}, {&encodingOnly_, VSA_MAGIC_MIME_ENCODING},
                                 {&plain_, VSA_MAGIC_NONE}}) {
      *handle = gMagic.open(flags);
      ASSERT_NE(*handle, nullptr);
      ASSERT_EQ(gMagic.load(*handle, database.c_str()), 0);
    }
  }
  void TearDown() override {
    {
      std::lock_guard lock(gMagicCS);
      for (magic_handle h : {typeOnly_, encodingOnly_, plain_}) {
        // The null check covers a SetUp that stopped before opening all three handles.
        if (h) gMagic.close(h);
      }
      VsaCloseSlotMagic(VsaSlotAt(1));
      VsaUnloadLib_libmagic();
    }
    QFTrcCloseTrace();
    BaseDirFixture::TearDown();
  }

  // The answer is cut to VSA_DETAILS_SIZE - 1 characters, the longest text the details buffers
  // hold with their terminating NUL.
  std::string separate(magic_handle handle, const std::string& data) {
    const char* answer = gMagic.buffer(handle, data.data(), data.size());
    return answer ? std::string(answer).substr(0, VSA_DETAILS_SIZE - 1) : "(none)";
  }

  magic_handle typeOnly_ = nullptr, encodingOnly_ = nullptr, plain_ = nullptr;
};

TEST_F(MagicDetails, OneCallGivesWhatSeparateHandlesGive) {
  const auto samples = corpus();
  // The random and fixed samples add up to only 22, so more than 100 means the repository's trees
  // were found.
  ASSERT_GT(samples.size(), 100u);
  std::set<std::string> encodings;
  std::map<std::string, std::string> typeOf;
  // The lock is held for the whole loop, because separate() calls libmagic on handles outside any
  // slot.
  std::lock_guard lock(gMagicCS);
  for (const auto& [name, data] : samples) {
    char type[VSA_DETAILS_SIZE], encoding[VSA_DETAILS_SIZE], description[VSA_DETAILS_SIZE];
    const int got = VsaMagicDetails(VsaSlotAt(1), data.data(), data.size(), type, encoding, description,
                                    VSA_DETAILS_SIZE);
    // All three result bits must be set for every sample, including the empty and single-NUL ones.
    ASSERT_EQ(got, VSA_MAGIC_GOT_TYPE | VSA_MAGIC_GOT_ENCODING | VSA_MAGIC_GOT_DESCRIPTION) << name;
    EXPECT_EQ(type, separate(typeOnly_, data)) << name;
    EXPECT_EQ(encoding, separate(encodingOnly_, data)) << name;
    EXPECT_EQ(description, separate(plain_, data)) << name;
    encodings.insert(encoding);
    typeOf[name] = type;
  }
  // The corpus holds the kinds of answer that matter, so agreement above means something.
  EXPECT_EQ(typeOf["pdf"], "application/pdf");
  EXPECT_EQ(typeOf["html"], "text/html");
  EXPECT_EQ(typeOf["empty"], "application/x-empty");
  for (const char* e : {"binary", "us-ascii", "utf-8", "iso-8859-1", "utf-16le"}) {
    EXPECT_TRUE(encodings.count(e)) << e;
  }
}

// Scans of different slots detect at the same time, each on its own handles; every answer must be
// the one the object gets alone. Run under ThreadSanitizer, it is the race check of the lock that
// orders the slots' libmagic calls.
TEST_F(MagicDetails, SlotsDetectInParallelWithTheAnswersOfOne) {
  // Slot 1 was opened by SetUp; slots 2 to 4 are opened here, each with index slot - 1.
  constexpr int kSlots = 4;
  // Defaults and both MIME tables are loaded into the globals before any detection runs.
  VsaSetDefaults();
  ASSERT_EQ(load_mime_mapping((base_ + "/mime_ext_map").c_str(), &gMimeExtMap), 0);
  ASSERT_EQ(load_mime_translation((base_ + "/mime-translation.tbl").c_str(), &gMimeTranslation), 0);
  {
    std::lock_guard lock(gMagicCS);
    std::string error;
    for (int slot = 2; slot <= kSlots; ++slot) {
      ASSERT_EQ(VsaOpenSlotMagic(VsaSlotAt(slot), slot - 1, (base_ + "/magic.mgc").c_str(), &error), 0) << error;
    }
  }
  auto samples = corpus();
  if (samples.size() > 160) samples.resize(160);
  struct Answer {
    int rc;
    std::string mime, description, encoding;
    bool operator==(const Answer&) const = default;
  };
  // Only return code, MIME type, description and encoding are compared; extension and text are
  // ignored.
  auto detect = [](int slot, const std::string& name, const std::string& data) {
    char extension[VSA_EXTENSION_SIZE], description[VSA_DETAILS_SIZE] = "", mime[VSA_DETAILS_SIZE] = "",
                                        encoding[VSA_DETAILS_SIZE] = "", text[VSA_DETAILS_SIZE] = "";
    const int rc = GetBufferDetails(slot, reinterpret_cast<const uint8_t*>(data.data()), data.size(), name.c_str(),
                                    extension, description, mime, encoding, text, nullptr);
    return Answer{rc, mime, description, encoding};
  };
  std::vector<Answer> alone;
  // The reference answers come from slot 1 on one thread, before any other thread starts.
  for (const auto& [name, data] : samples) alone.push_back(detect(1, name, data));
  ASSERT_EQ(alone.front().rc, 0);

  // Each thread writes only its own element, so plain ints are enough.
  std::vector<int> mismatches(kSlots, 0);
  std::vector<std::thread> threads;
  for (int slot = 1; slot <= kSlots; ++slot) {
    threads.emplace_back([&, slot] {
      for (int pass = 0; pass < 2; ++pass) {
        // Each thread walks the corpus from another starting point, so different objects meet.
        for (size_t k = 0; k < samples.size(); ++k) {
          // With 160 samples and 4 slots, slot 1 starts at index 40, slot 2 at 80, slot 3 at 120
          // and slot 4 at 0, since 160 modulo 160 is 0.
          const size_t i = (k + static_cast<size_t>(slot) * samples.size() / kSlots) % samples.size();
          if (!(detect(slot, samples[i].first, samples[i].second) == alone[i])) ++mismatches[slot - 1];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int slot = 1; slot <= kSlots; ++slot) EXPECT_EQ(mismatches[slot - 1], 0) << "slot " << slot;
  {
    std::lock_guard lock(gMagicCS);
    // Only slots 2 to 4 are closed here; TearDown closes slot 1.
    for (int slot = 2; slot <= kSlots; ++slot) VsaCloseSlotMagic(VsaSlotAt(slot));
  }
  free_mime_list(&gMimeExtMap);
  free_mime_list(&gMimeTranslation);
}

// The split succeeds when the answer contains "; charset=": the text before it becomes the type,
// even when that text is empty, and the rest becomes the encoding; without it, the whole answer is
// the type and the encoding is empty.
TEST(MagicMimeSplit, Answers) {
  struct Case {
    const char* answer;
    bool split;
    const char* type;
    const char* encoding;
  } cases[] = {
      {"text/plain; charset=us-ascii", true, "text/plain", "us-ascii"},
      {"application/x-empty; charset=binary", true, "application/x-empty", "binary"},
      {"application/octet-stream", false, "application/octet-stream", ""},
      {"; charset=utf-8", true, "", "utf-8"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    char type[VSA_DETAILS_SIZE], encoding[VSA_DETAILS_SIZE];
    EXPECT_EQ(VsaSplitMagicMime(c.answer, type, encoding, sizeof type), c.split) << c.answer;
    EXPECT_STREQ(type, c.type) << c.answer;
    EXPECT_STREQ(encoding, c.encoding) << c.answer;
  }
  // Parts longer than the buffers are cut, never written past them.
  const std::string longType(2000, 't');
  // Both parts are 2000 characters long; with 16-byte buffers, each comes out as 15 characters
  // plus the terminating NUL.
  const std::string answer = longType + "; charset=" + std::string(2000, 'e');
  char type[16], encoding[16];
  EXPECT_TRUE(VsaSplitMagicMime(answer.c_str(), type, encoding, sizeof type));
  EXPECT_EQ(std::string(type), std::string(15, 't'));
  EXPECT_EQ(std::string(encoding), std::string(15, 'e'));
}

}  // namespace
}  // namespace qf::coretest
