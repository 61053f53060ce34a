#pragma once

// The XML documents of the two HTTP-polled sources, read into plain values.
// A document that is not well-formed XML gives nullopt and changes nothing.

#include <optional>
#include <string_view>
#include <vector>

namespace talvo {

// vMix: the numbers inside every "active" and "preview" element, in
// document order.
struct VmixTallyItem {
  bool preview = false;
  long long number = 0;
};
std::optional<std::vector<VmixTallyItem>> parseVmixDocument(std::string_view xml);

// TriCaster: every "column" element that has "index", "on_pgm" and
// "on_prev", in document order; value 1 when on program, else 2 when on
// preview, else 0.
struct TricasterColumn {
  long long index = 0;
  int value = 0;
};
std::optional<std::vector<TricasterColumn>> parseTricasterDocument(std::string_view xml);

}  // namespace talvo
