// The backup client against a fake HTTPS backup service on 127.0.0.1, with
// a certificate authority made for the test and handed over as tls.ca_file.

#include <gtest/gtest.h>

#include <fstream>

#include "backup/BackupRestore.h"
#include "backup/BackupTestSupport.h"
#include "backup/FakeBackupService.h"
#include "backup/HousekeepingTick.h"
#include "backup/ZRKKavorBackupToCloud.h"
#include "platform/MainExecutor.h"
#include "platform/SerialQueue.h"

namespace talvo {
namespace {

using namespace backup_test;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The key holds '+', '&' and '=', so the list and fetch tests can check it is percent-encoded in
// the query (they expect %2B, %26 and %3D) rather than split into extra parameters.
constexpr const char* kAccountKey = "acct+key&1=2";

// Fixture for every test here: besides the sample configuration it writes the test authority's
// certificate to ca.pem, so a client built by setupFor trusts a FakeBackupService made from the
// same certificates_.
class BackupServiceTest : public BackupConfigFixture {
 protected:
  void SetUp() override {
    BackupConfigFixture::SetUp();
    // The certificates come first; the fake services below are built from certificates_, so their
    // server certificate chains to the authority written to ca.pem.
    certificates_ = makeTestCertificates();
    std::ofstream(path("ca.pem")) << certificates_.caPem;
  }

  // Points a client setup at the given service; an empty caFile falls back to the fixture's
  // ca.pem, which the untrusted-certificate test overrides with another authority's file.
  BackupClientSetup setupFor(const FakeBackupService& service, std::string caFile = {}) {
    BackupClientSetup setup;
    setup.host = service.host();
    setup.signingKey = kSigningKey;
    setup.caFile = caFile.empty() ? path("ca.pem").string() : caFile;
    // Given in lower case; the upload test expects "SRV-0042" in the payload, so the client is
    // expected to upper-case it.
    setup.machineSerial = "srv-0042";
    // Locale and zone are pinned so the list test can expect one fixed formatted date for a listed
    // file name.
    setup.dateLocale = "en_GB";
    setup.dateTimeZone = "GMT";
    return setup;
  }

  // Tests that skip this call check that without an account key nothing is sent.
  void storeAccountKey() { store_->setValue(kKavorBackupKey, kAccountKey); }

