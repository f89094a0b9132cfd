#pragma once
// The authenticated web user, the login and role guards, and the login and
// logout handlers of the panel.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.hpp"
#include "internal/httpx/http.hpp"
#include "middleware/ratelimit.hpp"
#include "middleware/sessions.hpp"

namespace middleware {

// The key under which RequireAuth stores the User in Request::values.
inline constexpr const char* kUserKey = "authenticated_user";

struct User {
  std::string ID;       // canonical lower-case UUID text of usuarios.id
  std::string Usuario;  // the login as typed at login (trimmed)
  std::string Role;     // admin, revenda, representante, cliente
  std::optional<std::string> RevendaID;  // representatives only
};

std::optional<User> UserFromContext(const httpx::Request& req);

// RequireAuth turns the "sid" cookie into a User (401 without a session).
httpx::Middleware RequireAuth(std::shared_ptr<SessionStore> store);
// RequireRole: RequireAuth outside, then 403 unless the role is in `roles`.
httpx::Middleware RequireRole(std::shared_ptr<SessionStore> store, std::vector<std::string> roles);

// LimitBody caps what the handler can read of the body at n bytes.
httpx::Middleware LimitBody(size_t n);

// POST /login and POST /logout.
httpx::Handler LoginHandler(std::shared_ptr<database::Pool> db, std::shared_ptr<RateLimiter> limiter,
                            std::shared_ptr<SessionStore> store);
httpx::Handler LogoutHandler(std::shared_ptr<SessionStore> store);

// The panel page a role lands on after login ("/" for unknown roles).
std::string RedirectFor(const std::string& role);

}  // namespace middleware
