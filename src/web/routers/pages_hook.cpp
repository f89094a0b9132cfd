// The page and asset handlers mounted by the route table.
#include "web/routers/routers.hpp"

namespace routers {

PageHandlers DefaultPageHandlers() {
  httpx::Handler missing = [](httpx::Request&) {
    httpx::Response r = httpx::Response::Text(404, "404 page not found\n");
    return r;
  };
  return PageHandlers{missing, missing, missing, missing, missing, missing, missing};
}

}  // namespace routers
