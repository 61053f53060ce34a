#pragma once

// The general view's and the tally-and-GPIO view's server-wide settings:
// server name, UDP port, sample rate, tally and GPIO source with their
// addresses and ports. Each change is checked, stored in the preference
// record, saved at once and handed to the engine; a refused one shows its
// alert and changes nothing.

#include <array>
#include <string>
#include <vector>

#include "app/core/settings/SettingsWindowSeams.h"

namespace talvo {

// What the fields show, filled from the preference record.
struct GeneralSettingsControls {
  std::string serverName;
  std::string udpPort;
  std::string tallyIPAddress;
  std::string tallyPort;  // empty for the default port
  std::string gpioIPAddress;
  std::string gpioPort;    // empty for the default port
  int tallyTypeIndex = 0;  // into tallyTypeItems(): the type + 1
  int gpioTypeIndex = 0;   // into gpioTypeItems(): the type + 1
  std::string sampleRate;
};

// The four tally and GPIO fields, by the identifier the checks know them by.
enum class TallyGPIOField { tallyIPAddress, tallyPort, gpioIPAddress, gpioPort };

struct FieldCheck {
  bool accepted = true;   // false: the field stays in editing, the record keeps its value
  std::string shownText;  // what the field shows once accepted
};

class GeneralSettings {
 public:
  static constexpr int kDefaultTallyPort = 20110;
  static constexpr int kDefaultGPIOPort = 9800;
  static constexpr int kSonyTallyType = 6;

  explicit GeneralSettings(SettingsContext& context) : context_(context) {}

  static const std::vector<std::string>& tallyTypeItems();
  static const std::vector<std::string>& gpioTypeItems();
  static const std::vector<std::string>& sampleRateItems();

  GeneralSettingsControls controls() const;

  // A new name other than by letter case alone is stored, saved and pushed.
  bool serverNameChanged(const std::string& text);
  // Empty or 0 restores the default port; 1..65535 is taken; anything else
  // is refused with an alert. True when the port was stored.
  bool udpPortNumberChanged(const std::string& text);
  // A rate text not beginning with "48" runs at 44.1 kHz and remembers it.
  bool sampleRateChosen(const std::string& text);
  // Index into tallyTypeItems() / gpioTypeItems().
  bool tallyTypeChosen(int index);
  bool gpioTypeChosen(int index);
  // Checks and applies one tally or GPIO field as the user leaves it.
  FieldCheck validateField(TallyGPIOField field, const std::string& text);

 private:
  void refuse(const std::string& title, const std::string& text);
  void tallyChanged();
  void gpioChanged();

  SettingsContext& context_;
};

}  // namespace talvo
