#pragma once
#include <string>

namespace parlivo::services {

// What the requests say about this app and device: package id, version name and code, and
// the device hardware address (empty when the host reports none).
std::string PackageName();
std::string VersionName();
std::string VersionCode();
std::string MacAddress();

} // namespace parlivo::services
