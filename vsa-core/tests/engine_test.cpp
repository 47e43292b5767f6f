// Engine selection from the host's parameter and from the configuration file, and the
// configuration hash that names one control-service instance.
#include <gtest/gtest.h>

#include <string>

#include "core_state.h"
#include "engine_select.h"
#include "settings.h"
#include "vsa/confighash.h"
#include "vsa/engine_table.h"

namespace {

// The host's text picks the engine case-insensitively and an optional count after ";" sets the
// workers. A count above 25 is cut to 25, and zero, a negative count or an overflowing one gives
// 1. In these cases the "_MULTI" and "_SHARED" forms clear gSharedControl.
TEST(EngineSelection, HostParameter) {
  struct Case {
    const char* text;
    int rc, engine, workers, shared;
  };
  const Case cases[] = {
      {"MCAFEE;4", 0, 4, 4, 1},
      {"McAfee_MULTI;30", 0, 4, 25, 0},
      {"test", 0, 1, 1, 1},
      {"test;2", -1, 0, 1, 1},  // TEST must be the whole text
      {"dummy;2", 0, 1, 2, 1},
      {"ICAP;0", 0, 2, 1, 1},
      {"icap;-7", 0, 2, 1, 1},
      {"SOPHOS", 0, 3, 1, 1},
      {"SOPHOS_SHARED;2", 0, 3, 2, 0},
      {"clamav", 0, 5, 1, 1},
      {"SAVI", -1, 0, 1, 1},
      {"MCAFEE;99999999999999", 0, 4, 25, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case starts from engine 3, one worker and shared control, so a text that is refused
    // shows what it overwrote. A failure sets the engine to 0 and leaves workers and shared at 1.
    gEngine = 3;
    gEngineInstances = 1;
    gSharedControl = 1;
    EXPECT_EQ(VsaExtractEngine(c.text), c.rc);
    EXPECT_EQ(gEngine, c.engine);
    EXPECT_EQ(gEngineInstances, c.workers);
    EXPECT_EQ(gSharedControl, c.shared);
  }
}

// Unlike the host's text, "Dummies" and "TESTING" select engine 1 here. An empty text is refused
// like any unknown name.
TEST(EngineSelection, ConfigurationFile) {
  struct Case {
    const char* text;
    int rc, engine, workers;
  };
  const Case cases[] = {
      {"Dummies", 0, 1, 1},    {"TESTING", 0, 1, 1}, {"SAVI", -1, 0, 1},  {"Sophos;3", 0, 3, 3},
      {"mcafee;40", 0, 4, 25}, {"ICAP;0", 0, 2, 1},  {"CLAMAV", 0, 5, 1}, {"", -1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gEngine = 3;
    gEngineInstances = 1;
    std::string error;
    EXPECT_EQ(VsaReadEngineFromConfig(c.text, &error), c.rc);
    EXPECT_EQ(gEngine, c.engine);
    EXPECT_EQ(gEngineInstances, c.workers);
    // The error text is the fixed message only when the call fails, and stays empty on success.
    EXPECT_EQ(error, c.rc ? "Unknown Engine in config file" : "");
  }
}

// Programs and tags come from one table keyed by engine id. The tag need not match the name used
// for selection: Sophos carries "SAVI".
TEST(EngineTable, ProgramsAndTags) {
  EXPECT_STREQ(VsaEngineById(VSA_ENGINE_MCAFEE).service, "mcafee-service");
  EXPECT_STREQ(VsaEngineById(VSA_ENGINE_SOPHOS).updater, "sophos-updater");
  EXPECT_STREQ(VsaEngineById(VSA_ENGINE_ICAP).worker, "icap-worker");
  EXPECT_STREQ(VsaEngineById(VSA_ENGINE_SOPHOS).tag, "SAVI");
  // An id outside the table yields an entry of empty strings, not a null pointer, so callers can
  // read its fields without a check.
  EXPECT_STREQ(VsaEngineById(99).tag, "");
  EXPECT_STREQ(VsaEngineById(-1).service, "");
  ASSERT_NE(VsaEngineByTag("MCAF"), nullptr);
  EXPECT_EQ(VsaEngineByTag("MCAF")->id, VSA_ENGINE_MCAFEE);
  // A lookup by tag is case-sensitive and returns null when nothing matches.
  EXPECT_EQ(VsaEngineByTag("mcaf"), nullptr);
}

std::string hash(const std::string& base, const std::string& temp, const std::string& servers, int engine, int workers,
                 int timeout) {
  char out[33];
  // The buffer is filled with non-zero bytes, so the returned string ends only where VsaConfigHash
  // wrote its own terminator. That is after 30 hex digits: 15 digest bytes, two digits each.
  std::memset(out, 'x', sizeof out);
  VsaConfigHash(out, base.c_str(), temp.c_str(), servers.c_str(), engine, workers, timeout);
  return out;
}

TEST(ConfigHash, KnownValuesOfTheDigestTail) {
  // Independently computed: MD5 over the 2580-byte record, hexadecimal digits of bytes 2 to 16.
  EXPECT_EQ(hash("/opt/Quillfern3x", "/var/tmp", "", 4, 2, 190000), "89f05744b3762a22d563c6d10e7571");
  EXPECT_EQ(hash("/opt/Quillfern3x", "/var/tmp", "icap://10.0.0.1:1344/avscan 5000 25000", 2, 3, 93000),
            "8a13c490e395aaae126aa5e0b8d0f4");
  // 2047 characters fill the server field up to its last byte, which stays 0; more are cut.
  EXPECT_EQ(hash("/b", "/t", std::string(2047, 's'), 1, 1, 93000), "762dca83810bdd9ccf2ca6a77ab6d5");
  // Input longer than the field is cut to 2047 characters, so 3000 characters give the same
  // identifier as 2047.
  EXPECT_EQ(hash("/b", "/t", std::string(3000, 's'), 1, 1, 93000), "762dca83810bdd9ccf2ca6a77ab6d5");
}

TEST(ConfigHash, EveryInputChangesTheIdentifier) {
  const std::string reference = hash("/base", "/tmp", "srv", 4, 2, 190000);
  // The same inputs must always name the same instance.
  EXPECT_EQ(hash("/base", "/tmp", "srv", 4, 2, 190000), reference);
  EXPECT_EQ(reference.size(), 30u);
  const std::string variants[] = {
      hash("/base2", "/tmp", "srv", 4, 2, 190000), hash("/base", "/tmp2", "srv", 4, 2, 190000),
      hash("/base", "/tmp", "srv2", 4, 2, 190000), hash("/base", "/tmp", "srv", 3, 2, 190000),
      hash("/base", "/tmp", "srv", 4, 3, 190000),  hash("/base", "/tmp", "srv", 4, 2, 120000),
  };
  for (const std::string& v : variants) EXPECT_NE(v, reference);
}

// The optional queue endpoint adds its address and ports to the digest, except for the default
// endpoint.
TEST(ConfigHash, AQueueEndpointOtherThanTheDefaultNamesAnInstanceOfItsOwn) {
  auto with_queue = [](const char* address, int scan, int control) {
    const VsaQueueEndpoint queue{address, scan, control};
    char out[33];
    VsaConfigHash(out, "/opt/Quillfern3x", "/var/tmp", "", 4, 2, 190000, &queue);
    return std::string(out);
  };
  // The default endpoint keeps the identifier the record alone gives.
  const std::string plain = hash("/opt/Quillfern3x", "/var/tmp", "", 4, 2, 190000);
  EXPECT_EQ(with_queue("127.0.0.1", 10302, 10304), plain);
  // Independently computed: MD5 over the record followed by "127.0.0.1:20302:20304".
  EXPECT_EQ(with_queue("127.0.0.1", 20302, 20304), "1c0274d81824d02626ab66d3509ec8");
  const std::string others[] = {with_queue("127.0.0.2", 10302, 10304), with_queue("127.0.0.1", 10402, 10304),
                                with_queue("127.0.0.1", 10302, 10404), with_queue("127.0.0.1", 20302, 20304)};
  for (const std::string& other : others) EXPECT_NE(other, plain);
  // Moving the scan port and moving the control port must give different identifiers, so each port
  // enters the digest in its own place.
  EXPECT_NE(others[1], others[2]);
}

}  // namespace
