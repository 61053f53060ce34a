/*
 * Turns a fetch result into a restore report. A failed fetch, or a success without a dictionary,
 * only reports an error, with a default text when none came; otherwise the dictionary is restored
 * as an online backup.
 */
#include "backup/BackupRestore.h"

namespace talvo {

RestoreReport restoreFetchedConfiguration(ZRKConfiguration& configuration, bool success,
                                          const std::optional<ConfigurationDictionary>& dictionary,
                                          const std::string& errorString) {
  if (!success || !dictionary) {
    RestoreReport report;
    report.error = errorString.empty() ? "The stored configuration could not be fetched" : errorString;
    return report;
  }
  return configuration.restoreConfigurationDictionary(*dictionary, false, RestoreSource::onlineBackup);
}

}  // namespace talvo
