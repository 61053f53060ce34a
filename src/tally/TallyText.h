#pragma once

// Small text rules the tally clients share: which addresses may name a
// host in a URL, how a value is escaped into a query, how a number is read
// from a document's text, and how outside text is made safe for a log line.

#include <string>
#include <string_view>

namespace talvo {

// An IPv4 or IPv6 address, or a DNS name (letters, digits and hyphens in
// labels of 1 to 63 characters, not starting or ending with a hyphen, at
// most 253 characters in all).
bool isValidHostName(std::string_view host);
// The host as it appears in a URL or Host header (IPv6 in brackets).
std::string urlHost(std::string_view host);
// Every byte outside the unreserved set of RFC 3986 as %XX.
std::string percentEscape(std::string_view value);
// The leading integer of the text as a lenient reader takes it: leading
// white space, an optional sign, then digits; 0 when there are none.
long long leadingInteger(std::string_view text);
// Control characters replaced by spaces and the text cut to `limit` bytes.
std::string printableForLog(std::string_view text, std::size_t limit = 200);

}  // namespace talvo
