// Stand-in for the Windows registry: an INI file (QF_REGISTRY, else /etc/quillfern/registry.ini)
// with one section per key, named by its path as the system writes it, for example
//   [HKLM\Software\quillfern\ScanGuard3]
//   Install_Dir=/opt/Quillfern3x
#pragma once

#include <string>

namespace qf::platform {

// Path of the registry file in use.
std::string registry_path();

enum class RegistryResult { kOk = 0, kKeyMissing = 1, kValueMissing = 2 };

// Reads one value. kKeyMissing when the file or the section is missing, kValueMissing when the
// section lacks the value. Key and value names compare without regard to case, as on Windows.
RegistryResult registry_read(const std::string& key, const std::string& value, std::string* out);

}  // namespace qf::platform
