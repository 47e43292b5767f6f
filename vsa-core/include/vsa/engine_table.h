// The engine table: for each engine number (VsaEngineId, 0 = none) its tag and the programs that
// serve it, as file names relative to the base directory. vsa-core, the control services and the
// updaters all read this one table, so a program name can never differ between the side that
// starts a program and the side that is started.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/names.h"
#include "vsa/globals.h"  // VsaEngineId

struct VsaEngineEntry {
  int32_t id;           // VsaEngineId
  const char* tag;      // "MCAF"; names the service id "<tag>_service_<computer name>"
  const char* service;  // control-service program; "" for none
  const char* worker;   // worker program; "" for none
  const char* updater;  // updater program; "" for none
};

// DUMMY runs without any program, and no CLAM programs are delivered: choosing that engine makes
// the control-service start fail because its program is missing.
inline constexpr VsaEngineEntry VsaEngineTable[] = {
    {VSA_ENGINE_NONE, "", "", "", ""},
    {VSA_ENGINE_DUMMY, "DUMMY", "dummy-service", "dummy-worker", ""},
    {VSA_ENGINE_ICAP, "ICAP", qf::names::kIcapService, qf::names::kIcapWorker, ""},
    {VSA_ENGINE_SOPHOS, "SAVI", qf::names::kSophosService, qf::names::kSophosWorker, qf::names::kSophosUpdater},
    {VSA_ENGINE_MCAFEE, "MCAF", qf::names::kMcAfeeService, qf::names::kMcAfeeWorker, qf::names::kMcAfeeUpdater},
    {VSA_ENGINE_CLAMAV, "CLAM", "clamav-service", "clamav-worker", ""},
};
inline constexpr int32_t VSA_ENGINE_COUNT = static_cast<int32_t>(sizeof VsaEngineTable / sizeof VsaEngineTable[0]);

static_assert(VSA_ENGINE_COUNT == 6);
static_assert(VsaEngineTable[VSA_ENGINE_MCAFEE].id == VSA_ENGINE_MCAFEE);
static_assert(VsaEngineTable[VSA_ENGINE_CLAMAV].id == VSA_ENGINE_CLAMAV);

// The entry of an engine number; the "none" entry for a number outside the table.
inline const VsaEngineEntry& VsaEngineById(int32_t id) {
  return (id > 0 && id < VSA_ENGINE_COUNT) ? VsaEngineTable[id] : VsaEngineTable[0];
}

// The entry whose tag equals `tag` (case-sensitive, as the tags appear in service ids); nullptr
// when none does.
inline const VsaEngineEntry* VsaEngineByTag(const char* tag) {
  if (!tag || !*tag) return nullptr;
  for (const VsaEngineEntry& e : VsaEngineTable) {
    if (std::strcmp(e.tag, tag) == 0) return &e;
  }
  return nullptr;
}
