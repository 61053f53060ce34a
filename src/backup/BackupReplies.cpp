/*
 * Builds the backup service's upload body and request URLs, and checks its replies. An upload
 * reply is checked only for transport, content type and status. List and restore replies first
 * pass checkSignedReply (transport, headers, an HMAC of the body, JSON type, status 200); then
 * payloadOf extracts "payload", and each process function checks its shape. A restored file's
 * base64 content is decoded and goes through the same parsing and record decoding as an imported
 * configuration, so a dictionary is returned only when every step passes.
 */
#include "backup/BackupReplies.h"

#include "backup/ZRKHelpers.h"
#include "model/KeyedArchive.h"
#include "platform/JsonText.h"

namespace talvo {

namespace {

using json = nlohmann::json;

constexpr const char* kNoSignature = "Content signature does not verify, may be a spoofed license host";

// The signature and the reply's type are checked before the body is looked
// at: a reply that fails them is not used, whatever it holds. Returns the
// failure text, or nullopt when the reply may be read.
std::optional<std::string> checkSignedReply(const HttpsResponse& response, std::string_view signingKey,
                                            const char* transportText) {
  // The caller's prefix is followed by the transport's own text, as in "Error retrieving backup
  // list, error is " plus transportError.
  if (!response.transportOk) return std::string(transportText) + response.transportError;
  if (response.headers.empty()) return std::string("Can't get HTTP header fields from response");
  const std::optional<std::string> signature = response.header(kBackupSignatureHeader);
  if (!signature) return std::string("Can't get content signature from HTTP header");
  // The signature is checked before the content type and status, so an unsigned error reply is
  // reported as a signature failure rather than by its status code.
  if (!signaturesMatch(ZRKHelpers::hmacForKeyAndData(signingKey, response.body), *signature)) {
    return std::string(kNoSignature);
  }
  const std::string contentType = response.header("Content-Type").value_or("");
  // An exact match is needed, so a type such as "application/json; charset=utf-8" is refused.
  if (contentType != "application/json") return "Bad response type, error is " + contentType;
  if (response.status != 200) return "HTTP error code " + std::to_string(response.status);
  return std::nullopt;
}

// The body's outer checks shared by both replies; the payload on success.
std::optional<json> payloadOf(std::string_view body, std::string& failure) {
  if (body.empty()) {
    failure = "Empty JSON data";
    return std::nullopt;
  }
  std::string parseError;
  // The body is already bounded by the transport; base64 content of the
  // largest configuration must fit.
  auto root = parseJsonText(body, &parseError, JsonLimits{.maxBytes = body.size(), .maxDepth = 16});
  if (!root) {
    failure = "JSON parse error, error is " + parseError;
    return std::nullopt;
  }
  if (!root->is_object()) {
    failure = "JSON general format error";
    return std::nullopt;
  }
  auto payload = root->find("payload");
  if (payload == root->end()) {
    failure = "Payload not found in response";
    return std::nullopt;
  }
  return std::move(*payload);
}

}  // namespace

// The file text is produced and then read back; on a refusal archiveText is left empty and only
// the refusal is set.
UploadContent uploadContentFor(const ConfigurationDictionary& dictionary) {
  UploadContent content;
  std::string text = configurationFileText(dictionary);
  if (auto refusal = configurationReadBackRefusal(dictionary, text)) {
    content.refusal = std::move(*refusal);
    return content;
  }
  content.archiveText = std::move(text);
  return content;
}

// The serial is percent-encoded, the archive is base64-encoded and the key goes in as given, all
// wrapped in {"payload": {...}}.
std::string uploadBody(std::string_view serial, std::string_view archiveText, std::string_view accountKey) {
  const Bytes archive(archiveText.begin(), archiveText.end());
  json payload = {{"serial", percentEncodeHostCharacters(serial)},
                  {"content", base64Encode(archive)},
                  {"key", std::string(accountKey)}};
  return toJsonText(json{{"payload", std::move(payload)}});
}

// The path is appended directly to the host, so it must bring its own leading slash.
std::string backupUrl(std::string_view host, std::string_view pathAndQuery) {
  return "https://" + std::string(host) + std::string(pathAndQuery);
}

std::string backupListPathAndQuery(std::string_view accountKey) {
  return std::string(kBackupListPath) + "?key=" + percentEncodeQueryValue(accountKey);
}

std::string backupFilePathAndQuery(std::string_view accountKey, std::string_view fileName) {
  return std::string(kBackupFilePath) + "?key=" + percentEncodeQueryValue(accountKey) +
         "&file_name=" + percentEncodeQueryValue(fileName);
}

// Upload replies carry no signature check. Success needs both "text/plain" and status 200; any
// other status, for example 503, is stored in status with errorString left empty.
BackupUploadOutcome checkUploadReply(const HttpsResponse& response) {
  BackupUploadOutcome outcome;
  if (!response.transportOk) {
    outcome.errorString = response.transportError;
    return outcome;
  }
  const std::string contentType = response.header("Content-Type").value_or("");
  if (contentType != "text/plain") {
    outcome.errorString = "Bad response type, error is " + contentType;
    return outcome;
  }
  if (response.status == 200) {
    outcome.success = true;
  } else {
    outcome.status = static_cast<int>(response.status);
  }
  return outcome;
}

BackupListOutcome checkBackupListReply(const HttpsResponse& response, std::string_view signingKey,
                                       const BackupDateFormatter& formatter) {
  if (auto failure = checkSignedReply(response, signingKey, "Error retrieving backup list, error is ")) {
    return BackupListOutcome{.success = false, .files = std::nullopt, .errorString = std::move(*failure)};
  }
  return processBackupListData(response.body, formatter);
}

RestoreFileOutcome checkRestoreFileReply(const HttpsResponse& response, std::string_view signingKey) {
  if (auto failure = checkSignedReply(response, signingKey, "Error retrieving backup file, error is ")) {
    RestoreFileOutcome outcome;
    outcome.errorString = std::move(*failure);
    return outcome;
  }
  return processRestoreFileData(response.body);
}

BackupListOutcome processBackupListData(std::string_view body, const BackupDateFormatter& formatter) {
  BackupListOutcome outcome;
  auto payload = payloadOf(body, outcome.errorString);
  if (!payload) return outcome;
  // A list of names and nothing else; anything other is not this service's reply.
  if (!payload->is_array()) {
    outcome.errorString = "JSON general format error";
    return outcome;
  }
  std::vector<ZRKKavorFileInfo> files;
  files.reserve(payload->size());
  // A single non-string entry fails the whole list. A name whose date cannot be read still
  // appears, with fileDateString not set here.
  for (const json& item : *payload) {
    if (!item.is_string()) {
      outcome.errorString = "JSON general format error";
      return outcome;
    }
    ZRKKavorFileInfo info;
    info.fileName = item.get<std::string>();
    if (auto moment = backupFileNameDate(info.fileName)) info.fileDateString = formatter.format(*moment);
    files.push_back(std::move(info));
  }
  outcome.success = true;
  outcome.files = std::move(files);
  return outcome;
}

RestoreFileOutcome processRestoreFileData(std::string_view body) {
  RestoreFileOutcome outcome;
  auto payload = payloadOf(body, outcome.errorString);
  if (!payload) return outcome;
  // Content counts only as a member of an object payload; a missing member, a non-string value and
  // bad base64 all end in one of the two errors below.
  const json* content = nullptr;
  if (payload->is_object()) {
    auto it = payload->find("content");
    if (it != payload->end()) content = &*it;
  }
  if (!content) {
    outcome.errorString = "Content not found in response";
    return outcome;
  }
  std::optional<Bytes> archive;
  if (content->is_string()) archive = base64Decode(content->get_ref<const std::string&>());
  if (!archive) {
    outcome.errorString = "Can't convert file string to data";
    return outcome;
  }
  // The same checks as a configuration file being imported: the outer form
  // strictly, then every record, before anyone may restore it.
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(archive->data()), archive->size());
  std::optional<ConfigurationDictionary> dictionary = configurationDictionaryFromText(text, &error);
  // A dictionary without user data is refused even though it parsed.
  if (dictionary && !dictionary->userData) {
    dictionary.reset();
    error = "the configuration holds no user list";
  }
  if (dictionary && !decodeConfiguration(*dictionary, &error)) dictionary.reset();
  if (!dictionary) {
    outcome.errorString = "Can't unarchive file data";
    // unarchiveFailure carries the parser's or decoder's text when there is one, else a general
    // one.
    outcome.unarchiveFailure = error.empty() ? "the content is not a configuration archive" : error;
    return outcome;
  }
  outcome.success = true;
  outcome.dictionary = std::move(dictionary);
  return outcome;
}

}  // namespace talvo
