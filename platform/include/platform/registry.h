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

// Whether the key exists (the file holds its section).
bool registry_key_exists(const std::string& key);

// Creates the key (an empty section) unless it exists. False, with errno set, when the registry
// file cannot be rewritten.
bool registry_create_key(const std::string& key);

// Sets one value of an existing key, replacing a value of the same name. False when the key is
// missing (errno ENOENT) or the file cannot be rewritten. A 64-bit value (REG_QWORD) is written as
// "qword:" and sixteen hexadecimal digits, see registry_qword_text.
bool registry_write(const std::string& key, const std::string& value, const std::string& data);
std::string registry_qword_text(unsigned long long value);

}  // namespace qf::platform
