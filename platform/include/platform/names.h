// Every name the system puts on disk or on the wire, the default directories and the ports:
// one place, so that a program and its peers can never disagree about where to look.
#pragma once

namespace qf::names {

// Shared libraries. The adapter's file name must begin with "vsa-adapter": the base directory is
// derived from it in DOV_UVE, so it carries no "lib" prefix.
inline constexpr char kAdapterLib[] = "vsa-adapter.so";
inline constexpr char kAdapterPrefix[] = "vsa-adapter";
inline constexpr char kCoreLib[] = "vsa-core.so";
inline constexpr char kParserLib[] = "libqfparser.so";
inline constexpr char kIcapClientLib[] = "libcheckpost.so";
inline constexpr char kMagicLib[] = "libmagic.so";
inline constexpr char kMcAfeeEngineLib[] = "mscan64a.so";
inline constexpr char kSaviLib[] = "SAVI.so";
// The management agent's runtime that epo-notifier loads from <base>/lib.
inline constexpr char kAgentRuntimeLib[] = "ma_client.so";

// Programs, all in the base directory.
inline constexpr char kMcAfeeService[] = "mcafee-service";
inline constexpr char kSophosService[] = "sophos-service";
inline constexpr char kIcapService[] = "icap-service";
inline constexpr char kMcAfeeWorker[] = "mcafee-worker";
inline constexpr char kSophosWorker[] = "sophos-worker";
inline constexpr char kIcapWorker[] = "icap-worker";
inline constexpr char kMcAfeeUpdater[] = "mcafee-updater";
inline constexpr char kSophosUpdater[] = "sophos-updater";
inline constexpr char kEpoNotifier[] = "epo-notifier";
inline constexpr char kScanHost[] = "vsa-scan";

// Configuration.
inline constexpr char kConfigFile[] = "qfvsa31.cfg";

// Installation directory and its registry stand-in.
inline constexpr char kDefaultInstallDir[] = "/opt/Quillfern3x";
inline constexpr char kDefaultRegistryFile[] = "/etc/quillfern/registry.ini";
inline constexpr char kRegistryEnv[] = "QF_REGISTRY";
inline constexpr char kProductRegistryKey[] = "HKLM\\Software\\quillfern\\ScanGuard3";
inline constexpr char kInstallDirValue[] = "Install_Dir";

// Environment variables read by the system.
inline constexpr char kAdapterPathEnv[] = "DOV_UVE";
inline constexpr char kSapSystemEnv[] = "SAPSYSTEMNAME";
inline constexpr char kTempDirEnv[] = "TMPDIR";

// Queues.
inline constexpr char kDefaultQueueIp[] = "127.0.0.1";
inline constexpr int kDefaultScanQueuePort = 10302;
inline constexpr int kDefaultWorkerQueuePort = 10303;
inline constexpr int kDefaultControlQueuePort = 10304;

// Folders inside the base directory.
inline constexpr char kLibDir[] = "lib";
inline constexpr char kCustomAlertsDir[] = "custom_alerts";
inline constexpr char kMcAfeeDir[] = "mcafee";
inline constexpr char kSophosDir[] = "sophos";
inline constexpr char kEpoLogFile[] = "epolog";
inline constexpr char kLatestTimestampFile[] = "latest_timestamp";

// Temporary directory of a service-mode control service and of vsa-core when the configuration
// names none (the per-configuration files are created there without following links).
inline constexpr char kDefaultTempDir[] = "/tmp";

// Prefix of the file, beside a control service's PID file, that holds the first error line of a
// start-up that failed; the configuration id follows it.
inline constexpr char kStartErrorFilePrefix[] = ".qfvsa_ctlerr_";

// Environment variable that names the file in which a worker writes why it cannot start (an
// engine library that cannot be loaded), for its control service to end the start with that cause.
inline constexpr char kStartFailureEnv[] = "QF_START_FAILURE_FILE";
// That file's name in the worker's own temporary directory.
inline constexpr char kStartFailureFile[] = "start-failure";

// Directory that holds the shared-memory objects of the named semaphores.
inline constexpr char kShmDir[] = "/dev/shm";

// Files and directories shared between the SAP users and the service user.
inline constexpr unsigned kSharedFileMode = 0660;
inline constexpr unsigned kSharedDirMode = 0770;

}  // namespace qf::names
