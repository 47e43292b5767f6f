// Product properties: what mcafee-worker reports about itself, its engine and its virus data (the
// engine details file, <basedir>/mcafee/EngineDetails) published to ePO through the agent, which
// asks the provider for them from a thread of its own whenever it collects properties. The same
// provider gives every event bag its product version.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent.h"

namespace qf::epo {

// The eleven values, in the order of the property table.
enum PropertyIndex {
  kProductVersion,
  kHotfix,
  kEngineVer,
  kDatVer,
  kDatFile1,
  kDatFile1Date,
  kDatFile2,
  kDatFile2Date,
  kDatFile3,
  kDatFile3Date,
  kLastUpdate,
  kPropertyCount
};

struct EngineDetailsValues {
  std::string product_version_text;  // "" when the file names none
  std::array<std::optional<std::string>, kPropertyCount> values;  // nullopt: never read
};

// Reads the values by their labels: "Product Version: " and the "Build: " line after it, the
// "Version: " line after "Engine Details:", the "Version: " line after "Virus Definitions
// Details:" and the first three "File: " lines of that block, each with the "Date: " line after
// it (lines "Extra.dat file loaded!" and repeated "Version: " lines of further virus-data sets
// are passed over), and the rest of the line "Last successful update installed on:". Values lose
// the carriage returns and blanks at their end (the worker writes CR CR LF). A value the file
// does not hold stays unset; nothing is cut at a fixed position, so a file with fewer DAT files or
// another layout gives fewer values, never an error. `details` off skips the DAT files.
EngineDetailsValues ParseEngineDetails(std::string_view text, bool details);

}  // namespace qf::epo

namespace mcafee::ma {

// What the agent calls when it collects the properties of a product.
class property_provider {
 public:
  virtual ~property_provider() = default;
  virtual int provide_properties(ma_client_t* client, const char* product_id, ma_property_bag_t* bag) = 0;
};

}  // namespace mcafee::ma

// The product's provider. The values are replaced as a whole under a lock that the agent's
// thread takes too, so a collection sees one file's values, never a mix, and the old ones are
// freed at once.
class qf_ma_property_provider : public mcafee::ma::property_provider {
 public:
  qf_ma_property_provider(const qf::epo::AgentApi& api, ma_client_t* client) : api_(api), client_(client) {}

  // Adds the twelve properties to the bag; 0, or 3 when an agent call failed.
  int provide_properties(ma_client_t* client, const char* product_id, ma_property_bag_t* bag) override;

  // Registers the provider with the agent once; later calls do nothing. Raises agent errors.
  void Register(const char* product_id);

  void Set(qf::epo::EngineDetailsValues values);
  std::string ProductVersionText() const;
  std::optional<std::string> ProductVersionValue() const;
  qf::epo::EngineDetailsValues Values() const;

 private:
  static ma_error_t Callback(ma_client_t* client, const char* product_id, ma_property_bag_t* bag, void* user_data);

  const qf::epo::AgentApi& api_;
  ma_client_t* client_;
  bool registered_ = false;
  mutable std::mutex lock_;
  qf::epo::EngineDetailsValues values_;
};

namespace qf::epo {

// The result the provider gives the agent when adding a property failed.
inline constexpr int kPropertyAddFailed = 3;

// Reads the engine details file into the provider. False when it cannot be opened for reading
// (the provider keeps its values); true after reading it.
bool ReadEngineDetails(qf_ma_property_provider& provider, const std::string& path, bool details);

}  // namespace qf::epo
