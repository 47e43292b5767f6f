// The registry stand-in: an INI file with one section per key. Read on every call; the values
// are few and read at start-up only.
#include "platform/registry.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/names.h"

namespace qf::platform {
namespace {

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string registry_path() {
  const char* env = std::getenv(names::kRegistryEnv);
  return (env && *env) ? env : names::kDefaultRegistryFile;
}

RegistryResult registry_read(const std::string& key, const std::string& value, std::string* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(registry_path().c_str(), "re"), &std::fclose);
  if (!f) return RegistryResult::kKeyMissing;
  bool in_key = false, key_seen = false;
  char line[4096];
  while (std::fgets(line, sizeof line, f.get())) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      in_key = strcasecmp(trim(text.substr(1, text.size() - 2)).c_str(), key.c_str()) == 0;
      key_seen = key_seen || in_key;
      continue;
    }
    if (!in_key) continue;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) continue;
    if (strcasecmp(trim(text.substr(0, eq)).c_str(), value.c_str()) == 0) {
      if (out) *out = trim(text.substr(eq + 1));
      return RegistryResult::kOk;
    }
  }
  return key_seen ? RegistryResult::kValueMissing : RegistryResult::kKeyMissing;
}

}  // namespace qf::platform
