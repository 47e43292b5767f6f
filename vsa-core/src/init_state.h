// Process-wide values that an initialisation settles and every later scan and end reads: names and
// paths of the control-service instance, the start-up time-out, the master and age flags, and the
// handles of the semaphores that do not travel in the state block.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "runtime/semaphore.h"

extern char gComputerName[261];
extern int gStartupTimeout;        // milliseconds
extern char gConfigId[1024];       // configuration hash, or "<tag>_service_<computer>"
extern std::string gLockFilePath;  // CtlLockFile
extern std::string gHeartbeatFilePath;
extern std::string gPidFilePath;
extern std::string gJobIdFilePath;
extern std::string gStartErrorFilePath;  // the service's first error line of a failed start-up
extern std::string gEpoLogPath;
extern int64_t gConfigMtime;  // modification time of <base>/qfvsa31.cfg at the last look

extern bool gMaster;
extern std::atomic<bool> gPatternTooOld;
extern std::atomic<bool> gEngineTooOld;
extern std::atomic<bool> gNeverFailActive;
extern int gRestartCounter;  // restarts left; 3 at load and whenever this process becomes master

// Age limits in seconds since 1970; 0 = no limit.
extern int64_t gPatternWarnLimit;
extern int64_t gPatternBlockLimit;
extern int64_t gEngineWarnLimit;
extern int64_t gEngineBlockLimit;

extern QFSem gStartupMutex;    // "qf_StartupMutex_<SID>"
extern QFSem gJobIdMutex;      // "qf_jobid_<id>"
extern QFSem gHeartbeatMutex;  // "qf_heartbeat_<id>"

// Virus-data version the engine reported at initialisation (for the start record of the ePO log).
extern char gDatVersion[128];

// Restart budget of the control service at load and for every new master.
inline constexpr int VSA_RESTART_BUDGET = 3;
