// The configuration hash: MD5 over the hash record, written as the hexadecimal digits of the
// digest's last fifteen bytes. Every receiver of the identifier (the control services keep it in a
// 32-byte field) relies on exactly this 30-digit form.
#include "vsa/confighash.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/names.h"
#include "runtime/md5.h"

namespace {

void copy_field(char* field, size_t size, const char* text) {
  if (!text) return;
  const size_t n = strnlen(text, size - 1);
  std::memcpy(field, text, n);
}

}  // namespace

void VsaConfigHash(char out[33], const char* baseDir, const char* tempDir, const char* initServers, int32_t engine,
                   int32_t workers, int32_t startupTimeout, const VsaQueueEndpoint* queue) {
  VsaHashRecord record;
  std::memset(&record, 0, sizeof record);
  copy_field(record.baseDir, sizeof record.baseDir, baseDir);
  copy_field(record.tempDir, sizeof record.tempDir, tempDir);
  copy_field(record.initServers, sizeof record.initServers, initServers);
  record.engine = engine;
  record.workers = workers;
  record.startupTimeout = startupTimeout;

  MD5_CTX ctx;
  unsigned char digest[16];
  MD5Init(&ctx);
  MD5Update(&ctx, &record, static_cast<int>(sizeof record));
  if (queue != nullptr) {
    const std::string address = queue->address != nullptr ? queue->address : "";
    if (address != qf::names::kDefaultQueueIp || queue->scanPort != qf::names::kDefaultScanQueuePort ||
        queue->controlPort != qf::names::kDefaultControlQueuePort) {
      const std::string endpoint =
          address + ":" + std::to_string(queue->scanPort) + ":" + std::to_string(queue->controlPort);
      MD5Update(&ctx, endpoint.data(), static_cast<int>(endpoint.size()));
    }
  }
  MD5Final(&ctx, digest);

  std::memset(out, 0, 33);
  for (int i = 1; i < 16; ++i) std::snprintf(out + 2 * (i - 1), 3, "%02x", digest[i]);
}
