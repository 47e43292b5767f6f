// The engine details reader and the property provider.
#include "properties.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace qf::epo {
namespace {

// The engine details file is a few hundred bytes; more than this is not one.
constexpr size_t kMaxDetailsBytes = 1 << 20;

// `substr` clamps at the line's end, so a line shorter than the label gives a shorter string and
// never matches.
bool StartsWith(std::string_view line, std::string_view label) { return line.substr(0, label.size()) == label; }

// Only the end is trimmed: "5.8\r\r\n" becomes "5.8", while leading blanks stay part of the value.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// A label line sets the current block, and a value line counts only inside the block it belongs
// to. So a "Build: " line seen outside the product block, or after "Last successful update", is
// passed over.
EngineDetailsValues ParseEngineDetails(std::string_view text, bool details) {
  enum class Block { kNone, kProduct, kEngine, kVirusData };
  EngineDetailsValues out;
  Block block = Block::kNone;
  bool version_taken = false;  // the block's "Version: " line has been read
  // The sequence runs -1, 0, 1, 2, then stays at 3. A fourth "File: " is not stored, and the
  // "Date: " after it fails `file < 3`.
  int file = -1;               // DAT file of the block being read (0..2), 3 past the third
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still read. `start` then moves past `text.size()` and the
    // loop ends.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = TrimEnd(text.substr(start, end - start));
    start = end + 1;
    // `StartsWith` has already matched the label, so the `substr` position is in range. An empty
    // rest gives a set but empty value, not nullopt.
    auto rest = [&](std::string_view label) { return std::string(line.substr(label.size())); };
    if (StartsWith(line, "Product Version: ")) {
      out.product_version_text = rest("Product Version: ");
      out.values[kProductVersion] = out.product_version_text;
      block = Block::kProduct;
    } else if (StartsWith(line, "Engine Details:")) {
      block = Block::kEngine;
      version_taken = false;
    } else if (StartsWith(line, "Virus Definitions Details:")) {
      block = Block::kVirusData;
      version_taken = false;
      file = -1;
      for (int i = kDatFile1; i <= kDatFile3Date; ++i) out.values[i].reset();
    } else if (StartsWith(line, "Last successful update installed on:")) {
      out.values[kLastUpdate] = rest("Last successful update installed on:");
      // Ends any block, so a "Version: " or "File: " line after it is ignored until the next
      // header.
      block = Block::kNone;
    } else if (StartsWith(line, "Build: ") && block == Block::kProduct) {
      out.values[kHotfix] = rest("Build: ");
    } else if (StartsWith(line, "Version: ") && !version_taken &&
               (block == Block::kEngine || block == Block::kVirusData)) {
      out.values[block == Block::kEngine ? kEngineVer : kDatVer] = rest("Version: ");
      // Only the first "Version: " of a block counts; later ones in the same block leave the value
      // as it is.
      version_taken = true;
    } else if (StartsWith(line, "File: ") && block == Block::kVirusData && details) {
      if (file < 3) ++file;
      // Files 0, 1 and 2 map to `kDatFile1`, `kDatFile2` and `kDatFile3`. The index pairs each
      // file with its date slot at +1.
      if (file < 3) out.values[kDatFile1 + 2 * file] = rest("File: ");
    } else if (StartsWith(line, "Date: ") && block == Block::kVirusData && details && file >= 0 && file < 3 &&
               !out.values[kDatFile1Date + 2 * file]) {
      out.values[kDatFile1Date + 2 * file] = rest("Date: ");
    }
  }
  return out;
}

bool ReadEngineDetails(qf_ma_property_provider& provider, const std::string& path, bool details) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file and a read error both stop here. Whatever was read is still parsed and the call
    // returns true.
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each append, so the text can exceed the limit by up to one chunk less a byte.
    if (text.size() >= kMaxDetailsBytes) break;
  }
  ::close(fd);
  // Even an empty file replaces all the values, leaving every one unset.
  provider.Set(ParseEngineDetails(text, details));
  return true;
}

}  // namespace qf::epo

using qf::epo::EngineDetailsValues;

void qf_ma_property_provider::Set(EngineDetailsValues values) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The swap leaves the provider's old set in `values`.
    std::swap(values_, values);
  }
  // `values` now holds the old set and is freed here, outside the lock.
}

std::string qf_ma_property_provider::ProductVersionText() const {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.product_version_text;
}

std::optional<std::string> qf_ma_property_provider::ProductVersionValue() const {
  std::lock_guard<std::mutex> lock(lock_);
  return values_.values[qf::epo::kProductVersion];
}

// Returns a copy, so callers work on a snapshot without holding the lock during agent calls.
EngineDetailsValues qf_ma_property_provider::Values() const {
  std::lock_guard<std::mutex> lock(lock_);
  return values_;
}

int qf_ma_property_provider::provide_properties(ma_client_t*, const char*, ma_property_bag_t* bag) {
  using namespace qf::epo;
  struct Row {
    const char* section;
    const char* name;
    int index;  // -1: the fixed language
  };
  static constexpr Row kRows[] = {
      {"General", "Language", -1},
      {"General", "ProductVersion", kProductVersion},
      {"General", "Hotfix", kHotfix},
      {"General", "EngineVer", kEngineVer},
      {"General", "DatVer", kDatVer},
      {"Details", "DAT File 1", kDatFile1},
      {"Details", "DAT File 1 Date", kDatFile1Date},
      {"Details", "DAT File 2", kDatFile2},
      {"Details", "DAT File 2 Date", kDatFile2Date},
      {"Details", "DAT File 3", kDatFile3},
      {"Details", "DAT File 3 Date", kDatFile3Date},
      {"Details", "Last update", kLastUpdate},
  };
  // Taken once, so all twelve rows come from one set even if `Set` runs during the collection.
  const EngineDetailsValues values = Values();
  try {
    for (const Row& row : kRows) {
      const std::optional<std::string> value =
          row.index < 0 ? std::optional<std::string>("0409") : values.values[static_cast<size_t>(row.index)];
      if (!value) {
        // A value the file did not hold is still added, with no value.
        Check(api_.property_bag_add_property(bag, row.section, row.name, nullptr));
        continue;
      }
      Variant variant = MakeVariant(api_, *value);
      Check(api_.property_bag_add_property(bag, row.section, row.name, variant.get()));
      // Reached only after `Check` passed; a failed add throws before this line.
      variant.Release();
    }
  } catch (const std::exception&) {
    // Rows added before the failure remain in the bag.
    return kPropertyAddFailed;
  }
  return 0;
}

void qf_ma_property_provider::Register(const char* product_id) {
  if (registered_) return;
  qf::epo::Check(api_.property_register_provider_callback(client_, product_id, &Callback, this));
  // Set only after the agent call succeeded, so a registration that raised can be tried again.
  registered_ = true;
}

ma_error_t qf_ma_property_provider::Callback(ma_client_t* client, const char* product_id, ma_property_bag_t* bag,
                                             void* user_data) {
  // `user_data` is the `this` given in `Register`, so the provider must outlive its registration.
  return static_cast<qf_ma_property_provider*>(user_data)->provide_properties(client, product_id, bag);
}
