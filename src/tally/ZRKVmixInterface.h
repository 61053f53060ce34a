#pragma once

// Tally from vMix production software (tally type 4): its state document,
// polled over HTTP, names the active and the preview input.

#include "tally/HttpTallyPoller.h"

namespace talvo {

class ZRKVmixInterface final : public HttpTallyPoller {
 public:
  static constexpr int kTallyType = 4;
  ZRKVmixInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment);

 private:
  void transportFailed(const std::string& description) override;
  void answered(const Answer& answer) override;
  void processVmixXML(const std::string& body);

  // Owned by queue_: the input numbers of the last answer.
  long long currentActive_ = 0;
  long long currentPreview_ = 0;
};

// Tally from a TriCaster switcher (tally type 3): its tally dictionary,
// polled over HTTP, flags each column on program or preview. The first
// failure of a run goes to the log.
class ZRKTricasterInterface final : public HttpTallyPoller {
 public:
  static constexpr int kTallyType = 3;
  ZRKTricasterInterface(ZRKTallyProtocol& delegate, const TallyEnvironment& environment);

 private:
  void transportFailed(const std::string& description) override;
  void answered(const Answer& answer) override;
  void runStateApplied() override { errorActive_ = false; }
  void logOnce(const std::string& text);

  bool errorActive_ = false;  // owned by queue_
};

}  // namespace talvo
