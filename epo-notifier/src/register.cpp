// Registration with the agent through the registry.
#include "register.h"

#include <string>

#include "event_sender.h"
#include "messages.h"
#include "platform/registry.h"

namespace qf::epo {

int RegisterWithAgent() {
  const std::string base = kAgentApplicationsKey;
  // The registry stand-in names keys by their path under the hive.
  const std::string base_key = "HKLM\\" + base.substr(0, base.size() - 1);
  if (!qf::platform::registry_key_exists(base_key)) {
    EpoMessage("Base key \"" + base + "\" doesn't exist. Register failed.");
    return -3;
  }
  const std::string product_key = "HKLM\\" + base + kProductId;
  if (!qf::platform::registry_create_key(product_key)) {
    EpoMessage("Error adding Product ID key to registry");
    return -2;
  }
  if (!qf::platform::registry_write(product_key, "ServiceRequired", qf::platform::registry_qword_text(~0ULL))) {
    EpoMessage("Error adding value to key");
    return -1;
  }
  return 0;
}

}  // namespace qf::epo
