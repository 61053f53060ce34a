/*
 * Turns the vMix and TriCaster tally XML, via pugixml, into plain item lists. A document that
 * fails to parse yields nullopt, while a parsed document without matching elements yields an empty
 * vector. eachElement visits every element below the root in document order without recursion.
 */
#include "tally/TallyDocuments.h"

#include <pugixml.hpp>
#include <string>

#include "tally/TallyText.h"

namespace talvo {

namespace {

// pugixml expands only the XML built-in entities and never fetches or
// expands external ones, so a hostile document cannot grow or reach out.
bool load(pugi::xml_document& document, std::string_view xml) {
  return static_cast<bool>(document.load_buffer(xml.data(), xml.size(), pugi::parse_default));
}

// The text directly inside an element (its character data children).
std::string ownText(const pugi::xml_node& node) {
  std::string text;
  // Text inside nested elements is skipped. For example, <active>3<b>4</b></active> yields "3".
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

template <class Visit>
void eachElement(const pugi::xml_node& root, Visit&& visit) {
  // The walk goes to the first child first, otherwise climbs until a sibling exists, and stops on
  // reaching the root. The root itself is never visited.
  for (pugi::xml_node node = root.first_child(); node;) {
    if (node.type() == pugi::node_element) visit(node);
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling() && node != root) node = node.parent();
    if (!node || node == root) break;
    node = node.next_sibling();
  }
}

}  // namespace

std::optional<std::vector<VmixTallyItem>> parseVmixDocument(std::string_view xml) {
  pugi::xml_document document;
  if (!load(document, xml)) return std::nullopt;
  std::vector<VmixTallyItem> items;
  eachElement(document, [&](const pugi::xml_node& node) {
    const std::string_view name = node.name();
    if (name == "active" || name == "preview") {
      // Items keep document order, and each is flagged as preview or active by its element name.
      items.push_back({name == "preview", leadingInteger(ownText(node))});
    }
  });
  return items;
}

std::optional<std::vector<TricasterColumn>> parseTricasterDocument(std::string_view xml) {
  pugi::xml_document document;
  if (!load(document, xml)) return std::nullopt;
  std::vector<TricasterColumn> columns;
  eachElement(document, [&](const pugi::xml_node& node) {
    if (std::string_view(node.name()) != "column") return;
    const auto index = node.attribute("index");
    const auto program = node.attribute("on_pgm");
    const auto preview = node.attribute("on_prev");
    // A column missing any of the three attributes is skipped entirely.
    if (!index || !program || !preview) return;
    // Program wins: on_pgm="true" gives 1 even when on_prev is also "true". Only the exact text
    // "true" counts, so "TRUE" gives 0.
    const int value = std::string_view(program.value()) == "true"   ? 1
                      : std::string_view(preview.value()) == "true" ? 2
                                                                    : 0;
    columns.push_back({leadingInteger(index.value()), value});
  });
  return columns;
}

}  // namespace talvo
