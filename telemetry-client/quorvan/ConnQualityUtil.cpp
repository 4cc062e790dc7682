/*
 * Turns a header value into a reading by splitting it on ';', then ',' and then '=', and storing
 * the numbers under recognised keys. No failure is reported: an unusable pair is skipped and its
 * field keeps what it held, at first the -1 default.
 */
#include "quorvan/ConnQualityUtil.h"

#include <vector>

#include <veloxa/Conv.h>

namespace quorvan {
namespace {

// Empty pieces are dropped, so "a;;b" gives two pieces and an empty input gives none. The pieces
// are views into s, not copies.
std::vector<std::string_view> splitNonEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void readInt(std::string_view text, std::int64_t& field) {
  auto r = veloxa::tryTo<std::int64_t>(veloxa::StringPiece(text.data(), text.data() + text.size()));
  if (r.hasValue()) field = *r;
}

}  // namespace

ConnQualityReading ConnQualityUtil::readFromHeader(std::string_view value) {
  ConnQualityReading reading;
  auto segments = splitNonEmpty(value, ';');
  // A leading ';' leaves no empty first segment: ";rtt=5" counts as one segment and returns the
  // defaults.
  if (segments.size() < 2) return reading;
  reading.leadingSegment = segments[0];
  for (auto part : splitNonEmpty(segments[1], ',')) {
    auto kv = splitNonEmpty(part, '=');
    // "rtt=" splits into one piece and "rtt=1=2" into three, so both are skipped.
    if (kv.size() != 2) continue;
    auto key = trim(kv[0]);
    auto text = trim(kv[1]);
    if (key == "rtt") readInt(text, reading.rtt);
    else if (key == "rtx") readInt(text, reading.rtx);
    else if (key == "c") readInt(text, reading.c);
    else if (key == "mss") readInt(text, reading.mss);
    else if (key == "tbw") readInt(text, reading.tbw);
    else if (key == "tp") readInt(text, reading.tp);
    else if (key == "tpl") readInt(text, reading.tpl);
    else if (key == "uplat") readInt(text, reading.uplat);
    else if (key == "ullat") readInt(text, reading.ullat);
    else if (key == "q") {
      auto r = veloxa::tryTo<double>(veloxa::StringPiece(text.data(), text.data() + text.size()));
      if (r.hasValue()) reading.q = *r;
    }
  }
  return reading;
}

}  // namespace quorvan
