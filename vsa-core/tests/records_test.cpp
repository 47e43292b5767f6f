// The record builders and free functions: entries grow without disturbing earlier ones, texts are
// copies, the callback rules, and every allocation failure leaves a record that its free function
// releases completely (LSan reports anything left behind).
#include "records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "alloc.h"

namespace {

// A zeroed record with only its size and caller tag set, so entry arrays and counters start empty;
// each test releases it with VsaFreeScanInfo.
VSA_SCANINFO* new_scan_info(uint32_t tag = 5) {
  auto* info = static_cast<VSA_SCANINFO*>(calloc(1, sizeof(VSA_SCANINFO)));
  info->StructSize = VSA_SCANINFO_SIZE;
  info->uiCallerTag = tag;
  return info;
}

class Records : public ::testing::Test {
 protected:
  // -1 switches the allocation-failure injection off, as the failure loop also does, so a test
  // that stops midway cannot leave later tests failing allocations.
  void TearDown() override { VsaFailAllocationAfter(-1); }
};

TEST_F(Records, ContentEntriesGrowAndKeepTheEarlierOnes) {
  VSA_SCANINFO* info = new_scan_info();
  // The last argument is the index of the new entry; the caller raises uiScanned itself after each
  // success, so the count matches the entries in the array.
  ASSERT_EQ(addContentInfo(9, "a.pdf", 12, 3, ".pdf", "application/pdf", "binary", 0, &info->p_contentinfo), 0);
  info->uiScanned = 1;
  // A copy by value of the first entry, kept to compare its name pointer after the array grows.
  VSA_CONTENTINFO first = info->p_contentinfo[0];
  ASSERT_EQ(addContentInfo(9, "inner", 4, 0, nullptr, nullptr, nullptr, 1, &info->p_contentinfo), 0);
  info->uiScanned = 2;
  const VSA_CONTENTINFO& a = info->p_contentinfo[0];
  EXPECT_EQ(a.StructSize, VSA_CONTENTINFO_SIZE);
  EXPECT_STREQ(a.pszObjectName, "a.pdf");
  EXPECT_STREQ(a.pszExtension, ".pdf");
  EXPECT_STREQ(a.pszMimeType, "application/pdf");
  EXPECT_STREQ(a.pszEncoding, "binary");
  EXPECT_EQ(a.iContentCode, 3);
  EXPECT_EQ(a.ObjectSize, 12u);
  EXPECT_EQ(a.pszObjectName, first.pszObjectName);  // moved with the array, not copied again
  const VSA_CONTENTINFO& b = info->p_contentinfo[1];
  // Null extension, MIME type and encoding become ".*", "unknown/unknown" and an empty string.
  EXPECT_STREQ(b.pszExtension, ".*");
  EXPECT_STREQ(b.pszMimeType, "unknown/unknown");
  EXPECT_STREQ(b.pszEncoding, "");
  EXPECT_EQ(b.uiCallerTag, 9u);
  EXPECT_EQ(b.uiReserved[0] | b.uiReserved[1], 0u);
  // A null destination returns 2.
  EXPECT_EQ(addContentInfo(9, "x", 1, 0, nullptr, nullptr, nullptr, 0, nullptr), 2);
  VsaFreeScanInfo(&info);
  // The free function also sets the caller's pointer to null.
  EXPECT_EQ(info, nullptr);
}

TEST_F(Records, VirusEntriesAreCopiesCountedInTheScanInformation) {
  VSA_SCANINFO* info = new_scan_info(44);
  std::string name = "Eicar-Test";
  // The caller tag 44 is taken from the scan information, not from these arguments; the last four
  // arguments land in iAction, iDetection, iContentCode and iCategory.
  ASSERT_EQ(SetVirusInfo(info, "obj", 68, name.c_str(), 7, name.c_str(), 6, 1, 2, 3), 0);
  ASSERT_EQ(SetVirusInfo(info, "obj", 68, "Second", 0, nullptr, 2, 0, 0, 10), 0);
  name[0] = 'X';  // the entry holds its own copy
  // Each successful call adds one to uiInfections.
  ASSERT_EQ(info->uiInfections, 2u);
  const VSA_VIRUSINFO& v = info->p_virusinfo[0];
  EXPECT_EQ(v.StructSize, VSA_VIRUSINFO_SIZE);
  EXPECT_STREQ(v.pszVirusName, "Eicar-Test");
  EXPECT_STREQ(v.pszFreeTextInfo, "Eicar-Test");
  EXPECT_EQ(v.iReserved, 0);
  EXPECT_EQ(v.iAction, 6);
  EXPECT_EQ(v.iDetection, 1);
  EXPECT_EQ(v.iContentCode, 2);
  EXPECT_EQ(v.iCategory, 3);
  EXPECT_EQ(v.uiCallerTag, 44u);
  EXPECT_EQ(info->p_virusinfo[1].pszFreeTextInfo, nullptr);
  EXPECT_EQ(info->p_virusinfo[1].iCategory, 10);
  // A null scan information returns 2, like the null destination of addContentInfo.
  EXPECT_EQ(SetVirusInfo(nullptr, "obj", 1, "v", 0, "t", 6, 0, 0, 0), 2);
  VsaFreeScanInfo(&info);
}

TEST_F(Records, CallbackRegistration) {
  auto fn = +[] {};
  struct Case {
    const char* what;
    bool present;
    uint64_t size;
    bool function;
    uint32_t mask;
    int rc;
    bool stored;       // function recorded in the options
    bool clearedHost;  // host's record cleared
  };
  // StructSize must be exactly 56: 55 or 57 gives 3. A mask of some bits gives 10. All bits with a
  // function stores the function and user data. Mask 0, or a mask without a function, returns 0,
  // stores nothing and clears the host's function and mask.
  const Case cases[] = {
      {"no callback", false, 0, false, 0, 0, false, false},
      {"record one byte short", true, 55, true, 0xFFFFFFFFu, 3, false, false},
      {"record one byte long", true, 57, true, 0xFFFFFFFFu, 3, false, false},
      {"partial mask", true, 56, true, 0x1, 10, false, false},
      {"every message", true, 56, true, 0xFFFFFFFFu, 0, true, false},
      {"mask 0", true, 56, true, 0, 0, false, true},
      {"mask without a function", true, 56, false, 0xFFFFFFFFu, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VSA_CALLBACK cb{};
    cb.StructSize = c.size;
    cb.p_function = c.function ? fn : nullptr;
    cb.uiMessageMask = c.mask;
    cb.p_userdata = &cb;
    VsaScanOptions options;
    // Only the owned pointers are reset; the fill pattern stays in every other field, so any field
    // the call does not clear shows up as non-null or nonzero.
    std::memset(&options, 0x5A, sizeof options);  // cleared first, whatever it held
    options.ownedMimeAllow = options.ownedMimeBlock = options.ownedExtAllow = options.ownedExtBlock =
        options.ownedScanLogPath = nullptr;
    EXPECT_EQ(VsaRegisterCallback(c.present ? &cb : nullptr, &options), c.rc);
    EXPECT_EQ(options.bestEffort, 0);
    EXPECT_EQ(options.callback != nullptr, c.stored);
    EXPECT_EQ(options.callbackUserData != nullptr, c.stored);
    if (c.clearedHost) {
      EXPECT_EQ(cb.p_function, nullptr);
      EXPECT_EQ(cb.uiMessageMask, 0u);
    }
  }
}

TEST_F(Records, InitRecordsAreFilledFromTheTemplatesWithTheirOwnTexts) {
  // The shared templates are reset before and after the test, so texts set elsewhere do not reach
  // this one.
  VsaClearInitTemplates();
  VSA_INIT* t = VsaInitTemplate();
  VSA_DRIVERINFO* d = VsaDriverTemplate();
  t->StructSize = VSA_INIT_SIZE;
  t->usDriverCount = 1;
  t->uiMarker = VSA_INIT_MARKER;
  t->pszEngineName = strdup("engine");
  t->pszErrorText = strdup("");
  d->StructSize = VSA_DRIVERINFO_SIZE;
  d->pszDriverText = strdup("driver");
  auto* init = static_cast<VSA_INIT*>(calloc(1, sizeof(VSA_INIT)));
  auto* driver = static_cast<VSA_DRIVERINFO*>(calloc(1, sizeof(VSA_DRIVERINFO)));
  // Slot 4 and the driver array are stored as given, while the texts are duplicated, so init owns
  // its own copies.
  ASSERT_EQ(VsaCopyInit(init, 4, driver), 0);
  EXPECT_EQ(init->EngineSlot, 4u);
  EXPECT_EQ(init->p_driverinfo, driver);
  EXPECT_STREQ(init->pszEngineName, "engine");
  EXPECT_NE(init->pszEngineName, t->pszEngineName);
  EXPECT_STREQ(driver->pszDriverText, "driver");
  EXPECT_NE(driver->pszDriverText, d->pszDriverText);
  VsaFreeVSA_INIT(&init);
  EXPECT_EQ(init, nullptr);
  // Freeing an already null record and passing a null pointer are both expected to do nothing.
  VsaFreeVSA_INIT(&init);
  VsaFreeVSA_INIT(nullptr);
  VsaClearInitTemplates();
}

// Fails the n-th allocation of a builder for n = 0, 1, ... until it succeeds; after each failure
// the record must still be released in full by its free function.
TEST_F(Records, EveryAllocationFailureLeavesAFreeableRecord) {
  // n is the number of allocations allowed before one fails. Each round starts a new record with
  // one entry made before the failure is armed, then runs the three builders in order.
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    VSA_SCANINFO* info = new_scan_info();
    ASSERT_EQ(addContentInfo(1, "first", 1, 0, ".a", "t/a", "e", 0, &info->p_contentinfo), 0);
    info->uiScanned = 1;
    VsaFailAllocationAfter(n);
    const int content = addContentInfo(1, "second", 2, 0, ".b", "t/b", "e", 1, &info->p_contentinfo);
    // uiScanned rises only when the entry was added, so the free function sees a count that
    // matches the array.
    if (content == 0) ++info->uiScanned;
    const int virus = SetVirusInfo(info, "second", 2, "virus", 0, "text", 6, 0, 0, 0);
    VSA_SCANERROR* error = nullptr;
    const int err = VsaSetScanError(1, "second", nullptr, 13, "failed", &error);
    VsaFailAllocationAfter(-1);
    EXPECT_STREQ(info->p_contentinfo[0].pszObjectName, "first");  // never disturbed
    // A failed SetVirusInfo returns 1 and leaves uiInfections at 0.
    if (virus != 0) {
      EXPECT_EQ(virus, 1);
      EXPECT_EQ(info->uiInfections, 0u);
    }
    if (err != 0) {
      EXPECT_EQ(err, 1);
    }
    // Both frees run whatever the outcome, so LSan reports anything a failed builder left
    // unreleased.
    VsaFreeScanError(&error);
    VsaFreeScanInfo(&info);
    if (content == 0 && virus == 0 && err == 0) {
      EXPECT_GT(n, 8);  // every allocation of the three builders had its turn to fail
      break;
    }
  }
}

}  // namespace
