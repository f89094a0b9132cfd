#pragma once
// LoadConfig: the payment settings that apply to an owner.
#include <optional>
#include <string>

#include "database/pool.hpp"
#include "internal/utils/deadline.hpp"
#include "internal/utils/result.hpp"
#include "web/routers/gateways/gateway.hpp"

namespace gateways {

inline constexpr const char* kErrNenhumaConfig = "gateway_configs: nenhuma configuração encontrada";

// LoadConfig reads fn_gateway_config for the owner (its own active row, else
// the active global row). DonoID carries the owner passed in even when the
// global row applies. No row, or any failure: kErrNenhumaConfig (the
// database's error is not passed on).
utils::Result<GatewayConfig> LoadConfig(utils::Deadline deadline, database::Pool& pool,
                                        const std::optional<std::string>& dono_id);

}  // namespace gateways
