/*
 * Carries out the backup client's three requests: an upload, a list and a fetch of one stored
 * copy. Each call rereads the account key from the preferences store and stops early when the key
 * is missing or the client is off. Otherwise it builds an HttpsRequest and hands it to the
 * transport. The reply callback checks the answer, strips secrets from its error texts and passes
 * the outcome to the delegate through report. report and stop share delegateMutex_, so once stop
 * has cleared the delegate, no later reply reaches it.
 */
#include "backup/ZRKKavorBackupToCloud.h"

#include "backup/ZRKHelpers.h"
#include "platform/PreferencesStore.h"
#include "platform/SystemLog.h"

namespace talvo {

std::string storedAccountKey(const PreferencesStore& store) { return store.text(kKavorBackupKey).value_or(""); }

BackupClientSetup BackupClientSetup::fromServiceSettings(const ServiceSettings& settings) {
  BackupClientSetup setup;
  setup.host = settings.backupHost;
  setup.signingKey = settings.backupSigningKey;
  setup.caFile = settings.tlsCaFile;
  setup.machineSerial = settings.machineSerial;
  return setup;
}

ZRKKavorBackupToCloud::ZRKKavorBackupToCloud(KavorBackupProtocol* delegate, BackupClientSetup setup,
                                             const PreferencesStore& store, std::unique_ptr<HttpsTransport> transport)
    : setup_(std::move(setup)),
      store_(store),
      transport_(std::move(transport)),
      formatter_(setup_.dateLocale, setup_.dateTimeZone),
      delegate_(delegate) {
  // The checks run in this order and only the first failing one sets offReason_; an empty
  // offReason_ is what isConfigured tests.
  if (setup_.host.empty()) {
    offReason_ = "Online backup is off: no backup service is set (\"backup.host\" in services.json)";
  } else if (setup_.signingKey.empty()) {
    // Unsigned uploads and unchecked downloads are not offered.
    offReason_ = "Online backup is off: no signing key is set (\"backup.signing_key\" in services.json)";
  } else if (setup_.host.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    offReason_ = "Online backup is off: \"backup.host\" must be a host name or address, with an optional port";
  }
  // The default transport is made whatever the checks found, so it exists even when backup is off
  // and stop can always shut it down.
  if (!transport_) transport_ = std::make_unique<CurlHttpsTransport>(CurlTransportOptions{.caFile = setup_.caFile});
}

ZRKKavorBackupToCloud::~ZRKKavorBackupToCloud() { stop(); }

void ZRKKavorBackupToCloud::stop() {
  {
    std::lock_guard lock(delegateMutex_);
    // The delegate is cleared before the transport shuts down, so a reply that finishes during
    // shutdown finds it null in report. Because the mutex is recursive, a delegate may call stop
    // from inside its own callback without deadlock.
    delegate_ = nullptr;
  }
  transport_->shutdown();
}

bool ZRKKavorBackupToCloud::canUpload() const { return isConfigured() && !storedAccountKey(store_).empty(); }

void ZRKKavorBackupToCloud::report(const std::function<void(KavorBackupProtocol&)>& call) {
  std::lock_guard lock(delegateMutex_);
  if (delegate_) call(*delegate_);
}

std::string ZRKKavorBackupToCloud::withoutSecrets(std::string text, const std::string& accountKey) const {
  // A transport error may quote what it was given; none of these may show.
  for (const std::string& secret : {accountKey, percentEncodeQueryValue(accountKey), setup_.signingKey}) {
    if (secret.empty()) continue;
    // After each replacement the search resumes 5 bytes on, just past the "(...)", so a secret
    // that is itself "(...)" cannot match its own replacement again.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
      text.replace(at, secret.size(), "(...)");
    }
  }
  return text;
}

