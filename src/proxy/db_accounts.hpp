#pragma once
// The SSH server's database operations on database::DB.
#include <memory>

#include "database/db.hpp"
#include "proxy/accounts.hpp"

namespace proxy {

std::shared_ptr<Accounts> NewDBAccounts(database::DB db);

}  // namespace proxy
