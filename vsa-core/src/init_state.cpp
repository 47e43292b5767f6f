// Load values of the process-wide initialisation state.
#include "init_state.h"

char gComputerName[261];
int gStartupTimeout = 0;
char gConfigId[1024];
std::string gLockFilePath;
std::string gHeartbeatFilePath;
std::string gPidFilePath;
std::string gStartErrorFilePath;
std::string gJobIdFilePath;
std::string gEpoLogPath;
int64_t gConfigMtime = 0;

bool gMaster = false;
std::atomic<bool> gPatternTooOld{false};
std::atomic<bool> gEngineTooOld{false};
std::atomic<bool> gNeverFailActive{false};
// The count starts at VSA_RESTART_BUDGET, so a freshly loaded process has 3 restarts left before
// anything lowers it.
int gRestartCounter = VSA_RESTART_BUDGET;

// These four start at zero, so no age check applies until initialisation reads real limits in.
int64_t gPatternWarnLimit = 0;
int64_t gPatternBlockLimit = 0;
int64_t gEngineWarnLimit = 0;
int64_t gEngineBlockLimit = 0;

// Each handle stays nullptr until its semaphore is opened, so VsaGetNextJobId relies on
// gJobIdMutex having been set first.
QFSem gStartupMutex = nullptr;
QFSem gJobIdMutex = nullptr;
QFSem gHeartbeatMutex = nullptr;

char gDatVersion[128];
