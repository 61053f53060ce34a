// The engine's setters for the preference record beyond the audio devices:
// list access, tally and GPIO settings, and the feature switches that open
// or shut the HTTP service.

#include "engine/ZRKAudioHandler.h"

namespace talvo {

void ZRKAudioHandler::newAnonymousListAccess(const ZRKUserPreference& preference) {
  anonymousListAccess_ = preference.anonymousListAccess;
}

void ZRKAudioHandler::newTallyIPAddress(const ZRKUserPreference& preference) {
  // The status lamp goes neutral first, whatever the tally type.
  tallyStatus(0);
  applyTallySettings(preference);
}

void ZRKAudioHandler::newGPIOIPAddress(const ZRKUserPreference& preference) {
  gpioStatus(0);
  applyGPIOSettings(preference);
}

void ZRKAudioHandler::newFeatureSettings(const ZRKUserPreference& preference) {
  applyTallySettings(preference);
  applyGPIOSettings(preference);
  newServerName(preference.serverName);
  enableEncryption_ = preference.enableEncryption;
  leaveTCPOpen_ = preference.leaveTCPOpen;
  followHttpSettings();
}

TallySettings ZRKAudioHandler::tallySettings() const {
  std::lock_guard lock(settingsMutex_);
  return tallySettings_;
}

GPIOSettings ZRKAudioHandler::gpioSettings() const {
  std::lock_guard lock(settingsMutex_);
  return gpioSettings_;
}

std::uint32_t ZRKAudioHandler::httpSettings() const {
  return (enableEncryption_ ? 2u : 0u) | (leaveTCPOpen_ ? 1u : 0u);
}

void ZRKAudioHandler::followHttpSettings() {
  if (!httpServer_) return;
  if (enableEncryption_ && !leaveTCPOpen_) {
    httpServer_->stopListening();
  } else {
    httpServer_->startListening(udpPort_.load(), httpSettings());
  }
}

void ZRKAudioHandler::followPortChange(std::uint16_t port) {
  if (httpServer_ && !(enableEncryption_ && !leaveTCPOpen_)) httpServer_->startListening(port, httpSettings());
  if (bonjour_) {
    bonjour_->stopService();
    bonjour_->startService(advertisedPort());
  }
}

}  // namespace talvo
