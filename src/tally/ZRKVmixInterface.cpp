#include "tally/ZRKVmixInterface.h"

#include "tally/TallyDocuments.h"
#include "tally/TallyText.h"

namespace talvo {

namespace {

constexpr const char* kXmlType = "text/xml";

}  // namespace

ZRKVmixInterface::ZRKVmixInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment)
    : HttpTallyPoller(delegate, environment, "com.brenwick.deraruzever.vmixqueue", kTallyType, environment.vmixPort,
                      "/api") {}

void ZRKVmixInterface::transportFailed(const std::string&) { setErrorStatus(2); }

void ZRKVmixInterface::answered(const Answer& answer) {
  if (answer.contentType != kXmlType) {
    setErrorStatus(2);
    return;
  }
  processVmixXML(answer.body);
}

void ZRKVmixInterface::processVmixXML(const std::string& body) {
  const auto items = parseVmixDocument(body);
  if (!items) {
    // Not a document: nothing of it is used, and the source is not working.
    setErrorStatus(2);
    return;
  }
  setErrorStatus(1);
  // The array is rebuilt from each answer; it is reported when the input
  // numbers changed, and also when the rebuilt array differs from the last
  // one (an input number that left the range would otherwise leave its lamp
  // lit at the engine).
  const TallyEntries before = tallyArray_;
  tallyArray_.fill(0);
  for (const auto& item : *items) {
    if (item.number < 1 || item.number > kTallyEntries) continue;
    tallyArray_[static_cast<std::size_t>(item.number - 1)] = item.preview ? 2 : 1;
    long long& current = item.preview ? currentPreview_ : currentActive_;
    if (item.number != current) {
      current = item.number;
      tallyChanged_ = true;
    }
  }
  reportTally(tallyChanged_ || before != tallyArray_);
}

ZRKTricasterInterface::ZRKTricasterInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment)
    : HttpTallyPoller(delegate, environment, "com.brenwick.deraruzever.tricasterqueue", kTallyType,
                      environment.tricasterPort, "/v1/dictionary?key=tally") {}

void ZRKTricasterInterface::logOnce(const std::string& text) {
  if (errorActive_) return;
  errorActive_ = true;
  reportMessage(text);
}

void ZRKTricasterInterface::transportFailed(const std::string& description) {
  setErrorStatus(2);
  logOnce("Error communicating with Tricaster, error '" + description + "'");
}

void ZRKTricasterInterface::answered(const Answer& answer) {
  if (answer.contentType != kXmlType) {
    setErrorStatus(2);
    logOnce("Bad response type from Tricaster, got '" + printableForLog(answer.contentType) + "'");
    return;
  }
  const auto columns = parseTricasterDocument(answer.body);
  if (!columns) {
    setErrorStatus(2);
    logOnce("Bad response from Tricaster, the tally document could not be read");
    return;
  }
  errorActive_ = false;
  setErrorStatus(1);
  for (const auto& column : *columns) {
    if (column.index < 0 || column.index > 127) continue;
    tallyChanged_ |= writeEntry(static_cast<int>(column.index), static_cast<std::uint8_t>(column.value));
  }
  reportTally(tallyChanged_);
}

}  // namespace talvo
