// The copy rule between the adapter's fields and the state block, as a table: numbers and handles
// always travel, a string only when the source's is non-empty, and a source string without its
// NUL is read within its field only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

#include "adapter_state.h"

namespace qf::adapter {
namespace {

void Set(char* field, size_t size, const std::string& text) {
  memset(field, 0, size);
  memcpy(field, text.data(), std::min(text.size(), size - 1));
}

struct StringCase {
  const char* name;
  std::string from;
  std::string to;
  std::string expected;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const StringCase& c, std::ostream* out) { *out << c.name; }

class AdapterCopyRuleStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(AdapterCopyRuleStrings, NonEmptySourceReplacesEmptyNeverErases) {
  const StringCase& c = GetParam();
  VsaGlobals from{}, to{};
  Set(from.gBaseDir, sizeof(from.gBaseDir), c.from);
  Set(from.gStartupMutexName, sizeof(from.gStartupMutexName), c.from);
  Set(from.gSID, sizeof(from.gSID), c.from);
  Set(to.gBaseDir, sizeof(to.gBaseDir), c.to);
  Set(to.gStartupMutexName, sizeof(to.gStartupMutexName), c.to);
  Set(to.gSID, sizeof(to.gSID), c.to);
  CopyGlobals(from, to);
  EXPECT_EQ(std::string(to.gBaseDir), c.expected);
  EXPECT_EQ(std::string(to.gStartupMutexName), c.expected);
  EXPECT_EQ(std::string(to.gSID), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdapterCopyRuleStrings,
                         ::testing::Values(StringCase{"EmptySourceKeeps", "", "/opt/base", "/opt/base"},
                                           StringCase{"SourceReplaces", "/new", "/a/much/longer/old", "/new"},
                                           StringCase{"SourceFillsEmpty", "/new", "", "/new"},
                                           StringCase{"BothEmpty", "", "", ""}),
                         [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST(AdapterCopyRule, NumbersAndHandlesAlwaysTravelEvenWhenZero) {
  VsaGlobals from{}, to{};
  to.gbInit = 1;
  to.gbStarted = 1;
  to.gRefCounter = 5;
  to.gEngine = 4;
  to.gLegacyMode = 1;
  to.gSEAmutex = reinterpret_cast<QFSem>(0x10);
  to.gScanLogMutex = reinterpret_cast<QFSem>(0x20);
  to.gEPOmutex = reinterpret_cast<QFSem>(0x30);
  CopyGlobals(from, to);
  EXPECT_EQ(to.gbInit, 0);
  EXPECT_EQ(to.gbStarted, 0);
  EXPECT_EQ(to.gRefCounter, 0);
  EXPECT_EQ(to.gEngine, 0);
  EXPECT_EQ(to.gLegacyMode, 0);
  EXPECT_EQ(to.gSEAmutex, nullptr);
  EXPECT_EQ(to.gScanLogMutex, nullptr);
  EXPECT_EQ(to.gEPOmutex, nullptr);

  from.gbInit = 7;  // flags are 0 or 1 on the other side
  from.gRefCounter = 1LL << 40;
  CopyGlobals(from, to);
  EXPECT_EQ(to.gbInit, 1);
  EXPECT_EQ(to.gRefCounter, 1LL << 40);
}

TEST(AdapterCopyRule, UnterminatedSourceIsCutToTheField) {
  VsaGlobals from{}, to{};
  memset(from.gBaseDir, 'b', sizeof(from.gBaseDir));  // no NUL anywhere in the field
  memset(from.gSID, 's', sizeof(from.gSID));
  CopyGlobals(from, to);
  EXPECT_EQ(strnlen(to.gBaseDir, sizeof(to.gBaseDir)), sizeof(to.gBaseDir) - 1);
  EXPECT_EQ(strnlen(to.gSID, sizeof(to.gSID)), sizeof(to.gSID) - 1);
}

}  // namespace
}  // namespace qf::adapter
