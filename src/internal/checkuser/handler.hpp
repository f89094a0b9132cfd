#pragma once
// handleCheckUser: one CheckUser request to its answer, without the transport.
#include <chrono>
#include <memory>
#include <string>

#include "database/pool.hpp"
#include "internal/checkuser/formats.hpp"

namespace checkuser {

struct Resposta {
  int status;
  std::string body;  // JSON, Content-Type application/json
};

// Runs on a worker thread (it queries the pool under a 5 s deadline).
Resposta handleCheckUser(const RequestInfo& r, database::Pool& pool, Rotation& rotation,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace checkuser
