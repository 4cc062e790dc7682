#pragma once
// Sub-directories of the client's own folder "Ombrix" inside the user's
// application-data folder.
#include <string>

#include <toolcraft/deskmetrics/core/Error.h>

RetValue<std::string> getLocalAppDataSubDir(const std::string& sub);
RetValue<std::string> getRoamingAppDataSubDir(const std::string& sub);
// The analytics session store; made on first use and then kept.
const std::string& getDataStoreDir();
