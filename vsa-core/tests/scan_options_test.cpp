// The per-scan option record: configuration first, the host's option parameters over it, the first
// unknown code ending the list with the earlier ones applied, short list texts ignored, and host
// texts copied no further than they really reach.
#include "scan_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "records.h"
#include "settings.h"

namespace {

// Takes the length field apart from the text, so that a case can give a field shorter or longer
// than the string it points at.
VSA_PARAM text_param(int32_t code, const char* text, uint64_t length) {
  VSA_PARAM p{};
  p.StructSize = VSA_PARAM_SIZE;
  p.iParamCode = code;
  p.iValueType = VSA_TYPE_STRING;
  p.uiLength = length;
  p.pszValue = const_cast<char*>(text);
  return p;
}

// The length field is always 4, whatever the value, so a test can pass a value wider than four
// bytes, such as 0x100.
VSA_PARAM number_param(int32_t code, uint64_t value) {
  VSA_PARAM p{};
  p.StructSize = VSA_PARAM_SIZE;
  p.iParamCode = code;
  p.iValueType = VSA_TYPE_INT;
  p.uiLength = 4;
  p.uiValue = value;
  return p;
}

class ScanOptions : public ::testing::Test {
 protected:
  // gSettings is global, so each test starts from the defaults. Passing a null first argument to
  // the register call readies options_ for VsaFillScanOptions and VsaSetScanConfig.
  void SetUp() override {
    gSettings = VsaSettings{};
    VsaRegisterCallback(nullptr, &options_);
    sp_.StructSize = VSA_SCANPARAM_SIZE;
    // apply copies these flags into the record unchanged, as the actionFlags check in the first
    // test shows.
    sp_.uiActionFlags = VSA_ACTION_SCAN | VSA_ACTION_CLEAN;
  }
  // Frees the copies the record owns, such as extBlock.
  void TearDown() override { VsaFreeScanOptions(&options_); }
  // The vector lives until VsaSetScanConfig returns, and the list's count is cut to 16 bits. The
  // call returns 0 when every code is known, and 10 when an unknown code ends the list.
  int apply(std::vector<VSA_PARAM> params) {
    VSA_OPTPARAMS list{static_cast<uint16_t>(params.size()), params.data()};
    return VsaSetScanConfig(&sp_, &list, &options_);
  }
  VsaScanOptions options_;
  VSA_SCANPARAM sp_{};
};

TEST_F(ScanOptions, ConfigurationFirstThenTheHostsOptions) {
  gSettings.blockExtensions = std::string(".exe .com");
  // A setting of -1 comes out in the record as extract 1.
  gSettings.scanExtract = -1;
  gSettings.maxSizeKb = 500;
  gSettings.scanExtractDepth = 20;
  VsaFillScanOptions(&options_);
  EXPECT_EQ(options_.extBlockList, 1);
  EXPECT_STREQ(options_.extBlock, ".exe .com");
  EXPECT_EQ(options_.extract, 1);
  EXPECT_EQ(options_.maxSizeKb, 500);
  EXPECT_EQ(options_.mimeAllowList, 0);

  const char* list = ".bat .cmd";
  ASSERT_EQ(apply({text_param(VS_OP_BLOCKEXTENSIONS, list, 9), number_param(VS_OP_SCANEXTRACT, 0x100),
                   number_param(VS_OP_SCANEXTRACT_DEPTH, 5), text_param(VS_OP_SCANLOGPATH, "/var/log/scan", 13)}),
            0);
  EXPECT_STREQ(options_.extBlock, ".bat .cmd");
  EXPECT_NE(options_.extBlock, list);  // a copy the record owns
  // 0x100 is nonzero as a whole, but the byte that is read is 0, so the record ends up with 0.
  EXPECT_EQ(options_.extract, 0);      // the first byte of the value
  EXPECT_EQ(options_.extractDepth, 5);
  EXPECT_STREQ(options_.scanLogPath, "/var/log/scan");
  EXPECT_EQ(options_.actionFlags, VSA_ACTION_SCAN | VSA_ACTION_CLEAN);
}

TEST_F(ScanOptions, AnUnknownCodeEndsTheListWithTheEarlierOnesApplied) {
  // Code 999 is unknown, so VS_OP_SCANBESTEFFORT before it is applied and VS_OP_SCANALLFILES after
  // it never is.
  EXPECT_EQ(apply({number_param(VS_OP_SCANBESTEFFORT, 1), number_param(999, 1), number_param(VS_OP_SCANALLFILES, 1)}),
            10);
  EXPECT_EQ(options_.bestEffort, 1);
  EXPECT_EQ(options_.scanAllFiles, 0);
}

TEST_F(ScanOptions, ListTextsNeedFourCharacters) {
  struct Case {
    const char* text;
    uint64_t length;
    bool taken;
    const char* stored;
  };
  // ".ex" with length 3 or 40 is still three characters, too short. ".exe" with length 0 copies
  // nothing. ".exe .dll" with length 4 stores only ".exe".
  const Case cases[] = {
      {".exe", 4, true, ".exe"},      {".ex", 3, false, nullptr}, {".exe", 0, false, nullptr},
      {".ex", 40, false, nullptr},     // a length field beyond the text does not make it longer
      {".exe .dll", 4, true, ".exe"},  // the copy takes the length field's bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Free and register again, so that no earlier case's extAllow is still in the record.
    VsaFreeScanOptions(&options_);
    VsaRegisterCallback(nullptr, &options_);
    EXPECT_EQ(apply({text_param(VS_OP_SCANEXTENSIONS, c.text, c.length)}), 0);
    EXPECT_EQ(options_.extAllowList, c.taken ? 1 : 0);
    if (c.stored) {
      EXPECT_STREQ(options_.extAllow, c.stored);
    } else {
      EXPECT_EQ(options_.extAllow, nullptr);
    }
  }
}

TEST_F(ScanOptions, RepeatedOptionsReplaceTheirCopies) {
  // Of the two VS_OP_SCANMIMETYPES entries, only the later value remains.
  ASSERT_EQ(apply({text_param(VS_OP_SCANMIMETYPES, "text/plain", 10), text_param(VS_OP_SCANMIMETYPES, "image/*", 7),
                   text_param(VS_OP_BLOCKMIMETYPES, "application/x-dosexec", 21)}),
            0);
  EXPECT_STREQ(options_.mimeAllow, "image/*");
  EXPECT_EQ(options_.mimeBlockList, 1);
  EXPECT_STREQ(options_.mimeBlock, "application/x-dosexec");
}

}  // namespace