  TestCertificates certificates_;
  RecordingBackupDelegate delegate_;
};

// Signs like the service: X-Talvo-Signature is the HMAC of the exact body under kSigningKey, so a
// body changed afterwards no longer matches. The signature is the last header, which the unsigned
// case relies on when it pops the back.
FakeReply signedJson(const std::string& body, int status = 200) {
  return FakeReply{
      status,
      {{"Content-Type", "application/json"}, {"X-Talvo-Signature", ZRKHelpers::hmacForKeyAndData(kSigningKey, body)}},
      body};
}

// One upload goes out as a single signed POST, and its content is decoded back into the three
// sample users, the second being "up-bob".
TEST_F(BackupServiceTest, AnUploadSendsTheSignedConfigurationTheServiceCanRestore) {
  startWithSample("up-");
  storeAccountKey();
  FakeBackupService service(certificates_, [](const SeenRequest&) {
    return FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  ZRKKavorBackupToCloud client(&delegate_, setupFor(service), *store_);
  // The off reason is streamed so a failure here shows why the client is off.
  ASSERT_TRUE(client.isConfigured()) << client.offReason();
  EXPECT_TRUE(client.canUpload());

  client.kavorBackupToCloud(config().createSaveDictionary(false, false));
  ASSERT_TRUE(delegate_.waitForResults(1));
  ASSERT_EQ(delegate_.uploads.size(), 1u);
  EXPECT_TRUE(delegate_.uploads[0].success) << delegate_.uploads[0].text;
  // The test expects status 0 for this successful upload, although the service answered 200.
  EXPECT_EQ(delegate_.uploads[0].status, 0);

  const std::vector<SeenRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  const SeenRequest& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/kavor_backup.php");
  // Headers are looked up by lower-case names, while the replies above set mixed-case ones.
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("x-talvo-signature"), ZRKHelpers::hmacForKeyAndData(kSigningKey, request.body));
  const json body = json::parse(request.body);
  EXPECT_EQ(body.at("payload").at("serial"), "SRV-0042");
  EXPECT_EQ(body.at("payload").at("key"), kAccountKey);
  // What the service stores restores this server's configuration elsewhere.
  const auto archive = base64Decode(body.at("payload").at("content").get<std::string>());
  ASSERT_TRUE(archive);
  const auto dictionary = configurationDictionaryFromText(std::string(archive->begin(), archive->end()));
  ASSERT_TRUE(dictionary);
  const auto decoded = decodeConfiguration(*dictionary);
  ASSERT_TRUE(decoded && decoded->users);
  ASSERT_EQ(decoded->users->size(), 3u);
  EXPECT_EQ((*decoded->users)[1].userName(), "up-bob");
  // The account key never reaches the request line.
  EXPECT_EQ(request.target.find("acct"), std::string::npos);
}

// A 200 reply whose type is not the expected one still fails; the delegate's text names the type
// that came back, and the completion also sees a failure.
TEST_F(BackupServiceTest, AnUploadReplyOfAnotherTypeIsAFailure) {
  startWithSample("");
  storeAccountKey();
  FakeBackupService service(certificates_, [](const SeenRequest&) {
    return FakeReply{200, {{"Content-Type", "text/html"}}, "<html>maintenance</html>"};
  });
  ZRKKavorBackupToCloud client(&delegate_, setupFor(service), *store_);
  std::optional<BackupUploadOutcome> finished;
  client.kavorBackupToCloud(config().createSaveDictionary(false, false),
                            [&](const BackupUploadOutcome& outcome) { finished = outcome; });
  ASSERT_TRUE(delegate_.waitForResults(1));
  EXPECT_FALSE(delegate_.uploads[0].success);
  EXPECT_EQ(delegate_.uploads[0].status, 0);
  EXPECT_EQ(delegate_.uploads[0].text, "Bad response type, error is text/html");
  // finished is read only after stop(), so the completion's write is done before the check.
  client.stop();  // the completion ran before stop returns
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->success);
}

TEST_F(BackupServiceTest, ListAndFetchRestoreTheChosenConfiguration) {
  // The copy on the service comes from another server.
  startWithSample("old-");
  // Captures the "old-" sample as archive text before the store is replaced.
  const std::string storedArchive = configurationFileText(config().createSaveDictionary(false, false));
  // Dropping the configuration and deleting the store file lets the "new-" sample start from an
  // empty store, so only a real restore can bring the old names back.
  config_.reset();
  std::filesystem::remove(storeFile());
  store_ = std::make_unique<PreferencesStore>(storeFile());
  store_->open();
  startWithSample("new-");
  storeAccountKey();

  // Routes by target: the list path gets two file names, any other request gets the stored archive
  // as a signed file reply.
  FakeBackupService service(certificates_, [&](const SeenRequest& request) {
    if (request.target.starts_with("/kavor_restore_list.php")) {
      return signedJson(R"({"payload":["20240131_2359","20240201_0830"]})");
    }
    return signedJson(restoreFileBody(storedArchive));
  });
  ZRKKavorBackupToCloud client(&delegate_, setupFor(service), *store_);

  client.retrieveBackupList();
  ASSERT_TRUE(delegate_.waitForResults(1));
  ASSERT_EQ(delegate_.lists.size(), 1u);
  ASSERT_TRUE(delegate_.lists[0].success) << delegate_.lists[0].text;
  ASSERT_EQ(delegate_.lists[0].files->size(), 2u);
  // The first name is shown as a date formatted under the en_GB locale and GMT set in setupFor.
  EXPECT_EQ((*delegate_.lists[0].files)[0].fileDateString, "31 Jan 2024, 23:59");
  // The second entry is chosen, so the fetch request must carry exactly its fileName as file_name.
  const std::string chosen = (*delegate_.lists[0].files)[1].fileName;

  client.restoreBackupFile(chosen);
  ASSERT_TRUE(delegate_.waitForResults(2));
  ASSERT_EQ(delegate_.files.size(), 1u);
  const auto& fetched = delegate_.files[0];
  ASSERT_TRUE(fetched.success) << fetched.text;

  const std::vector<SeenRequest> seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  // kAccountKey traced through encoding: '+' becomes %2B, '&' %26 and '=' %3D, giving
  // "acct%2Bkey%261%3D2".
  EXPECT_EQ(seen[0].target, "/kavor_restore_list.php?key=acct%2Bkey%261%3D2");
  EXPECT_EQ(seen[1].target, "/kavor_restore_file.php?key=acct%2Bkey%261%3D2&file_name=20240201_0830");
  EXPECT_EQ(seen[1].body, "");
  // The GET list request carries no signature header; the upload test shows the POST does.
  EXPECT_EQ(seen[0].headers.count("x-talvo-signature"), 0u);

  // The delegate's result is passed as it came; success here replaces the "new-" users and
  // channels with the "old-" ones.
  const RestoreReport report = restoreFetchedConfiguration(config(), fetched.success, fetched.dictionary, fetched.text);
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(userNames(config()), (std::vector<std::string>{"old-ann", "old-bob", "old-cat"}));
  EXPECT_EQ(config().configuredChannels().front().fullLabel(), "old-Chan 0");
  // Already on the service: the restore does not ask for another upload.
  EXPECT_FALSE(config().kavorBackupNeeded());
}

TEST_F(BackupServiceTest, TamperedTruncatedOrOversizedRepliesAreRefusedAndChangeNothing) {
  startWithSample("old-");
  const std::string storedArchive = configurationFileText(config().createSaveDictionary(false, false));
  config_.reset();
  std::filesystem::remove(storeFile());
  store_ = std::make_unique<PreferencesStore>(storeFile());
  store_->open();
  startWithSample("live-");
  storeAccountKey();
  // Flushed before the snapshot, so storeBefore and the final comparison both see the store after
  // the key was set.
  store_->synchronize();
  const std::string storeBefore = storeText();
  const std::vector<std::string> usersBefore = userNames(config());

  const std::string good = restoreFileBody(storedArchive);
  std::string flipped = good;
  // Always changes exactly one character: the middle one becomes 'B' if it was 'A', else 'A'; for
  // a 200-character body that is index 100.
  flipped[good.size() / 2] = flipped[good.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    FakeReply reply;
    std::string textStart;
  };
  // Body changed after signing, so the header carries the original body's signature.
  FakeReply tampered = signedJson(good);
  tampered.body = flipped;  // signature of the original
  FakeReply truncated = signedJson(good);
  // The last 40 characters are cut but the full body's signature is kept.
  truncated.body = good.substr(0, good.size() - 40);
  // Re-signed after cutting, so the signature verifies and the JSON parse is what must fail.
  FakeReply truncatedResigned = signedJson(good.substr(0, good.size() - 40));
  FakeReply unsigned_ = signedJson(good);
  // Drops the signature header, which signedJson puts last.
  unsigned_.headers.pop_back();
  // Correctly signed, so only the transport's size limit can refuse it: 8192 extra bytes exceed
  // the 4096 of headroom set below.
  FakeReply oversized = signedJson(good + std::string(8192, ' '));
  const Case cases[] = {
      {"tampered", tampered, "Content signature does not verify"},
      {"truncated", truncated, "Content signature does not verify"},
      {"truncated and re-signed", truncatedResigned, "JSON parse error"},
      {"unsigned", unsigned_, "Can't get content signature from HTTP header"},
      {"oversized", oversized, "Error retrieving backup file, error is The reply is larger than"},
  };
  std::size_t index = 0;
  // The handler reads cases[index] by reference, so the loop's index picks which reply the next
  // request gets.
  FakeBackupService service(certificates_, [&](const SeenRequest&) { return cases[index].reply; });
  BackupClientSetup setup = setupFor(service);
  // Limit of good.size() + 4096: for a 1000-byte body that is 5096, which the other cases fit and
  // the 9192-byte oversized body does not.
  auto transport = std::make_unique<CurlHttpsTransport>(
      CurlTransportOptions{.caFile = setup.caFile, .maxReplyBytes = good.size() + 4096});
  ZRKKavorBackupToCloud client(&delegate_, setup, *store_, std::move(transport));

  for (index = 0; index < std::size(cases); ++index) {
    client.restoreBackupFile("20240131_2359");
    // Results accumulate over the loop, so case index waits for index + 1 of them.
    ASSERT_TRUE(delegate_.waitForResults(index + 1));
    const auto& result = delegate_.files[index];
    EXPECT_FALSE(result.success) << cases[index].name;
    EXPECT_FALSE(result.dictionary) << cases[index].name;
    // rfind(prefix, 0) == 0 means the text starts with the expected prefix.
    EXPECT_EQ(result.text.rfind(cases[index].textStart, 0), 0u) << cases[index].name << ": " << result.text;
    const RestoreReport report = restoreFetchedConfiguration(config(), result.success, result.dictionary, result.text);
    EXPECT_FALSE(report.ok);
  }
  // After five refused replies neither the users nor the stored preferences have changed.
  EXPECT_EQ(userNames(config()), usersBefore);
  EXPECT_EQ(storeText(), storeBefore);
}

// Fetched content that is no configuration: the user reads that it cannot
// be unarchived, the log says why, and a secret that the content quotes
// where it fails (here the account key as a record's type) is not shown.
TEST_F(BackupServiceTest, AFetchedFileThatIsNoConfigurationIsRefusedAndTheLogSaysWhy) {
  startWithSample("live-");
  storeAccountKey();
  json stored = json::parse(configurationFileText(config().createSaveDictionary(false, false)));
  // Walks the archive JSON to the array of records under chanData.
  auto& channels = stored["$root"]["obj"]["chanData"]["$root"]["array"];
  ASSERT_FALSE(channels.empty());
  // Puts the account key where the first channel record's type name goes, so the unarchiver fails
  // on a type that is a secret and the log must show "(...)" instead.
  channels[0]["obj"]["$class"] = kAccountKey;
  const std::vector<std::string> usersBefore = userNames(config());
  FakeBackupService service(certificates_,
                            [&](const SeenRequest&) { return signedJson(restoreFileBody(stored.dump())); });
  ZRKKavorBackupToCloud client(&delegate_, setupFor(service), *store_);
  // Created before the fetch so the observer is in place when the failure is logged.
  BackupLogLines log;

  client.restoreBackupFile("20240131_2359");
  ASSERT_TRUE(delegate_.waitForResults(1));
  const auto& result = delegate_.files[0];
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.dictionary);
  EXPECT_EQ(result.text, "Can't unarchive file data");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"The configuration fetched from the online backup cannot be "
                                      "unarchived: 'chanData' holds a record of the unknown type '(...)'"}));
  EXPECT_FALSE(restoreFetchedConfiguration(config(), result.success, result.dictionary, result.text).ok);
  EXPECT_EQ(userNames(config()), usersBefore);
}

