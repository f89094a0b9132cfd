#pragma once
// The front-end files compiled into the program (generated from web/ at build time).
#include <string_view>

namespace routers::embedded {

struct File {
  const char* path;       // "/css/app.css"; nullptr ends the table
  std::string_view bytes;
};

// Table of every embedded file, ended by an entry whose path is nullptr.
const File* Files();

}  // namespace routers::embedded
