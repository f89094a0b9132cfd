/*
 * Loads one gateway configuration through the database function fn_gateway_config and copies its
 * first row into a GatewayConfig. A missing row and a failed query reach the caller as the same
 * error.
 */
#include "web/routers/gateways/config.hpp"

namespace gateways {

utils::Result<GatewayConfig> LoadConfig(utils::Deadline deadline, database::Pool& pool,
                                        const std::optional<std::string>& dono_id) {
  auto row = pool.Run(deadline, [&](pqxx::nontransaction& t) -> std::optional<GatewayConfig> {
    // An absent dono_id is passed as SQL NULL. The float8 cast lets the fee be read as a double.
    auto r = t.exec_params(
        "SELECT gateway, chave_pix, nome_recebedor, cidade, taxa_sistema::float8, webhook_secret, mp_access_token, "
        "mp_notification_url, efi_client_id, efi_client_secret, efi_pix_chave, efi_cert_path, efi_key_path, "
        "efi_sandbox FROM fn_gateway_config($1::uuid)",
        dono_id);
    if (r.empty()) return std::nullopt;
    const auto& f = r[0];
    GatewayConfig c;
    c.DonoID = dono_id;
    // Fields are read by position, so the indexes must follow the order of the SELECT list.
    c.Gateway = database::Get<std::string>(f[0]);
    c.ChavePix = database::Get<std::string>(f[1]);
    c.NomeRecebedor = database::Get<std::string>(f[2]);
    c.Cidade = database::Get<std::string>(f[3]);
    c.TaxaSistema = database::Get<double>(f[4]);
    c.WebhookSecret = database::Get<std::string>(f[5]);
    c.MPAccessToken = database::Get<std::string>(f[6]);
    c.MPNotificationURL = database::Get<std::string>(f[7]);
    c.EfiClientID = database::Get<std::string>(f[8]);
    c.EfiClientSecret = database::Get<std::string>(f[9]);
    c.EfiChavePix = database::Get<std::string>(f[10]);
    c.EfiCertPath = database::Get<std::string>(f[11]);
    c.EfiKeyPath = database::Get<std::string>(f[12]);
    c.EfiSandbox = database::Get<bool>(f[13]);
    return c;
  });
  // ok() has to be tested first, since the optional exists only when the query succeeded.
  if (!row.ok() || !row->has_value()) return utils::Error(kErrNenhumaConfig);
  return std::move(**row);
}

}  // namespace gateways
