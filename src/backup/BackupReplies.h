#pragma once

// The backup service's requests and the checks of its replies, as plain
// functions: what goes out, and what a reply must show before anything of it
// is used.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/HttpsTransport.h"
#include "backup/ZRKKavorFileInfo.h"
#include "model/ConfigurationDictionary.h"

namespace talvo {

inline constexpr const char* kBackupSignatureHeader = "X-Talvo-Signature";
inline constexpr const char* kBackupUploadPath = "/kavor_backup.php";
inline constexpr const char* kBackupListPath = "/kavor_restore_list.php";
inline constexpr const char* kBackupFilePath = "/kavor_restore_file.php";

// Why an upload did not succeed, for what follows it: a failing network or
// service is worth trying again later; with no service set or content that
// the checks refuse only a change can help; with nothing to send (no
// configuration or no account key) nothing was tried or reported.
enum class BackupUploadFailure { service, cannotUpload, nothingToSend };

struct BackupUploadOutcome {
  bool success = false;
  int status = 0;
  std::string errorString;
  BackupUploadFailure failure = BackupUploadFailure::service;  // when not a success
};

struct BackupListOutcome {
  bool success = false;
  std::optional<std::vector<ZRKKavorFileInfo>> files;
  std::string errorString;
};

struct RestoreFileOutcome {
  bool success = false;
  std::optional<ConfigurationDictionary> dictionary;
  std::string errorString;
  // Why fetched content that is not a configuration was refused, for the
  // log: the user is told only that it could not be unarchived.
  std::string unarchiveFailure;
};

// The archive text that an upload carries, or why the import would refuse
// it (the checks of a configuration file export).
struct UploadContent {
  std::optional<std::string> archiveText;
  std::string refusal;
};
UploadContent uploadContentFor(const ConfigurationDictionary& dictionary);

// {"payload": {"serial": ..., "content": <Base64 of the archive>, "key": ...}}
std::string uploadBody(std::string_view serial, std::string_view archiveText, std::string_view accountKey);

// "https://<host><path>" and the two query forms; every value is encoded so
// that it can only be that value.
std::string backupUrl(std::string_view host, std::string_view pathAndQuery);
std::string backupListPathAndQuery(std::string_view accountKey);
std::string backupFilePathAndQuery(std::string_view accountKey, std::string_view fileName);

// Reply checks, in the order the service's replies are judged.
BackupUploadOutcome checkUploadReply(const HttpsResponse& response);
BackupListOutcome checkBackupListReply(const HttpsResponse& response, std::string_view signingKey,
                                       const BackupDateFormatter& formatter);
RestoreFileOutcome checkRestoreFileReply(const HttpsResponse& response, std::string_view signingKey);

// The checked bodies.
BackupListOutcome processBackupListData(std::string_view body, const BackupDateFormatter& formatter);
RestoreFileOutcome processRestoreFileData(std::string_view body);

}  // namespace talvo
