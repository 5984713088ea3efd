#pragma once
// Route tables: a method and a path shape lead to a handler, and "no such path" (404)
// and "method not allowed" (405) follow from the table itself, so that no handler
// matches paths or methods by hand.

#include <string>
#include <string_view>
#include <vector>

namespace ozmd {

// A shape is "/"-separated segments: a literal, "{name}" for one non-empty segment,
// "{name?}" for one that may be empty, or "{name?}.svg" for one ending in ".svg" (the
// part before the suffix is captured), or, as the last segment, "{name*}" for the rest of
// the path: one or more segments with their "/" separators. Captures are appended to args
// in order.
bool shapeMatches(std::string_view shape, std::string_view path, std::vector<std::string>& args);

// Whether a request's method fits a route's: "*" takes any, and HEAD is answered as GET.
bool methodFits(std::string_view routeMethod, std::string_view method);

template <class Handler>
struct Route {
  std::string_view method;
  std::string_view shape;
  Handler handler;
};

// A table's rows without their handlers: what a listing of the routes holds, and what
// findRoute takes as well.
struct NoHandler {};
using RouteList = std::vector<Route<NoHandler>>;

template <class Table>
RouteList listRoutes(const Table& table) {
  RouteList out;
  for (const auto& route : table) out.push_back({route.method, route.shape, {}});
  return out;
}

enum class Routed { Found, NoPath, NoMethod };

template <class Handler>
struct RouteMatch {
  Routed result = Routed::NoPath;
  const Route<Handler>* route = nullptr;
  std::vector<std::string> args;
};

// The first route whose shape and method fit. NoMethod when some shape fits the path
// but none of those takes the method; args then hold the first such shape's captures,
// for checks that come before the method's.
template <class Table>
auto findRoute(const Table& table, std::string_view method, std::string_view path) {
  using Handler = decltype(std::begin(table)->handler);
  RouteMatch<Handler> m;
  for (const Route<Handler>& route : table) {
    std::vector<std::string> args;
    if (!shapeMatches(route.shape, path, args)) continue;
    if (methodFits(route.method, method)) {
      m.result = Routed::Found;
      m.route = &route;
      m.args = std::move(args);
      return m;
    }
    if (m.result == Routed::NoPath) {
      m.result = Routed::NoMethod;
      m.args = std::move(args);
    }
  }
  return m;
}

}  // namespace ozmd
