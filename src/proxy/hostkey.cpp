/*
 * Reads the SSH private key from disk and builds the one ssh_bind that the whole process shares.
 * GenerateHostKey runs Load a single time; each failure leaves bind null and puts the reason in
 * error, so callers must check before using it.
 */
#include "proxy/hostkey.hpp"

#include <libssh/libssh.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/utils/format.hpp"
#include "internal/utils/log.hpp"
#include "internal/utils/no_destructor.hpp"
#include "internal/utils/paths.hpp"

namespace proxy {

namespace {

// Never prompts for a pass phrase: an encrypted key simply fails to load.
int RefusePassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

std::string KeyPath() {
  const char* env = std::getenv("SSH_HOST_KEY_PATH");
  // A variable that is set but empty counts as unset.
  if (env && *env) return env;
  return utils::EtcPath("ssh_host_key");
}

void Load(HostKey& hk) {
  const std::string path = KeyPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    hk.error = "lendo chave SSH em " + utils::Quote(path) + ": " + std::strerror(errno);
    return;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, RefusePassphrase, nullptr, &key) != SSH_OK) {
    hk.error = "parseando chave SSH em " + utils::Quote(path) + ": chave privada inválida, cifrada ou de formato desconhecido";
    return;
  }
  ssh_bind bind = ssh_bind_new();
  // Stops libssh from also reading its system-wide bind configuration, which could override the
  // options set here.
  int no = 0;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BANNER, "OpenSSH_8.9");
  // On success the bind owns the key and frees it, so only the failure branch may free it.
  if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    ssh_bind_free(bind);
    hk.error = "parseando chave SSH em " + utils::Quote(path) + ": tipo de chave não suportado";
    return;
  }
  hk.bind = bind;
  utils::Logf("[SSH] Chave host carregada e cacheada de %s", utils::Quote(path).c_str());
}

}  // namespace

HostKey& GenerateHostKey() {
  static utils::NoDestructor<HostKey> hk;
  static std::once_flag once;
  // Load returns normally on failure too, so call_once never runs it again.
  std::call_once(once, [] { Load(hk.get()); });
  return hk.get();
}

}  // namespace proxy
