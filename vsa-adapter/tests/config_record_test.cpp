// The VSA_CONFIG builder under allocation failure: whichever allocation fails, the result is 1,
// the pointer reads null and nothing built before the failure is left behind (the sanitizer
// build reports any leak).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "config_record.h"

namespace qf::adapter {
namespace {

// Fails the allocation numbered `failAt` (1-based); counts every call.
int gCalls = 0;
int gFailAt = 0;

void* CountingCalloc(size_t count, size_t size) {
  ++gCalls;
  return gCalls == gFailAt ? nullptr : calloc(count, size);
}

int AllocationsOfOneBuild(const ConfigRecordSource& source) {
  gCalls = 0;
  gFailAt = 0;
  VSA_CONFIG* config = nullptr;
  EXPECT_EQ(BuildConfigRecord(&config, source, CountingCalloc), VSA_OK);
  FreeConfigRecord(&config);
  return gCalls;
}

struct SourceCase {
  const char* name;
  ConfigRecordSource source;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class AdapterConfigRecordAllocation : public ::testing::TestWithParam<SourceCase> {};

TEST_P(AdapterConfigRecordAllocation, EveryFailureFreesWhatWasBuilt) {
  const ConfigRecordSource& source = GetParam().source;
  const int total = AllocationsOfOneBuild(source);
  ASSERT_GT(total, 5) << "record, adapter information, texts and two lists at least";
  for (int failAt = 1; failAt <= total; ++failAt) {
    SCOPED_TRACE("failing allocation " + std::to_string(failAt) + " of " + std::to_string(total));
    gCalls = 0;
    gFailAt = failAt;
    auto* config = reinterpret_cast<VSA_CONFIG*>(0x1);
    EXPECT_EQ(BuildConfigRecord(&config, source, CountingCalloc), VSA_E_NO_MEMORY);
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(gCalls, failAt) << "the build stops at the first failure";
  }
  gFailAt = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, AdapterConfigRecordAllocation,
    ::testing::Values(SourceCase{"NoStrings", {}},
                      SourceCase{"AllStrings", {"icap://a:1344", "/opt/Quillfern3x", "/var/tmp", 300, false}},
                      SourceCase{"Legacy", {"icap://a:1344", nullptr, nullptr, 150, true}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(AdapterConfigRecord, NullAddressAndNullRecord) {
  EXPECT_EQ(BuildConfigRecord(nullptr, {}, calloc), VSA_E_NULL_PARAM);
  FreeConfigRecord(nullptr);
  VSA_CONFIG* none = nullptr;
  FreeConfigRecord(&none);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace qf::adapter
