#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/ZRKKavorFileInfo.h"
#include "model/ConfigurationDictionary.h"

namespace talvo {

// Results of the online backup client. Called on the client's transport
// thread; a receiver that touches the user interface moves to the main
// thread itself.
class KavorBackupProtocol {
 public:
  virtual ~KavorBackupProtocol() = default;
  virtual void kavorBackupResult(bool success, int status, const std::string& errorString) = 0;
  virtual void kavorBackupListResult(bool success, const std::optional<std::vector<ZRKKavorFileInfo>>& files,
                                     const std::string& errorString) = 0;
  virtual void kavorRestoreFileResult(bool success, const std::optional<ConfigurationDictionary>& dictionary,
                                      const std::string& errorString) = 0;
};

}  // namespace talvo
