#include "services/AppIdentity.h"

namespace parlivo::services {

// Without a host plugin the app reports the fallbacks of the bridge.
std::string PackageName() { return "com.tavrin.translator.ios"; }
std::string VersionName() { return PARLIVO_VERSION; }
std::string VersionCode() { return PARLIVO_VERSION; }
std::string MacAddress() { return ""; }

} // namespace parlivo::services
