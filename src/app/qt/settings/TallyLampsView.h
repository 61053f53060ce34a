#pragma once

#include <QLabel>
#include <QWidget>
#include <array>
#include <string>
#include <string_view>

#include "engine/ZRKAudioHandlerDelegate.h"

namespace talvo {

// The 128 tally lamps: lamp i shows tally number i, red on program, green on
// preview, grey otherwise. All grey until the first tally report.
class TallyLampsView final : public QWidget {
  Q_OBJECT
 public:
  explicit TallyLampsView(QWidget* parent = nullptr);
  // Lamp 1..128; `image` "circle-red", "circle-green" or "circle-grey".
  void setLamp(int lamp, std::string_view image);
  std::string_view lamp(int lamp) const { return images_.at(static_cast<std::size_t>(lamp - 1)); }
  QLabel* lampLabel(int lamp) const { return labels_.at(static_cast<std::size_t>(lamp - 1)); }

 private:
  std::array<QLabel*, kTallyCount> labels_{};
  std::array<std::string_view, kTallyCount> images_{};
};

}  // namespace talvo
