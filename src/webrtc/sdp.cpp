#include "src/webrtc/sdp.h"

#include <strings.h>

#include <charconv>

#include <fmt/format.h>

#include "src/base/unicode_space.h"

namespace vimo::webrtc {
namespace {

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const auto end = s.find(' ');
    out.push_back(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

SdpFormat* format_of(SdpMedia& media, std::string_view pt_text) {
  const auto pt = number<unsigned>(pt_text);
  if (!pt) return nullptr;
  for (auto& f : media.formats)
    if (f.payload_type == *pt) return &f;
  return nullptr;
}

// a=rtpmap:<pt> <name>/<rate>[/<channels>], a=fmtp:<pt> <params>, a=extmap:<id>[/dir] <uri>, a=mid:<id>
void read_attribute(SdpMedia& media, std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return;
  const auto name = value.substr(0, colon);
  const auto rest = value.substr(colon + 1);
  const auto space = rest.find(' ');
  const auto head = rest.substr(0, space);
  const auto tail = space == std::string_view::npos ? std::string_view() : trim_ascii_space(rest.substr(space + 1));
  if (name == "mid") {
    media.mid = std::string(trim_ascii_space(rest));
  } else if (name == "rtpmap") {
    if (auto* f = format_of(media, head)) {
      const auto slash = tail.find('/');
      f->encoding = std::string(tail.substr(0, slash));
      if (slash != std::string_view::npos) {
        auto rate = tail.substr(slash + 1);
        rate = rate.substr(0, rate.find('/'));
        f->clock_rate = number<std::uint32_t>(rate).value_or(0);
      }
    }
  } else if (name == "fmtp") {
    if (auto* f = format_of(media, head)) f->fmtp = std::string(tail);
  } else if (name == "extmap") {
    if (auto id = number<std::uint32_t>(head.substr(0, head.find('/'))); id && !tail.empty())
      media.extmap[*id] = std::string(words(tail).front());
  }
}

}  // namespace

Result<SdpOffer> parse_sdp_offer(std::string_view text) {
  SdpOffer offer;
  bool seen_o = false;
  bool seen_s = false;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (text.empty()) break;
      return error_fmt("line {}: empty line", line_number);
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return error_fmt("line {}: expected \"<type>=<value>\"", line_number);
    const char type = line[0];
    const auto value = line.substr(2);
    if (line_number == 1 && line != "v=0") return error_fmt("line 1: expected \"v=0\"");
    switch (type) {
      case 'o':
        if (words(value).size() != 6) return error_fmt("line {}: an origin needs six fields", line_number);
        seen_o = true;
        break;
      case 's':
        seen_s = true;
        break;
      case 'm': {
        const auto fields = words(value);
        if (fields.size() < 4 || !number<unsigned>(fields[1].substr(0, fields[1].find('/'))))
          return error_fmt("line {}: a media line needs a kind, a port, a protocol and formats", line_number);
        SdpMedia media;
        media.kind = std::string(fields[0]);
        for (std::size_t i = 3; i < fields.size(); ++i) {
          const auto pt = number<unsigned>(fields[i]);
          if (pt && *pt <= 127) media.formats.push_back(SdpFormat{static_cast<std::uint8_t>(*pt), "", 0, ""});
        }
        offer.media.push_back(std::move(media));
        break;
      }
      case 'a':
        if (!offer.media.empty()) read_attribute(offer.media.back(), value);
        break;
      default:
        break;
    }
  }
  if (line_number == 0) return error_from_message("empty text");
  if (!seen_o) return error_from_message("no origin (o=) line");
  if (!seen_s) return error_from_message("no session name (s=) line");
  if (offer.media.empty()) return error_from_message("no media (m=) line");
  return offer;
}

std::optional<std::string> fmtp_value(std::string_view fmtp, std::string_view key) {
  while (!fmtp.empty()) {
    const auto end = fmtp.find(';');
    auto item = trim_ascii_space(fmtp.substr(0, end));
    fmtp.remove_prefix(end == std::string_view::npos ? fmtp.size() : end + 1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && iequals(trim_ascii_space(item.substr(0, eq)), key))
      return std::string(trim_ascii_space(item.substr(eq + 1)));
  }
  return std::nullopt;
}

std::vector<MatchedRow> match_codec_rows(const std::vector<CodecRow>& rows, const SdpMedia& media) {
  std::vector<MatchedRow> out;
  for (const auto& row : rows) {
    const auto slash = row.capability.mime_type.find('/');
    const std::string_view encoding = std::string_view(row.capability.mime_type).substr(slash + 1);
    const bool h264 = iequals(encoding, "H264");
    const auto our_profile = fmtp_value(row.capability.fmtp, "profile-level-id").value_or("");
    const SdpFormat* exact = nullptr;
    const SdpFormat* same_profile = nullptr;
    for (const auto& f : media.formats) {
      if (!iequals(f.encoding, encoding) || f.clock_rate != row.capability.clock_rate) continue;
      bool taken = false;
      for (const auto& m : out) taken = taken || m.offered_payload_type == f.payload_type;
      if (taken) continue;
      if (!h264) {
        exact = &f;
        break;
      }
      if (fmtp_value(f.fmtp, "packetization-mode").value_or("0") != "1") continue;
      const auto profile = fmtp_value(f.fmtp, "profile-level-id").value_or("42001f");
      if (iequals(profile, our_profile)) {
        exact = &f;
        break;
      }
      if (!same_profile && profile.size() == 6 && iequals(profile.substr(0, 2), our_profile.substr(0, 2)))
        same_profile = &f;
    }
    if (!exact) exact = same_profile;
    if (exact) out.push_back(MatchedRow{row, exact->payload_type});
  }
  return out;
}

std::string with_video_msid(std::string_view answer, std::string_view stream_id, std::string_view track_id) {
  const std::string msid = fmt::format("a=msid:{} {}", stream_id, track_id);
  std::string out;
  out.reserve(answer.size() + msid.size() + 2);
  bool in_video = false;
  bool placed = false;
  // The section's lines held back until its a=msid has a place: after a=mid, or before the first
  // attribute when it has none.
  auto place = [&](std::string_view eol) {
    out.append(msid).append(eol);
    placed = true;
  };
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
    const bool had_newline = end != std::string_view::npos;
    std::string_view eol = had_newline ? "\n" : "";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      eol = had_newline ? "\r\n" : "\r";
    }
    if (line.rfind("m=", 0) == 0) {
      if (in_video && !placed) place(eol.empty() ? "\r\n" : eol);
      in_video = line.rfind("m=video ", 0) == 0;
      placed = false;
      out.append(line).append(eol);
      continue;
    }
    if (!in_video) {
      out.append(line).append(eol);
      continue;
    }
    if (line.rfind("a=msid:", 0) == 0) continue;  // replaced by ours
    if (line.rfind("a=ssrc:", 0) == 0) {
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.substr(space + 1).rfind("msid:", 0) == 0) {
        out.append(line.substr(0, space + 1)).append(msid.substr(2)).append(eol);
        continue;
      }
    }
    const bool is_mid = line.rfind("a=mid:", 0) == 0;
    if (!placed && !is_mid && line.rfind("a=", 0) == 0) place(eol.empty() ? "\r\n" : eol);
    out.append(line).append(eol);
    if (is_mid && !placed) place(eol.empty() ? "\r\n" : eol);
  }
  if (in_video && !placed) {
    if (!out.empty() && out.back() != '\n') out.append("\r\n");
    out.append(msid).append("\r\n");
  }
  return out;
}

}  // namespace vimo::webrtc
