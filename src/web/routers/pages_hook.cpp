// The page and asset handlers mounted by the route table.
#include "web/routers/landing/landing.hpp"
#include "web/routers/pages/links.hpp"
#include "web/routers/routers.hpp"

namespace routers {

PageHandlers DefaultPageHandlers() {
  return PageHandlers{landing::HandlersLandpage, landing::HandlersLogin, landing::HandlersRecoveryPassword,
                      landing::HandlersPagamento, pages::HandlersCSS,    pages::HandlersJS,
                      pages::HandlersImages};
}

}  // namespace routers
