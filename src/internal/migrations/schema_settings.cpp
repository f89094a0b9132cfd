// The settings table and the rows the first script seeds.
#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {

// This text has to run after the enums, the accounts and the money tables: it uses tipo_config,
// refers to usuarios and fills pacotes_credito and gateway_configs. Each setting is kept as text
// whatever its kind, and tipo names the kind to read it as; the table does not check that valor
// fits tipo, so a writer must do that. Deleting the account named in atualizado_por keeps the
// setting and clears the name. CREATE TABLE has no IF NOT EXISTS, so a second run stops there,
// before the package rows, which have no conflict clause, could be added twice.
const std::string_view kSettings = R"sql(
CREATE TABLE configuracoes (
    chave          varchar(50) PRIMARY KEY,
    valor          text NOT NULL,
    tipo           tipo_config NOT NULL,
    descricao      text,
    atualizado_em  timestamp NOT NULL DEFAULT now(),
    atualizado_por uuid REFERENCES usuarios(id) ON DELETE SET NULL
);

INSERT INTO configuracoes (chave, valor, tipo, descricao) VALUES
    ('dias_janela_estorno', '7', 'int', 'Janela em dias para solicitar estorno'),
    ('maximo_dias_plano', '31', 'int', 'Máximo de dias permitidos em um plano'),
    ('max_conexoes_padrao', '1', 'int', 'Limite padrão de conexões ao criar cliente'),
    ('alerta_inadimplencia_dias', '1', 'int', 'Dias de antecedência para alertar inadimplência'),
    ('janela_estorno_representante', '0', 'int', 'Dias para estorno ao remover representante (0 = imediato)'),
    ('indicacao_recompensa_tipo', 'credito', 'string', 'Tipo de recompensa padrão: credito | dias'),
    ('indicacao_recompensa_valor', '5', 'numeric', 'Valor padrão da recompensa por indicação'),
    ('sistema_nome', 'Tunnel Desk', 'string', 'Nome do sistema exibido no painel'),
    ('sistema_versao', '2.2.0', 'string', 'Versão atual do sistema'),
    ('notif_webhook_url', '', 'string', 'URL webhook para notificações (Discord, Slack, etc.)'),
    ('notif_email_smtp', 'smtp.gmail.com:587', 'string', 'Servidor SMTP (host:porta)'),
    ('notif_email_usuario', 'seuemail@gmail.com', 'string', 'Usuário SMTP'),
    ('notif_email_senha', 'kpet fazm quol rhib', 'string', 'Senha SMTP'),
    ('notif_email_remetente', '', 'string', 'E-mail remetente'),
    ('pix_gateway', 'proprio', 'string', 'Provedor PIX: proprio | mercadopago | efibank'),
    ('pix_chave', '', 'string', 'Chave PIX do recebedor'),
    ('pix_nome_recebedor', '', 'string', 'Nome do recebedor no PIX (máx. 25 chars)'),
    ('pix_cidade', '', 'string', 'Cidade do recebedor no PIX (máx. 15 chars)'),
    ('pix_taxa_sistema', '0', 'numeric', 'Taxa % cobrada sobre recargas (gateway=proprio)'),
    ('pix_webhook_secret', '', 'string', 'Segredo HMAC-SHA256 para validar webhooks PIX'),
    ('mp_access_token', '', 'string', 'Access Token Mercado Pago (APP_USR-...)'),
    ('mp_notification_url', '', 'string', 'URL webhook Mercado Pago'),
    ('efi_client_id', '', 'string', 'Client ID EFI Bank'),
    ('efi_client_secret', '', 'string', 'Client Secret EFI Bank'),
    ('efi_pix_chave', '', 'string', 'Chave PIX registrada na EFI Bank'),
    ('efi_cert_path', './data/certificado-crt.pem', 'string', 'Caminho do certificado EFI (.pem)'),
    ('efi_key_path', './data/certificado-key.pem', 'string', 'Caminho da chave privada EFI (.pem)'),
    ('efi_sandbox', 'false', 'bool', 'Sandbox EFI Bank (true em dev)'),
    ('app_base_url', '', 'string', 'URL base da aplicação, ex: https://painel.seudominio.com.br')
ON CONFLICT (chave) DO NOTHING;

INSERT INTO pacotes_credito (nome, descricao, slug, badge, periodo, features, creditos, preco_brl, destaque, ordem) VALUES
    ('Starter', '50 créditos para começar', 'basico', 'PLANO BÁSICO', '/mês  1 dispositivo',
     '["1 dispositivo", "Criptografia AES-256", "Zero logs", "Suporte via Telegram", "Todos os servidores", "Sem limite de banda"]',
     50, 49.90, false, 1),
    ('Profissional', '100 créditos + 10% de bônus', 'premium', 'MAIS POPULAR', '/mês  até 5 dispositivos',
     '["5 dispositivos", "Criptografia AES-256", "Zero logs", "Suporte prioritário", "Todos os servidores", "Sem limite de banda", "Kill switch", "DNS protegido"]',
     110, 89.90, true, 2),
    ('Business', '250 créditos + 25% de bônus', 'familia', 'PLANO FAMÍLIA', '/mês  até 10 dispositivos',
     '["10 dispositivos", "Criptografia AES-256", "Zero logs", "Suporte prioritário", "Todos os servidores", "Sem limite de banda", "Kill switch", "DNS protegido", "Bloqueio de anúncios", "Parental control"]',
     312, 199.90, false, 3),
    ('Enterprise', '500 créditos + 40% de bônus', 'revenda', 'REVENDA', '/mês  usuários ilimitados',
     '["Usuários ilimitados", "Painel de revendedor", "Sistema de créditos", "Preços personalizáveis", "Suporte dedicado", "API de integração", "White-label parcial", "Relatórios de uso"]',
     700, 349.90, false, 4);

INSERT INTO gateway_configs (dono_id, gateway, chave_pix, nome_recebedor, cidade, taxa_sistema,
                             webhook_secret, mp_access_token, mp_notification_url, efi_client_id,
                             efi_client_secret, efi_pix_chave, efi_cert_path, efi_key_path, efi_sandbox)
SELECT NULL,
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'pix_gateway'), 'proprio'),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'pix_chave'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'pix_nome_recebedor'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'pix_cidade'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'pix_taxa_sistema'), '0')::numeric,
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'pix_webhook_secret'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'mp_access_token'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'mp_notification_url'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'efi_client_id'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'efi_client_secret'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'efi_pix_chave'), ''),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'efi_cert_path'), './data/certificado-crt.pem'),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'efi_key_path'), './data/certificado-key.pem'),
       COALESCE((SELECT valor FROM configuracoes WHERE chave = 'efi_sandbox'), 'false') = 'true'
ON CONFLICT DO NOTHING;
)sql";

}  // namespace migrations::sql
