/*
 * Answers an admin error through httpx::ErrorAnswer, using the Erros() format.
 */
#include "web/routers/admin/corpo.hpp"

#include "web/routers/admin/handler.hpp"

namespace admin {

httpx::Response Responder(const utils::Error& e) { return httpx::ErrorAnswer(Erros(), e); }

}  // namespace admin