TEST_F(BackupServiceTest, AServiceWhoseCertificateIsNotTrustedGetsNothing) {
  startWithSample("");
  storeAccountKey();
  // The service's certificate comes from an authority the client does not know.
  const TestCertificates stranger = makeTestCertificates("Unknown CA");
  std::ofstream(path("other-ca.pem")) << stranger.caPem;
  FakeBackupService service(certificates_, [](const SeenRequest&) { return signedJson(R"({"payload":[]})"); });
  ZRKKavorBackupToCloud client(&delegate_, setupFor(service, path("other-ca.pem").string()), *store_);

  client.retrieveBackupList();
  ASSERT_TRUE(delegate_.waitForResults(1));
  EXPECT_FALSE(delegate_.lists[0].success);
  EXPECT_EQ(delegate_.lists[0].text.rfind("Error retrieving backup list, error is ", 0), 0u);
  // The handshake fails, so the service sees a failed connection and never records a request.
  EXPECT_TRUE(service.waitForFailedConnections(1));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(BackupServiceTest, WithoutAnAccountKeyNothingIsSentOrReported) {
  startWithSample("");
  auto transport = std::make_unique<ManualTransport>();
  // Reference kept before ownership moves to the client, so the test can inspect the queue later.
  ManualTransport& requests = *transport;
  BackupClientSetup setup;
  setup.host = "127.0.0.1:1";
  setup.signingKey = kSigningKey;
  ZRKKavorBackupToCloud client(&delegate_, setup, *store_, std::move(transport));
  EXPECT_FALSE(client.canUpload());
  bool finished = false;
  client.kavorBackupToCloud(config().createSaveDictionary(false, false),
                            [&](const BackupUploadOutcome& outcome) { finished = !outcome.success; });
  client.retrieveBackupList();
  client.restoreBackupFile("20240131_2359");
  EXPECT_TRUE(requests.requests.empty());
  // None of the three calls reaches the delegate; only the upload's completion is told of the
  // failure.
  EXPECT_EQ(delegate_.total(), 0u);
  EXPECT_TRUE(finished);  // the caller still learns that nothing went out

  // An empty key counts as none.
  store_->setValue(kKavorBackupKey, "");
  // After the key is set to "", a list call must still send nothing.
  client.retrieveBackupList();
  EXPECT_TRUE(requests.requests.empty());
}

TEST_F(BackupServiceTest, WithoutAServiceOrSigningKeyBackupIsOffAndSaysWhy) {
  startWithSample("");
  storeAccountKey();
  struct Case {
    std::string host, key, reasonPart;
  };
  // Empty host, empty signing key, and a host carrying a path and query; each reason must name the
  // setting at fault.
  const Case cases[] = {{"", kSigningKey, "backup.host"},
                        {"backup.example:443", "", "backup.signing_key"},
                        {"evil.example/path?x=", kSigningKey, "backup.host"}};
  for (const auto& c : cases) {
    auto transport = std::make_unique<ManualTransport>();
    ManualTransport& requests = *transport;
    RecordingBackupDelegate delegate;
    BackupClientSetup setup;
    setup.host = c.host;
    setup.signingKey = c.key;
    ZRKKavorBackupToCloud client(&delegate, setup, *store_, std::move(transport));
    EXPECT_FALSE(client.isConfigured());
    EXPECT_FALSE(client.canUpload());
    EXPECT_NE(client.offReason().find(c.reasonPart), std::string::npos) << client.offReason();
    client.retrieveBackupList();
    EXPECT_TRUE(requests.requests.empty());
    ASSERT_EQ(delegate.lists.size(), 1u);
    EXPECT_FALSE(delegate.lists[0].success);
    // Unlike a missing account key, an unconfigured client does report to the delegate, with its
    // off reason as text.
    EXPECT_EQ(delegate.lists[0].text, client.offReason());
  }
}

// What follows a failed upload depends on whether trying again can help.
TEST_F(BackupServiceTest, AFailedUploadSaysWhetherTryingAgainCanHelp) {
  startWithSample("");
  ConfigurationDictionary refusedContent = config().createSaveDictionary(false, false);
  // A copy of the group JSON, edited and written back so the other cases keep the original groups.
  nlohmann::json groups = *refusedContent.groupData;
  // Appending a copy of the first group yields two groups with one number, which the upload's
  // checks refuse before sending.
  groups["$root"]["array"].push_back(groups["$root"]["array"][0]);  // two groups with one number
  refusedContent.groupData = groups;
  struct Case {
    const char* name;
    std::string host;
    bool accountKey;
    std::optional<ConfigurationDictionary> dictionary;
    BackupUploadFailure failure;
  };
  const Case cases[] = {
      {"the service answers 500", "127.0.0.1:1", true, config().createSaveDictionary(false, false),
       BackupUploadFailure::service},
      {"no backup service is set", "", true, config().createSaveDictionary(false, false),
       BackupUploadFailure::cannotUpload},
      {"content the checks refuse", "127.0.0.1:1", true, refusedContent, BackupUploadFailure::cannotUpload},
      {"no account key", "127.0.0.1:1", false, config().createSaveDictionary(false, false),
       BackupUploadFailure::nothingToSend},
  };
  for (const auto& c : cases) {
    store_->setValue(kKavorBackupKey, c.accountKey ? kAccountKey : "");
    auto transport = std::make_unique<ManualTransport>();
    ManualTransport& requests = *transport;
    BackupClientSetup setup;
    setup.host = c.host;
    setup.signingKey = kSigningKey;
    RecordingBackupDelegate delegate;
    ZRKKavorBackupToCloud client(&delegate, setup, *store_, std::move(transport));
    std::optional<BackupUploadOutcome> outcome;
    client.kavorBackupToCloud(c.dictionary, [&](const BackupUploadOutcome& o) { outcome = o; });
    // The test expects only the 500 case to reach the transport; the others must have set outcome
    // already, with no request queued.
    if (requests.pendingCount() == 1) {
      HttpsResponse down;
      down.transportOk = true;
      down.status = 500;
      down.headers = {{"Content-Type", "text/plain"}};
      requests.answer(down);
    }
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_FALSE(outcome->success) << c.name;
    EXPECT_EQ(outcome->failure, c.failure) << c.name;
    // nothingToSend is the one failure that leaves the delegate silent.
    EXPECT_EQ(delegate.uploads.size(), c.failure == BackupUploadFailure::nothingToSend ? 0u : 1u) << c.name;
  }
}

TEST_F(BackupServiceTest, SecretsNeverReachAResultText) {
  startWithSample("");
  store_->setValue(kKavorBackupKey, "TopSecretAccount");
  auto transport = std::make_unique<ManualTransport>();
  ManualTransport& requests = *transport;
  BackupClientSetup setup;
  setup.host = "127.0.0.1:1";
  setup.signingKey = "TopSecretSigning";
  ZRKKavorBackupToCloud client(&delegate_, setup, *store_, std::move(transport));
  client.retrieveBackupList();
  client.kavorBackupToCloud(config().createSaveDictionary(false, false));
  // List first, upload second; answer() takes the oldest request, so the loop answers them in that
  // order.
  ASSERT_EQ(requests.requests.size(), 2u);
  // A transport error that quotes what it was given.
  for (int i = 0; i < 2; ++i) {
    HttpsResponse failure;
    // The error quotes the request's URL, which carries the account key in its query, plus both
    // secrets by name.
    failure.transportError = "failed for " + requests.requests[static_cast<std::size_t>(i)].url +
                             " with TopSecretAccount and TopSecretSigning";
    requests.answer(failure);
  }
  ASSERT_EQ(delegate_.lists.size(), 1u);
  ASSERT_EQ(delegate_.uploads.size(), 1u);
  for (const std::string& text : {delegate_.lists[0].text, delegate_.uploads[0].text}) {
    EXPECT_EQ(text.find("TopSecret"), std::string::npos) << text;
    // Secrets are kept out, but the text must still say something.
    EXPECT_FALSE(text.empty());
  }
}

// The housekeeping tick with the real backup client: every upload it starts
// is counted, and the test waits for each answer before time moves on.
class TickWithService {
 public:
  // Wraps the client in a counting target and hands the tick the same clock the test advances, a
  // serial queue and a headless main executor; the tick starts at once.
  TickWithService(ZRKConfiguration& configuration, ManualClock& clock, ZRKKavorBackupToCloud& client)
      : clock_(clock), counting_(client, main_) {
    tick_ = std::make_unique<HousekeepingTick>(HousekeepingParts{.clock = clock,
                                                                 .queue = queue_,
                                                                 .mainExecutor = main_,
                                                                 .configuration = configuration,
                                                                 .backup = counting_,
                                                                 .monitor = noStatus_,
                                                                 .monitorStatus = {}});
    tick_->start();
  }
  // The tick is stopped before its parts, declared earlier, are destroyed.
  ~TickWithService() { tick_->stop(); }

  // Moves the clock a second at a time, as the main loop and the transport
  // would follow it. A tick that uploads more often than `mostUploads` in
  // all ends the walk with a failure there and then: uploading on and on,
  // each answer awaited, would otherwise run past any test's time limit.
  void advanceBy(std::chrono::seconds span, int mostUploads) {
    // Steps from 1 s up to span inclusive, so 1000s makes 1000 steps.
    for (auto done = 1s; done <= span; done += 1s) {
      clock_.advance(1s);
      // Runs work due at this second before waiting on any upload it started.
      main_.drain();
      // Drains the main executor until every started upload is counted as answered, failing after
      // 30 s.
      ASSERT_TRUE(main_.drainUntil([&] { return counting_.answered.load() == counting_.started.load(); }, 30s))
          << "upload " << counting_.started.load() << " had no answer within 30 s";
      // A second drain runs what the tick posted on handling the answer, before the clock moves
      // again.
      main_.drain();
      // Checked every second, so a runaway tick fails at the second it passes the limit.
      ASSERT_LE(counting_.started.load(), mostUploads)
          << "upload " << counting_.started.load() << " started " << done.count() << " s into the walk";
    }
  }

 private:
  // Forwards to the real client while counting uploads started and answers seen.
  class CountingTarget final : public BackupUploadTarget {
   public:
    CountingTarget(ZRKKavorBackupToCloud& client, HeadlessMainExecutor& main) : client_(client), main_(main) {}
    bool canUpload() const override { return client_.canUpload(); }
    void kavorBackupToCloud(const std::optional<ConfigurationDictionary>& dictionary,
                            std::function<void(const BackupUploadOutcome&)> finished) override {
      // Counted before the call, so an answer arriving at once still finds started ahead of
      // answered.
      ++started;
      client_.kavorBackupToCloud(dictionary, [this, finished](const BackupUploadOutcome& outcome) {
        if (finished) finished(outcome);
        // Counted on the main thread, behind the tick's own handling of the
        // answer, and waking the wait for it: counted here on the
        // transport's thread, the count could change after the wait had
        // looked and gone back to sleep for its whole 30 s.
        main_.post([this] { ++answered; });
      });
    }
    // Atomic because the test thread reads both while the tick and the main executor change them.
    std::atomic<int> started{0}, answered{0};

   private:
    ZRKKavorBackupToCloud& client_;
    HeadlessMainExecutor& main_;
  };
  class NoStatus final : public MonitorStatusTarget {
   public:
    void sendStatusToMonitor(int) override {}
  };

  ManualClock& clock_;
  // Members are built in declaration order: the pool before the queue that uses it, main_ before
  // counting_, which keeps a reference to it, and tick_ last.
  IoContextPool pool_{1};
  SerialQueue queue_{pool_, "com.brenwick.deraruzever.delegate_bgqueue"};
  HeadlessMainExecutor main_;
  CountingTarget counting_;
  NoStatus noStatus_;
  std::unique_ptr<HousekeepingTick> tick_;
};

TEST_F(BackupServiceTest, TheTickRetriesAFailingServiceAtEveryTick) {
  startWithSample("");
  storeAccountKey();
  config().userPreference().enableOnlineBackup = true;
  std::mutex timesMutex;
  std::vector<double> times;
  // Request times are recorded relative to this clock reading.
  const double t0 = clock_.nowSeconds();
  FakeBackupService service(certificates_, [&](const SeenRequest&) {
    std::lock_guard lock(timesMutex);
    times.push_back(clock_.nowSeconds() - t0);
    // Down for the first three requests.
    return times.size() <= 3 ? FakeReply{500, {{"Content-Type", "text/plain"}}, "down"}
                             : FakeReply{200, {{"Content-Type", "text/plain"}}, "OK"};
  });
  ZRKKavorBackupToCloud client(&delegate_, setupFor(service), *store_);
  BackupLogLines log;
  {
    TickWithService tick(config(), clock_, client);
    config().saveConfig(false, true);  // at t0
    // At most four uploads are allowed; a fifth would mean the tick kept uploading after success.
    tick.advanceBy(1000s, 4);
  }
  std::lock_guard lock(timesMutex);
  // The test expects the first upload 310 s after the save and a retry every 10 s until the fourth
  // succeeds.
  EXPECT_EQ(times, (std::vector<double>{310, 320, 330, 340}));
  EXPECT_FALSE(config().kavorBackupNeeded());
  ASSERT_EQ(delegate_.uploads.size(), 4u);
  EXPECT_TRUE(delegate_.uploads[3].success);
  const auto lines = log.lines();
  // Only the first failure and the recovery are logged; the repeated 500s add no lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("failed (HTTP 500)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("succeeded again"), std::string::npos) << lines[1];
}

TEST_F(BackupServiceTest, WithoutAServiceTheTicksUploadIsReportedOnceAndTriedAgainOnlyAfterASave) {
  startWithSample("");
  storeAccountKey();  // monitoring's account key, but no backup service
  config().userPreference().enableOnlineBackup = true;
  BackupClientSetup setup;
  setup.signingKey = kSigningKey;
  // No host in the setup, so the client is off before any upload.
  ZRKKavorBackupToCloud client(&delegate_, setup, *store_);
  ASSERT_FALSE(client.isConfigured());
  BackupLogLines log;
  TickWithService tick(config(), clock_, client);
  config().saveConfig(false, true);
  // A single upload in 3000 s: the failed one is held, not retried each tick.
  tick.advanceBy(3000s, 1);
  ASSERT_EQ(delegate_.uploads.size(), 1u);
  EXPECT_FALSE(delegate_.uploads[0].success);
  EXPECT_EQ(delegate_.uploads[0].text, client.offReason());
  EXPECT_TRUE(config().kavorBackupNeeded()) << "pending, as after any failure, but held";

  // A new save is the change that lets one more attempt through.
  config().saveConfig(false, true);
  tick.advanceBy(1000s, 2);
  EXPECT_EQ(delegate_.uploads.size(), 2u) << "a change is tried once more";
  const auto lines = log.lines();
  // The second attempt fails the same way, so no new line is logged.
  ASSERT_EQ(lines.size(), 1u) << "the same outcome is logged once";
  EXPECT_NE(lines[0].find("no backup service is set"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace talvo
