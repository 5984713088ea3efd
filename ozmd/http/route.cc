#include "http/route.h"

namespace ozmd {

namespace {

// The next "/"-separated segment of s from i on; i moves past it and its "/", and
// becomes npos after the last one.
std::string_view nextSegment(std::string_view s, size_t& i) {
  size_t j = s.find('/', i);
  std::string_view seg = s.substr(i, j == std::string_view::npos ? s.size() - i : j - i);
  i = j == std::string_view::npos ? j : j + 1;
  return seg;
}

bool segmentMatches(std::string_view shape, std::string_view seg, std::vector<std::string>& args) {
  if (!shape.starts_with('{')) return shape == seg;
  size_t close = shape.find('}');
  std::string_view name = shape.substr(1, close - 1);
  std::string_view suffix = shape.substr(close + 1);
  if (!seg.ends_with(suffix)) return false;
  seg.remove_suffix(suffix.size());
  if (seg.empty() && !name.ends_with('?')) return false;
  args.emplace_back(seg);
  return true;
}

}  // namespace

bool shapeMatches(std::string_view shape, std::string_view path, std::vector<std::string>& args) {
  size_t i = 0, j = 0;
  while (i != std::string_view::npos && j != std::string_view::npos) {
    if (shape.substr(i).starts_with('{') && shape.ends_with("*}") &&
        shape.find('/', i) == std::string_view::npos) {
      if (j >= path.size()) return false;
      args.emplace_back(path.substr(j));
      return true;
    }
    if (!segmentMatches(nextSegment(shape, i), nextSegment(path, j), args)) return false;
  }
  return i == j;  // both npos: as many segments in each
}

bool methodFits(std::string_view routeMethod, std::string_view method) {
  return routeMethod == "*" || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace ozmd
