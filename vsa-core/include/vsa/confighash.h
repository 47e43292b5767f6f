// The configuration hash: the identifier shared by every process whose effective configuration is
// the same, and therefore the name of the one control-service instance, its semaphores and its files
// in the temporary directory. Any program that must find those objects computes it with this code.
#pragma once

#include <cstddef>
#include <cstdint>

// Input of the digest: a fixed little-endian record, zeroed before it is filled, so the same
// settings always give the same bytes.
struct VsaHashRecord {
  char baseDir[260];       // at most 259 characters
  char tempDir[260];       // at most 259 characters
  char initServers[2048];  // at most 2047 characters
  int32_t engine;          // VsaEngineId
  int32_t workers;         // number of engine instances
  int32_t startupTimeout;  // milliseconds
};
static_assert(sizeof(VsaHashRecord) == 2580);
static_assert(offsetof(VsaHashRecord, tempDir) == 260);
static_assert(offsetof(VsaHashRecord, initServers) == 520);
static_assert(offsetof(VsaHashRecord, engine) == 2568);
static_assert(offsetof(VsaHashRecord, workers) == 2572);
static_assert(offsetof(VsaHashRecord, startupTimeout) == 2576);

// Length of the identifier: 30 lower-case hexadecimal digits (the digest without its first byte).
inline constexpr size_t VSA_CONFIGHASH_DIGITS = 30;

// Where the clients of an instance call its control service: the queue address and the scan and
// control ports.
struct VsaQueueEndpoint {
  const char* address;
  int32_t scanPort;
  int32_t controlPort;
};

// Fills `out` (33 bytes) with the identifier of these settings. Texts are copied verbatim and cut
// at their field's length; NULL texts count as empty. A queue endpoint other than the default one
// (127.0.0.1, ports 10302 and 10304) is digested after the record as the text
// "<address>:<scan port>:<control port>": configurations that differ only in where their service
// listens must not share one instance, whose service would listen where the other's clients never
// call. The default endpoint, or none, leaves the identifier as the record alone gives it.
void VsaConfigHash(char out[33], const char* baseDir, const char* tempDir, const char* initServers, int32_t engine,
                   int32_t workers, int32_t startupTimeout, const VsaQueueEndpoint* queue = nullptr);
