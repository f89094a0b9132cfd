#pragma once
// The operator's terminal menu: main menu (service status, restart) and the
// cluster settings editor. The drawing functions are pure so they can be
// checked without a terminal; RunTUI (cli.hpp) drives them on stdin/stdout.
#include <map>
#include <string>

#include "cmd/build/cluster_settings.hpp"
#include "config/config.hpp"
#include "database/pool.hpp"

namespace build {

// The text that stands for a cluster secret that has a value.
inline constexpr char kSecretMask[] = "********";

// PadRight pads text with blanks to `width` characters (not bytes); longer
// texts are left whole.
std::string PadRight(const std::string& text, size_t width);

// The main menu's screen below the clear-screen sequence, one line each.
std::string RenderMainMenu(const std::string& version, const std::string& status,
                           const std::string& now);

// The value the editor shows for a key: the stored value, else the default,
// else `fallback`; a non-empty secret is masked.
std::string ShownValue(const std::map<std::string, std::string>& stored, const ClusterKey& k,
                       const std::string& fallback);

// The editor's list of the fourteen keys with their values.
std::string RenderClusterList(const std::map<std::string, std::string>& stored);

// The screen that asks for a key's new value (without the prompt).
std::string RenderEditScreen(const ClusterKey& k, const std::string& shown);

// MenuDatabaseConfig: the environment's settings, the file's deciphered
// credentials over them, then the file's db_dsn (when it parses): its host,
// port and database name wherever not empty, its user and password only
// where the file gave none.
database::Config MenuDatabaseConfig(const config::Config& file, database::Config env);

// serviceStatus: "● ativo" when "systemctl is-active lumo-vpn" succeeds and
// prints exactly "active", else "○ parado".
std::string serviceStatus();

enum class MenuExit { kBack, kInputEnded };

// mainMenu loops until the operator types "0" or input ends.
void mainMenu();

// clusterConfigMenu runs the cluster settings editor. When it cannot start
// (configuration file or database), it returns with `failure` set to the
// text for the operator.
MenuExit clusterConfigMenu(std::string& failure);

}  // namespace build
