/*
 * Tests the functions that judge replies from the backup service and build requests to it. List
 * replies pass through checks for transport, headers, signature, content type and HTTP status, in
 * that order, before their body becomes file names with date texts in the formatter's zone and
 * locale. A fetched restore file is decoded and read back into a configuration dictionary, and any
 * failure leaves no dictionary. Upload replies are accepted only as plain text with status 200.
 * Request paths percent-encode their query values, and upload bodies wrap the archive in base64
 * inside compact JSON.
 */
#include <gtest/gtest.h>

#include "backup/BackupReplies.h"
#include "backup/BackupTestSupport.h"

namespace talvo {
namespace {

using namespace backup_test;
using json = nlohmann::json;

// A formatter fixed to en_GB and GMT keeps the expected texts the same whatever the machine's own
// zone and locale are.
const BackupDateFormatter kGmtFormatter("en_GB", "GMT");

class BackupRepliesTest : public BackupConfigFixture {
 protected:
  // Loads the fixture's sample configuration and returns the text of its save dictionary. The
  // restore and upload tests compare their results against this text.
  std::string archiveText() {
    startWithSample("");
    return configurationFileText(config().createSaveDictionary(false, false));
  }
};

// Each failing response is built to fail one check, and the cases follow the order of the checks.
// For example, notFound is correctly signed and typed as JSON, so its 404 is reported only because
// the status is checked after those.
TEST(BackupListReplyTest, ChecksRunInOrderAndTheFirstFailureIsReported) {
  const std::string list = R"({"payload":["20240131_2359","20240201_0000"]})";
  HttpsResponse transport;
  transport.transportError = "Could not connect to server";

  HttpsResponse noHeaders = signedJsonResponse(list);
  // Clearing every header also removes the signature and the content type, so the header check
  // fails before either of them is looked at.
  noHeaders.headers.clear();

  HttpsResponse noSignature = signedJsonResponse(list);
  // Only the content type is kept, so the headers exist but the signature header is missing.
  noSignature.headers = {{"Content-Type", "application/json"}};

  // A valid list, signed with another key: not used.
  const HttpsResponse spoofed = signedJsonResponse(list, 200, "another-key");
  // The signature covers the body: a changed body no longer verifies.
  HttpsResponse tampered = signedJsonResponse(list);
  // The body is changed but the signature made for the original body is kept.
  tampered.body = R"({"payload":["20240131_2359","20990101_0000"]})";

  HttpsResponse html = signedJsonResponse(list);
  // The first header holds the content type in responses built by signedJsonResponse.
  html.headers[0].second = "text/html";
  const HttpsResponse notFound = signedJsonResponse(list, 404);

  struct Case {
    const char* name;
    const HttpsResponse& response;
    std::string text;
  };
  const Case cases[] = {
      {"transport", transport, "Error retrieving backup list, error is Could not connect to server"},
      {"no headers", noHeaders, "Can't get HTTP header fields from response"},
      {"no signature", noSignature, "Can't get content signature from HTTP header"},
      {"other key", spoofed, "Content signature does not verify, may be a spoofed license host"},
      {"tampered", tampered, "Content signature does not verify, may be a spoofed license host"},
      {"html", html, "Bad response type, error is text/html"},
      {"404", notFound, "HTTP error code 404"},
  };
  for (const auto& c : cases) {
    const BackupListOutcome outcome = checkBackupListReply(c.response, kSigningKey, kGmtFormatter);
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_FALSE(outcome.files) << c.name;
    EXPECT_EQ(outcome.errorString, c.text) << c.name;
  }

  const BackupListOutcome good = checkBackupListReply(signedJsonResponse(list), kSigningKey, kGmtFormatter);
  ASSERT_TRUE(good.success) << good.errorString;
  ASSERT_TRUE(good.files);
  ASSERT_EQ(good.files->size(), 2u);
  // The names come back in the order the service sent them.
  EXPECT_EQ((*good.files)[0].fileName, "20240131_2359");
  EXPECT_EQ((*good.files)[1].fileName, "20240201_0000");
  EXPECT_EQ(good.errorString, "");
}

// processBackupListData reads only the body, with no transport or signature checks. The cases are
// an empty body, truncated JSON, an array at the top level, an object without payload, a payload
// that is not an array, and an array holding a number.
TEST(BackupListReplyTest, BodiesThatAreNotAListOfNamesAreRefused) {
  struct Case {
    std::string body, text;
  };
  const Case cases[] = {
      {"", "Empty JSON data"},
      {"[1,2", ""},  // parse error; text checked by prefix below
      {"[\"20240131_2359\"]", "JSON general format error"},
      {R"({"files":[]})", "Payload not found in response"},
      {R"({"payload":"20240131_2359"})", "JSON general format error"},
      {R"({"payload":["20240131_2359", 7]})", "JSON general format error"},
  };
  for (const auto& c : cases) {
    const BackupListOutcome outcome = processBackupListData(c.body, kGmtFormatter);
    EXPECT_FALSE(outcome.success) << c.body;
    EXPECT_FALSE(outcome.files) << c.body;
    // A parse error's text ends with the parser's own message, so only its prefix is matched:
    // rfind(prefix, 0) == 0 is true only when the text starts with it.
    if (c.text.empty())
      EXPECT_EQ(outcome.errorString.rfind("JSON parse error, error is ", 0), 0u) << outcome.errorString;
    else
      EXPECT_EQ(outcome.errorString, c.text) << c.body;
  }
  // An empty payload array counts as success with an empty list, not as an error.
  const BackupListOutcome empty = processBackupListData(R"({"payload":[]})", kGmtFormatter);
  EXPECT_TRUE(empty.success);
  ASSERT_TRUE(empty.files);
  EXPECT_TRUE(empty.files->empty());
}

TEST(BackupListReplyTest, NamesAreShownAsTheirMomentInTheComputersZoneAndLocale) {
  const std::string body =
      R"({"payload":["20240131_2359","20240131_2359","not-a-date","20240231_1200","20241301_0000"]})";
  // Names that do not form a real moment still get an entry with their name but an empty date
  // text. Duplicate names are kept, not merged.
  const BackupListOutcome berlin = processBackupListData(body, BackupDateFormatter("en_GB", "Europe/Berlin"));
  ASSERT_TRUE(berlin.success);
  ASSERT_EQ(berlin.files->size(), 5u);
  // 23:59 GMT on 31 January is 00:59 on 1 February in Berlin (UTC+1).
  EXPECT_EQ((*berlin.files)[0].fileDateString, "1 Feb 2024, 00:59");
  // Two copies of the same minute read the same; the service's order stays.
  EXPECT_EQ((*berlin.files)[1].fileDateString, (*berlin.files)[0].fileDateString);
  EXPECT_EQ((*berlin.files)[2].fileName, "not-a-date");
  EXPECT_EQ((*berlin.files)[2].fileDateString, "");
  EXPECT_EQ((*berlin.files)[3].fileDateString, "");  // 31 February
  EXPECT_EQ((*berlin.files)[4].fileDateString, "");  // month 13

  // The same body read with other formatters shows that the zone and the locale both come from the
  // formatter passed in.
  const BackupListOutcome newYork = processBackupListData(body, BackupDateFormatter("en_GB", "America/New_York"));
  EXPECT_EQ((*newYork.files)[0].fileDateString, "31 Jan 2024, 18:59");
  const BackupListOutcome german = processBackupListData(body, BackupDateFormatter("de_DE", "Europe/Berlin"));
  EXPECT_EQ((*german.files)[0].fileDateString, "01.02.2024, 00:59");
}

// A date text is typed back to --restore-backup: it holds only spaces a
// keyboard gives, though the locale's own form puts a no-break one before
// AM/PM.
TEST(BackupListReplyTest, DateTextsHoldOnlyOrdinarySpaces) {
  const BackupListOutcome us =
      processBackupListData(R"({"payload":["20240201_2030"]})", BackupDateFormatter("en_US", "GMT"));
  ASSERT_TRUE(us.success);
  EXPECT_EQ((*us.files)[0].fileDateString, "Feb 1, 2024, 8:30 PM");
  const std::pair<std::string, std::string> cases[] = {
      {"Feb 1, 2024, 8:30\u202fPM", "Feb 1, 2024, 8:30 PM"},
      {"1\u00a0févr. 2024, 20:30", "1 févr. 2024, 20:30"},
      {"\u202f\u202f", "  "},
      {"plain text", "plain text"},
      {"", ""},
      {"Zoë \u2009 x", "Zoë \u2009 x"},  // a thin space is left as it is
  };
  // typeableDateText turns U+202F and U+00A0 into ordinary spaces and leaves every other character
  // unchanged, U+2009 included. An empty text stays empty.
  for (const auto& [given, typeable] : cases) EXPECT_EQ(typeableDateText(given), typeable) << given;
}

TEST_F(BackupRepliesTest, AFetchedFileGivesItsConfigurationOnlyWhenEveryCheckPasses) {
  const std::string archive = archiveText();
  const RestoreFileOutcome good = checkRestoreFileReply(signedJsonResponse(restoreFileBody(archive)), kSigningKey);
  ASSERT_TRUE(good.success) << good.errorString;
  ASSERT_TRUE(good.dictionary);
  // The accepted dictionary must equal the one read directly from the archive text, so decoding
  // adds and loses nothing.
  EXPECT_EQ(*good.dictionary, *configurationDictionaryFromText(archive));

  // Damaged or hostile bodies, each correctly signed: the body checks refuse them.
  json hostileRecords = json::parse(archive);
  // Two channels with one number: the import refuses such a file.
  auto& channels = hostileRecords["$root"]["obj"]["chanData"]["$root"]["array"];
  ASSERT_GE(channels.size(), 2u);
  // The first channel is copied over the second, so two channels share one number.
  channels[1] = channels[0];
  json noUsers = json::parse(archive);
  noUsers["$root"]["obj"].erase("userData");

  struct Case {
    const char* name;
    std::string body;
    std::string textStart;
  };
  // The cases follow the order of the body checks: JSON, payload, content, base64 decoding, and
  // then reading the archive back.
  const Case cases[] = {
      {"empty", "", "Empty JSON data"},
      {"truncated", restoreFileBody(archive).substr(0, 200), "JSON parse error, error is "},
      {"not an object", "[]", "JSON general format error"},
      {"no payload", R"({"content":""})", "Payload not found in response"},
      {"no content", R"({"payload":{"file":"x"}})", "Content not found in response"},
      {"content not text", R"({"payload":{"content":5}})", "Can't convert file string to data"},
      {"bad base64", R"({"payload":{"content":"@@@@"}})", "Can't convert file string to data"},
      {"not an archive", restoreFileBody("{\"hello\": 1}"), "Can't unarchive file data"},
      {"cut archive", restoreFileBody(archive.substr(0, archive.size() / 2)), "Can't unarchive file data"},
      {"hostile records", restoreFileBody(hostileRecords.dump()), "Can't unarchive file data"},
      {"no users", restoreFileBody(noUsers.dump()), "Can't unarchive file data"},
  };
  for (const auto& c : cases) {
    const RestoreFileOutcome outcome = checkRestoreFileReply(signedJsonResponse(c.body), kSigningKey);
    EXPECT_FALSE(outcome.success) << c.name;
    EXPECT_FALSE(outcome.dictionary) << c.name;
    EXPECT_EQ(outcome.errorString.rfind(c.textStart, 0), 0u) << c.name << ": " << outcome.errorString;
    // Content that is no configuration is refused with that text alone; the
    // reason is kept apart for the log.
    const bool unarchive = c.textStart == "Can't unarchive file data";
    if (unarchive) {
      EXPECT_EQ(outcome.errorString, "Can't unarchive file data") << c.name;
    }
    EXPECT_EQ(outcome.unarchiveFailure.empty(), !unarchive) << c.name << ": " << outcome.unarchiveFailure;
  }
  EXPECT_EQ(checkRestoreFileReply(signedJsonResponse(restoreFileBody(noUsers.dump())), kSigningKey).unarchiveFailure,
            "the configuration holds no user list");

  // The whole valid file, but with a signature that does not cover it.
  HttpsResponse spoofed = signedJsonResponse(restoreFileBody(archive));
  // The second header carries the signature. It is replaced with a well-formed HMAC of other data,
  // so it is present but does not cover this body.
  spoofed.headers[1].second = ZRKHelpers::hmacForKeyAndData(kSigningKey, "something else");
  const RestoreFileOutcome refused = checkRestoreFileReply(spoofed, kSigningKey);
  EXPECT_FALSE(refused.success);
  EXPECT_FALSE(refused.dictionary);
  EXPECT_EQ(refused.errorString, "Content signature does not verify, may be a spoofed license host");

  HttpsResponse transport;
  transport.transportError = "timed out";
  EXPECT_EQ(checkRestoreFileReply(transport, kSigningKey).errorString,
            "Error retrieving backup file, error is timed out");
}

// status is filled in only for a non-200 status, and then errorString stays empty. A transport
// error is passed through as errorString with no prefix. A wrong content type gives status 0 and
// its own text.
TEST(BackupUploadReplyTest, OnlyAPlainTextReplyWithStatus200IsSuccess) {
  HttpsResponse ok;
  ok.transportOk = true;
  ok.status = 200;
  ok.headers = {{"Content-Type", "text/plain"}};
  HttpsResponse html = ok;
  html.headers[0].second = "text/html; charset=UTF-8";
  HttpsResponse serverError = ok;
  serverError.status = 500;
  HttpsResponse transport;
  transport.transportError = "SSL certificate problem";

  struct Case {
    const char* name;
    const HttpsResponse& response;
    bool success;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"ok", ok, true, 0, ""},
      {"html", html, false, 0, "Bad response type, error is text/html; charset=UTF-8"},
      {"500", serverError, false, 500, ""},
      {"transport", transport, false, 0, "SSL certificate problem"},
  };
  for (const auto& c : cases) {
    const BackupUploadOutcome outcome = checkUploadReply(c.response);
    EXPECT_EQ(outcome.success, c.success) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.errorString, c.text) << c.name;
  }
}

