#include "src/inventory/neighbor_cache.h"

#include <boost/system/error_code.hpp>

#include "src/inventory/tool_output.h"

namespace vimo::inventory {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view word, std::string_view chars) {
  while (!word.empty() && chars.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && chars.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::optional<IpAddress> address_word(std::string_view word) {
  word = strip(word, "()");
  if (word.empty()) return std::nullopt;
  boost::system::error_code ec;
  const std::string text(word);
  auto v4 = boost::asio::ip::make_address_v4(text, ec);
  if (!ec) return IpAddress(v4);
  auto v6 = boost::asio::ip::make_address_v6(text, ec);
  if (!ec && v6.scope_id() == 0) return IpAddress(v6);
  return std::nullopt;
}

std::optional<std::string> mac_word(std::string_view word) {
  word = strip(word, "(),");
  if (word.size() != 17) return std::nullopt;
  std::string mac;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i] == '-' ? ':' : word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (i % 3 == 2 ? c != ':' : !is_hex(c)) return std::nullopt;
    mac.push_back(c);
  }
  return mac;
}

}  // namespace

NeighborMap parse_arp_table(std::string_view text) {
  NeighborMap out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::optional<IpAddress> address;
    std::optional<std::string> mac;
    std::size_t i = 0;
    while (i < line.size() && !(address && mac)) {
      while (i < line.size() && is_blank(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !is_blank(line[i])) ++i;
      if (i == start) break;
      const std::string_view word = line.substr(start, i - start);
      if (!address) address = address_word(word);
      if (!mac) mac = mac_word(word);
    }
    if (address && mac) out.insert_or_assign(*address, std::move(*mac));
  }
  return out;
}

NeighborMap read_neighbor_cache(std::chrono::milliseconds limit) {
  auto output = any_output("arp", {"-an"}, limit);
  if (!output) return {};
  return parse_arp_table(*output);
}

}  // namespace vimo::inventory
