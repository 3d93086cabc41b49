// Picks the handler of a request by its path; answers redirects and "404 page not found" itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/reply.h"
#include "http/request.h"

namespace tavin {

class Router {
 public:
  // A pattern ending in "/" takes its own path and every path below it; any other pattern only
  // its own path. Register every route before serving; the table is read-only afterwards.
  void handle(std::string pattern, http::Handler h);

  void operator()(http::Reply& w, http::Request& r) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> elements;  // the pattern's path elements
    bool subtree = false;
    http::Handler handler;
  };
  const Route* match(const std::vector<std::string>& elements, bool trailingSlash, bool* exact) const;
  bool isSubtreeRoot(const std::vector<std::string>& elements) const;

  std::vector<Route> routes_;
};

}  // namespace tavin