TEST(BackupRequestTest, TheAccountKeyAndFileNameAreEncodedAsQueryValues) {
  // "&", "=" and "/" become %26, %3D and %2F, so a key or file name cannot add or replace a query
  // parameter; dots are left as they are.
  EXPECT_EQ(backupListPathAndQuery("ab&file_name=../x"), "/kavor_restore_list.php?key=ab%26file_name%3D..%2Fx");
  EXPECT_EQ(backupFilePathAndQuery("k=1", "20240131_2359&key=other"),
            "/kavor_restore_file.php?key=k%3D1&file_name=20240131_2359%26key%3Dother");
  EXPECT_EQ(backupUrl("127.0.0.1:8443", "/kavor_backup.php"), "https://127.0.0.1:8443/kavor_backup.php");
}

TEST_F(BackupRepliesTest, TheUploadBodyCarriesSerialArchiveAndKey) {
  const std::string archive = archiveText();
  // In the serial, the space becomes %20 and the slash %2F. The key is carried unchanged, as the
  // checks below show.
  const std::string body = uploadBody("SER IAL/1", archive, "acct-key");
  const json parsed = json::parse(body);
  ASSERT_TRUE(parsed.is_object());
  ASSERT_EQ(parsed.size(), 1u);
  const json& payload = parsed.at("payload");
  EXPECT_EQ(payload.size(), 3u);
  EXPECT_EQ(payload.at("serial"), "SER%20IAL%2F1");
  EXPECT_EQ(payload.at("key"), "acct-key");
  // The content is the archive text in base64, and decoding it must give that text back byte for
  // byte.
  const auto content = base64Decode(payload.at("content").get<std::string>());
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), archive);
  // Compact JSON, no line breaks.
  EXPECT_EQ(body.find('\n'), std::string::npos);
}

TEST_F(BackupRepliesTest, AnUploadCarriesNothingTheImportWouldRefuse) {
  startWithSample("");
  ConfigurationDictionary dictionary = config().createSaveDictionary(false, false);
  // uploadContentFor gives the archive text only when it can be read back. Otherwise it gives a
  // refusal text and no archive.
  const UploadContent good = uploadContentFor(dictionary);
  ASSERT_TRUE(good.archiveText);
  EXPECT_TRUE(good.refusal.empty());

  // A damaged store can give two groups with one number; such a copy could
  // never be restored, so it is not made.
  json groups = *dictionary.groupData;
  auto& items = groups["$root"]["array"];
  // The first group is appended a second time, so two groups share one number.
  items.push_back(items[0]);
  dictionary.groupData = groups;
  const UploadContent refused = uploadContentFor(dictionary);
  EXPECT_FALSE(refused.archiveText);
  EXPECT_NE(refused.refusal.find("could not be read back"), std::string::npos) << refused.refusal;
}

}  // namespace
}  // namespace talvo