void ZRKKavorBackupToCloud::kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                                               std::function<void(const BackupUploadOutcome&)> finished) {
  // The key is read once and captured by value, so the reply is scrubbed against the same key that
  // was sent, even if the store changes meanwhile.
  const std::string accountKey = storedAccountKey(store_);
  // The delegate hears the outcome before `finished` runs, which is the order the header promises
  // callers.
  auto finishWith = [this, finished](const BackupUploadOutcome& outcome) {
    report([&](KavorBackupProtocol& d) { d.kavorBackupResult(outcome.success, outcome.status, outcome.errorString); });
    if (finished) finished(outcome);
  };
  // With no dictionary or no account key, only `finished` is told; the delegate hears nothing.
  if (!dictionary || accountKey.empty()) {
    if (finished) {
      finished(BackupUploadOutcome{.success = false,
                                   .status = 0,
                                   .errorString = "Nothing to upload",
                                   .failure = BackupUploadFailure::nothingToSend});
    }
    return;
  }
  if (!isConfigured()) {
    finishWith(BackupUploadOutcome{
        .success = false, .status = 0, .errorString = offReason_, .failure = BackupUploadFailure::cannotUpload});
    return;
  }
  UploadContent content = uploadContentFor(*dictionary);
  if (!content.archiveText) {
    finishWith(BackupUploadOutcome{.success = false,
                                   .status = 0,
                                   .errorString = "The configuration was not uploaded: " + content.refusal,
                                   .failure = BackupUploadFailure::cannotUpload});
    return;
  }
  HttpsRequest request;
  request.method = "POST";
  request.url = backupUrl(setup_.host, kBackupUploadPath);
  // Without a serial, the body carries an empty one rather than failing the upload.
  request.body = uploadBody(ZRKHelpers::thisMacID(setup_.machineSerial).value_or(""), *content.archiveText, accountKey);
  // The signature covers the exact body bytes, so the body must not change after this line.
  request.headers = {{kBackupSignatureHeader, ZRKHelpers::hmacForKeyAndData(setup_.signingKey, request.body)},
                     {"Content-Type", "application/json"}};
  transport_->perform(std::move(request), [this, accountKey, finishWith](HttpsResponse response) {
    BackupUploadOutcome outcome = checkUploadReply(response);
    outcome.errorString = withoutSecrets(std::move(outcome.errorString), accountKey);
    finishWith(outcome);
  });
}

void ZRKKavorBackupToCloud::retrieveBackupList() {
  const std::string accountKey = storedAccountKey(store_);
  // Without an account key the call returns silently and the delegate is not told.
  if (accountKey.empty()) return;
  if (!isConfigured()) {
    report([&](KavorBackupProtocol& d) { d.kavorBackupListResult(false, std::nullopt, offReason_); });
    return;
  }
  HttpsRequest request;
  request.url = backupUrl(setup_.host, backupListPathAndQuery(accountKey));
  transport_->perform(std::move(request), [this, accountKey](HttpsResponse response) {
    // The reply is checked against the signing key before anything in it is passed on.
    BackupListOutcome outcome = checkBackupListReply(response, setup_.signingKey, formatter_);
    outcome.errorString = withoutSecrets(std::move(outcome.errorString), accountKey);
    report(
        [&](KavorBackupProtocol& d) { d.kavorBackupListResult(outcome.success, outcome.files, outcome.errorString); });
  });
}

void ZRKKavorBackupToCloud::restoreBackupFile(const std::string& fileName) {
  const std::string accountKey = storedAccountKey(store_);
  if (accountKey.empty()) return;
  if (!isConfigured()) {
    report([&](KavorBackupProtocol& d) { d.kavorRestoreFileResult(false, std::nullopt, offReason_); });
    return;
  }
  HttpsRequest request;
  request.url = backupUrl(setup_.host, backupFilePathAndQuery(accountKey, fileName));
  transport_->perform(std::move(request), [this, accountKey](HttpsResponse response) {
    RestoreFileOutcome outcome = checkRestoreFileReply(response, setup_.signingKey);
    outcome.errorString = withoutSecrets(std::move(outcome.errorString), accountKey);
    // A failure is logged here as well as reported, with secrets already removed from the text.
    if (!outcome.success) SystemLog::shared().warning("A stored configuration was not fetched: " + outcome.errorString);
    // An unarchive failure is not part of errorString, so it is scrubbed on its own before it is
    // logged.
    if (!outcome.unarchiveFailure.empty()) {
      SystemLog::shared().warning("The configuration fetched from the online backup cannot be unarchived: " +
                                  withoutSecrets(outcome.unarchiveFailure, accountKey));
    }
    report([&](KavorBackupProtocol& d) {
      d.kavorRestoreFileResult(outcome.success, outcome.dictionary, outcome.errorString);
    });
  });
}

}  // namespace talvo
