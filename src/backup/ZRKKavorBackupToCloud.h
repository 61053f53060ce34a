#pragma once

// The online backup client: uploads the configuration dictionary, lists the
// stored copies of the account and fetches one. Requests go over HTTPS to
// the backup service named in services.json; uploads are signed and replies
// to the list and the fetch are checked with the signing key shared with
// the service. Results go to the delegate on the transport's thread.
//
// A fetched configuration is handed on only after its signature, type,
// status and every record have passed the checks of a configuration file
// import; an upload carries nothing that the import would refuse.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backup/BackupReplies.h"
#include "backup/HttpsTransport.h"
#include "backup/KavorBackupProtocol.h"
#include "model/ConfigurationDictionary.h"
#include "model/ServiceSettings.h"

namespace talvo {

class PreferencesStore;

// The preferences-store key of the account key shared by backup and monitoring.
inline constexpr const char* kKavorBackupKey = "kavorBackupKey";

// The account key, "" when absent or not a text.
std::string storedAccountKey(const PreferencesStore& store);

struct BackupClientSetup {
  std::string host;           // "backup.host": host or host:port; "" turns online backup off
  std::string signingKey;     // "backup.signing_key": secret
  std::string caFile;         // "tls.ca_file"
  std::string machineSerial;  // "machine.serial"
  std::string dateLocale;     // for the list's date texts; "" the process's own
  std::string dateTimeZone;

  static BackupClientSetup fromServiceSettings(const ServiceSettings& settings);
};

// Something that can take the configuration for upload: the backup client,
// or a test's stand-in for the housekeeping tick.
class BackupUploadTarget {
 public:
  virtual ~BackupUploadTarget() = default;
  // Whether an upload can happen at all: a service is set and an account
  // key is stored.
  virtual bool canUpload() const = 0;
  // `finished`, when given, is called once with the outcome after the
  // delegate has heard it (also when nothing was sent).
  virtual void kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                                  std::function<void(const BackupUploadOutcome&)> finished = {}) = 0;
};

class ZRKKavorBackupToCloud final : public BackupUploadTarget {
 public:
  // `store` (for the account key) must outlive the client. Without a
  // transport a libcurl one is made from the setup.
  ZRKKavorBackupToCloud(KavorBackupProtocol* delegate, BackupClientSetup setup, const PreferencesStore& store,
                        std::unique_ptr<HttpsTransport> transport = nullptr);
  ~ZRKKavorBackupToCloud() override;
  ZRKKavorBackupToCloud(const ZRKKavorBackupToCloud&) = delete;
  ZRKKavorBackupToCloud& operator=(const ZRKKavorBackupToCloud&) = delete;

  // Whether a backup service is set; when not, why (for the log and the user).
  bool isConfigured() const { return offReason_.empty(); }
  const std::string& offReason() const { return offReason_; }
  bool canUpload() const override;

  // One upload. Nothing happens (and nothing is reported) without a
  // dictionary or an account key.
  void kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                          std::function<void(const BackupUploadOutcome&)> finished = {}) override;
  // One list request; nothing happens without an account key.
  void retrieveBackupList();
  // One file request; nothing happens without an account key.
  void restoreBackupFile(const std::string& fileName);

  // Results stop reaching the delegate once this returns; then every
  // outstanding request ends.
  void stop();

 private:
  // Calls the delegate unless stopped; texts lose every secret first.
  void report(const std::function<void(KavorBackupProtocol&)>& call);
  std::string withoutSecrets(std::string text, const std::string& accountKey) const;

  BackupClientSetup setup_;
  const PreferencesStore& store_;
  std::string offReason_;
  std::unique_ptr<HttpsTransport> transport_;
  BackupDateFormatter formatter_;
  std::recursive_mutex delegateMutex_;  // guards delegate_; held while it is called
  KavorBackupProtocol* delegate_;
};

}  // namespace talvo
