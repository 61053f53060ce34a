/*
 * Maps the stored tally and GPIO source types to control states and lamp names, and keeps the
 * enabled-user count label current. The count is posted to the main executor and checked against a
 * weak reference to alive_. A count queued before this object is destroyed therefore does nothing.
 * refreshFeatureControls hands the preference to the engine, queues the count, notifies the
 * observer, then runs the monitoring refresh.
 */
#include "app/core/settings/FieldEnabling.h"

#include "model/ConfigurationEngine.h"
#include "model/ZRKConfiguration.h"
#include "platform/MainExecutor.h"

namespace talvo {

namespace {

constexpr int kSourceOff = -1;
constexpr int kTSLTallyType = 5;
constexpr int kTSLGPIOType = 1;

}  // namespace

TallyGPIOFieldStates tallyGPIOFieldStates(int tallyType, int gpioType) {
  TallyGPIOFieldStates states;
  // Type -1 is off. TSL tally (5) enables the status label and the port but not the IP address,
  // while every other type that is not off uses the IP address instead.
  states.tallyStatusLabel = tallyType != kSourceOff;
  states.tallyPort = tallyType == kTSLTallyType;
  states.tallyIPAddress = tallyType != kSourceOff && tallyType != kTSLTallyType;
  // The GPIO port is enabled only for TSL (1); the IP address is enabled for any type that is not
  // off, TSL included.
  states.gpioPort = gpioType == kTSLGPIOType;
  states.gpioIPAddress = gpioType != kSourceOff;
  return states;
}

std::string_view sourceStatusLamp(int sourceType, int status) {
  if (sourceType == kSourceOff) return kLampNone;
  // Any other status, 0 included, shows no state.
  if (status == 1) return kLampConnected;
  if (status == 2) return kLampError;
  return kLampNone;
}

std::string enabledCountText(int count) { return std::to_string(count) + "/\u221E Enabled"; }

void FieldEnabling::refreshFeatureControls() {
  if (context_.engine) context_.engine->newFeatureSettings(context_.configuration.userPreference());
  showEnabledCount();
  changed();
  if (kavorRefresh_) kavorRefresh_();
}

TallyGPIOFieldStates FieldEnabling::fieldStates() const {
  const ZRKUserPreference& preference = context_.configuration.userPreference();
  return tallyGPIOFieldStates(preference.tallyType, preference.gpioType);
}

void FieldEnabling::showEnabledCount() {
  // Queued so that it counts after the edit that caused it has settled.
  mainExecutor_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    // The lambda captures this as a raw pointer, so the expired check must come before any member
    // is touched.
    if (alive.expired()) return;
    const int count = context_.configuration.enabledUserCount();
    if (context_.engine) context_.engine->setNumberEnabled(count);
    enabledText_ = enabledCountText(count);
    changed();
  });
}

void FieldEnabling::tallyStatus(int status) {
  tallyStatus_ = status;
  changed();
}

void FieldEnabling::gpioStatus(int status) {
  gpioStatus_ = status;
  changed();
}

std::string_view FieldEnabling::tallyLamp() const {
  return sourceStatusLamp(context_.configuration.userPreference().tallyType, tallyStatus_);
}

std::string_view FieldEnabling::gpioLamp() const {
  return sourceStatusLamp(context_.configuration.userPreference().gpioType, gpioStatus_);
}

}  // namespace talvo
