// Enumerations and tables of the base schema.
#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {

// The types must exist before the tables, whose columns and defaults name them. CREATE TYPE has no
// IF NOT EXISTS form, so running this text twice fails. The order of the labels is also their sort
// order: ORDER BY on a status_pedido column puts 'pendente' before 'pago', not alphabetically.
// PostgreSQL can add a label later but cannot simply drop one, so a removal means building a new
// type and converting the columns. Equal labels in two types, such as 'pendente' in status_pedido
// and status_indicacao, are different values and do not compare without a cast.
const std::string_view kEnums = R"sql(
CREATE TYPE metodo_pagamento AS ENUM ('pix_proprio', 'mercadopago', 'efibank', 'manual', 'credito_sistema');
CREATE TYPE perfil_usuario AS ENUM ('admin', 'revenda', 'representante', 'cliente');
CREATE TYPE status_assinatura AS ENUM ('ativo', 'expirado', 'bloqueado', 'cancelado');
CREATE TYPE status_inadimplencia AS ENUM ('aberto', 'notificado', 'bloqueado', 'resolvido');
CREATE TYPE status_indicacao AS ENUM ('pendente', 'recompensado', 'cancelado');
CREATE TYPE status_pedido AS ENUM ('pendente', 'pago', 'expirado', 'cancelado');
CREATE TYPE status_transferencia AS ENUM ('pendente', 'concluido', 'revertido');
CREATE TYPE tipo_config AS ENUM ('int', 'bool', 'string', 'numeric');
CREATE TYPE tipo_recompensa AS ENUM ('credito', 'dias');
CREATE TYPE tipo_token AS ENUM ('reset_senha', 'verificacao_email', 'convite');
CREATE TYPE tipo_transacao AS ENUM ('compra', 'consumo', 'estorno', 'bonus', 'manual');
)sql";

// usuarios comes first because the other tables here refer to it. An account is normally retired
// by setting deletado_em, and such a row still holds its usuario and email, so the UNIQUE
// constraints keep refusing them to a new account. The email may be NULL on many rows at once, as
// NULLs do not collide. Really deleting a row takes its sessions, sessoes and tokens along, while
// accounts it created stay with criado_por set to NULL.
const std::string_view kAccounts = R"sql(
CREATE TABLE usuarios (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    nome          varchar(100) NOT NULL,
    usuario       varchar(50)  NOT NULL UNIQUE,
    email         varchar(254) UNIQUE,
    senha_hash    varchar(255) NOT NULL,
    avatar        varchar(20),
    perfil        perfil_usuario NOT NULL,
    criado_por    uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    ativo         boolean   NOT NULL DEFAULT true,
    deletado_em   timestamp,
    criado_em     timestamp NOT NULL DEFAULT now(),
    atualizado_em timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_usuarios_perfil ON usuarios (perfil);
CREATE INDEX idx_usuarios_perfil_ativo ON usuarios (perfil, ativo);
CREATE INDEX idx_usuarios_login ON usuarios (usuario, ativo);
CREATE INDEX idx_usuarios_criado_por ON usuarios (criado_por);
CREATE INDEX idx_usuarios_nao_deletados ON usuarios (perfil, ativo) WHERE deletado_em IS NULL;

CREATE TABLE sessions (
    id         text PRIMARY KEY,
    user_id    uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    data       jsonb NOT NULL DEFAULT '{}'::jsonb,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL
);
CREATE INDEX idx_sessions_user_id ON sessions (user_id);
CREATE INDEX idx_sessions_expires_at ON sessions (expires_at);
CREATE INDEX idx_sessions_user_expires ON sessions (user_id, expires_at);

CREATE TABLE sessoes (
    id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    usuario_id       uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    ip               varchar(45) NOT NULL,
    tipo_conexao     varchar(30) NOT NULL DEFAULT 'SSH Tunnel',
    ativa            boolean   NOT NULL DEFAULT true,
    bytes_down       bigint    NOT NULL DEFAULT 0,
    bytes_up         bigint    NOT NULL DEFAULT 0,
    criado_em        timestamp NOT NULL DEFAULT now(),
    finalizado_em    timestamp,
    duracao_segundos integer GENERATED ALWAYS AS (
        CASE WHEN finalizado_em IS NULL THEN NULL
             ELSE round(EXTRACT(EPOCH FROM (finalizado_em - criado_em)))::integer END
    ) STORED
);
CREATE INDEX idx_sessoes_usuario ON sessoes (usuario_id);
CREATE INDEX idx_sessoes_ativa ON sessoes (usuario_id, ativa) WHERE ativa = true;
CREATE INDEX idx_sessoes_ativas_global ON sessoes (ativa) WHERE ativa = true;
CREATE INDEX idx_sessoes_criado_em ON sessoes (criado_em);
CREATE INDEX idx_sessoes_usuario_data ON sessoes (usuario_id, criado_em);

CREATE TABLE tokens (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    usuario_id uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    tipo       tipo_token   NOT NULL,
    hash       varchar(255) NOT NULL UNIQUE,
    expira_em  timestamp    NOT NULL,
    usado_em   timestamp,
    criado_em  timestamp    NOT NULL DEFAULT now()
);
CREATE INDEX idx_tokens_usuario_tipo ON tokens (usuario_id, tipo);
CREATE INDEX idx_tokens_expira ON tokens (expira_em);

CREATE TABLE auditoria (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    usuario_id  uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    acao        varchar(50) NOT NULL,
    tabela      varchar(50),
    registro_id uuid,
    payload     jsonb,
    ip          varchar(45),
    criado_em   timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_auditoria_usuario ON auditoria (usuario_id);
CREATE INDEX idx_auditoria_acao ON auditoria (acao);
CREATE INDEX idx_auditoria_registro ON auditoria (tabela, registro_id);
CREATE INDEX idx_auditoria_data ON auditoria (criado_em);
)sql";

// revendas, representantes and clientes use the id of their usuarios row as their own primary key,
// so an account has at most one row in each and the account must be inserted first. Deleting the
// account cascades to that row, but RESTRICT elsewhere can stop it: a revenda that still has
// representatives, or an account that created clients, makes the whole delete fail. The ativo here
// is separate from usuarios.ativo, and no constraint keeps the two in step.
const std::string_view kSelling = R"sql(
CREATE TABLE revendas (
    id                 uuid PRIMARY KEY REFERENCES usuarios(id) ON DELETE CASCADE,
    limite_credito     numeric NOT NULL DEFAULT 0,
    dias_bonus         integer NOT NULL DEFAULT 0,
    config_painel      jsonb,
    landing_page_ativa boolean NOT NULL DEFAULT false,
    ativo              boolean NOT NULL DEFAULT true,
    criado_em          timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_revendas_lp_ativa ON revendas (landing_page_ativa) WHERE landing_page_ativa = true;

CREATE TABLE representantes (
    id                 uuid PRIMARY KEY REFERENCES usuarios(id) ON DELETE CASCADE,
    revenda_id         uuid NOT NULL REFERENCES revendas(id) ON DELETE RESTRICT,
    limite_credito     numeric NOT NULL DEFAULT 0,
    config_painel      jsonb,
    landing_page_ativa boolean NOT NULL DEFAULT false,
    ativo              boolean NOT NULL DEFAULT true,
    criado_em          timestamp NOT NULL DEFAULT now(),
    atualizado_em      timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_representantes_revenda ON representantes (revenda_id);
CREATE INDEX idx_representantes_lp_ativa ON representantes (landing_page_ativa) WHERE landing_page_ativa = true;

CREATE TABLE planos (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    nome            varchar(100) NOT NULL,
    descricao       text,
    tag             varchar(30),
    maximo_conexoes integer,
    download_mbps   integer,
    upload_mbps     integer,
    limite_udp      integer,
    maximo_dias     integer NOT NULL DEFAULT 31,
    destaque        boolean NOT NULL DEFAULT false,
    protocolo_ssh   boolean NOT NULL DEFAULT true,
    protocolo_v2ray boolean NOT NULL DEFAULT false,
    protocolo_udp   boolean NOT NULL DEFAULT false,
    ativo           boolean NOT NULL DEFAULT true,
    deletado_em     timestamp,
    criado_por      uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    criado_em       timestamp NOT NULL DEFAULT now(),
    atualizado_em   timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_planos_ativo ON planos (ativo);
CREATE INDEX idx_planos_deletado ON planos (deletado_em);

CREATE TABLE snapshots_planos (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    plano_id        uuid NOT NULL REFERENCES planos(id) ON DELETE RESTRICT,
    nome            varchar(100),
    maximo_conexoes integer,
    download_mbps   integer,
    upload_mbps     integer,
    limite_udp      integer,
    maximo_dias     integer,
    protocolo_ssh   boolean,
    protocolo_v2ray boolean,
    protocolo_udp   boolean,
    registrado_em   timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_snapshots_plano ON snapshots_planos (plano_id);

CREATE TABLE precos_planos (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    plano_id      uuid NOT NULL REFERENCES planos(id) ON DELETE CASCADE,
    dono_id       uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    preco         numeric NOT NULL CHECK (preco >= 0),
    ativo         boolean NOT NULL DEFAULT true,
    criado_em     timestamp NOT NULL DEFAULT now(),
    atualizado_em timestamp NOT NULL DEFAULT now(),
    UNIQUE (plano_id, dono_id)
);
CREATE INDEX idx_precos_dono ON precos_planos (dono_id);

CREATE TABLE clientes (
    id                uuid PRIMARY KEY REFERENCES usuarios(id) ON DELETE CASCADE,
    snapshot_plano_id uuid REFERENCES snapshots_planos(id) ON DELETE RESTRICT,
    plano_id          uuid REFERENCES planos(id) ON DELETE RESTRICT,
    limite_conexoes   integer NOT NULL DEFAULT 1,
    criado_por_id     uuid NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
    criado_por_tipo   perfil_usuario NOT NULL,
    ativo             boolean   NOT NULL DEFAULT true,
    criado_em         timestamp NOT NULL DEFAULT now(),
    CONSTRAINT ck_clientes_criado_por_tipo
        CHECK (criado_por_tipo IN ('admin', 'revenda', 'representante'))
);
CREATE INDEX idx_clientes_criado_por ON clientes (criado_por_id);
CREATE INDEX idx_clientes_hierarquia ON clientes (criado_por_id, criado_por_tipo);
CREATE INDEX idx_clientes_plano ON clientes (plano_id);
CREATE INDEX idx_clientes_plano_ativo ON clientes (plano_id, ativo);
CREATE INDEX idx_clientes_snapshot ON clientes (snapshot_plano_id);

CREATE TABLE assinaturas_clientes (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    cliente_id  uuid NOT NULL REFERENCES clientes(id) ON DELETE CASCADE,
    plano_id    uuid NOT NULL REFERENCES planos(id) ON DELETE RESTRICT,
    inicia_em   timestamp NOT NULL,
    expira_em   timestamp NOT NULL,
    renovado_em timestamp,
    status      status_assinatura NOT NULL DEFAULT 'ativo',
    ativo       boolean   NOT NULL DEFAULT true,
    criado_em   timestamp NOT NULL DEFAULT now(),
    CONSTRAINT ck_assinaturas_datas CHECK (expira_em > inicia_em)
);
CREATE INDEX idx_assinaturas_cliente ON assinaturas_clientes (cliente_id);
CREATE INDEX idx_assinaturas_cliente_status ON assinaturas_clientes (cliente_id, status);
CREATE INDEX idx_assinaturas_expira ON assinaturas_clientes (expira_em);
CREATE INDEX idx_assinaturas_expira_status ON assinaturas_clientes (expira_em, status);
CREATE INDEX idx_assinaturas_status ON assinaturas_clientes (status);
CREATE INDEX idx_assinaturas_expira_ativo ON assinaturas_clientes (expira_em, status, ativo) WHERE ativo = true;
CREATE INDEX idx_assinaturas_cliente_expira ON assinaturas_clientes (cliente_id, expira_em DESC) WHERE ativo = true;
)sql";

// Two scripts run this text, hence IF NOT EXISTS throughout. It also means that a column added
// here would not reach a table that already exists; that takes an ALTER TABLE in a later script.
// An account may have several rows, and the balance views show the one that expires last: of rows
// ending on the 10th and the 20th, the 20th. Time passing does not change status, and an index
// condition cannot use now(), so idx_asn_usr_ativas filters on status and carries expira_em as a
// key for the query to compare. With inicia_em left to its default, a past expira_em is refused.
const std::string_view kUserSubscriptions = R"sql(
CREATE TABLE IF NOT EXISTS assinaturas_usuarios (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    usuario_id  uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    inicia_em   timestamp NOT NULL DEFAULT now(),
    expira_em   timestamp NOT NULL,
    renovado_em timestamp,
    status      status_assinatura NOT NULL DEFAULT 'ativo',
    criado_por  uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    observacao  text,
    criado_em   timestamp NOT NULL DEFAULT now(),
    CONSTRAINT ck_assinaturas_usuarios_datas CHECK (expira_em > inicia_em)
);
CREATE INDEX IF NOT EXISTS idx_asn_usr_usuario_id ON assinaturas_usuarios (usuario_id);
CREATE INDEX IF NOT EXISTS idx_asn_usr_expira ON assinaturas_usuarios (expira_em);
CREATE INDEX IF NOT EXISTS idx_asn_usr_status ON assinaturas_usuarios (status);
CREATE INDEX IF NOT EXISTS idx_asn_usr_usuario_expira ON assinaturas_usuarios (usuario_id, expira_em DESC);
CREATE INDEX IF NOT EXISTS idx_asn_usr_ativas ON assinaturas_usuarios (usuario_id, status, expira_em) WHERE status = 'ativo';
)sql";

// In the ledger, valor is signed and counts for para_usuario_id alone: the running totals never
// subtract from de_usuario_id. To move 10 credits from one account to another, the giver needs its
// own row with valor -10 beside the receiver's row with 10. No check ties the sign to tipo.
// RESTRICT on para_usuario_id means an account with ledger rows cannot be deleted, which keeps the
// sums whole, while a deleted de_usuario_id merely turns NULL. referencia_id has no foreign key,
// so the database does not verify what it points to.
const std::string_view kMoney = R"sql(
CREATE TABLE transacoes_credito (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    de_usuario_id   uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    para_usuario_id uuid NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
    valor           numeric NOT NULL,
    tipo            tipo_transacao NOT NULL,
    referencia_id   uuid,
    observacao      text,
    criado_em       timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_transacoes_de ON transacoes_credito (de_usuario_id);
CREATE INDEX idx_transacoes_para ON transacoes_credito (para_usuario_id);
CREATE INDEX idx_transacoes_saldo ON transacoes_credito (para_usuario_id, criado_em DESC);
CREATE INDEX idx_transacoes_tipo ON transacoes_credito (para_usuario_id, tipo, criado_em);

CREATE TABLE pacotes_credito (
    id        uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    nome      varchar(100) NOT NULL,
    descricao text,
    slug      varchar(30),
    badge     varchar(60),
    periodo   varchar(120),
    features  jsonb DEFAULT '[]'::jsonb,
    creditos  numeric NOT NULL CHECK (creditos > 0),
    preco_brl numeric NOT NULL CHECK (preco_brl > 0),
    destaque  boolean NOT NULL DEFAULT false,
    ativo     boolean NOT NULL DEFAULT true,
    ordem     integer NOT NULL DEFAULT 0,
    criado_em timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_pacotes_ativo ON pacotes_credito (ativo, ordem);

CREATE TABLE pedidos_recarga (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    usuario_id    uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    pacote_id     uuid REFERENCES pacotes_credito(id) ON DELETE SET NULL,
    creditos      numeric NOT NULL,
    valor_brl     numeric NOT NULL,
    status        status_pedido NOT NULL DEFAULT 'pendente',
    pix_payload   text,
    qrcode_base64 text,
    pix_txid      varchar(100),
    pix_expira_em timestamp,
    external_id   varchar(100),
    aprovado_por  uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    aprovado_em   timestamp,
    cancelado_em  timestamp,
    observacao    text,
    criado_em     timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_pedidos_usuario ON pedidos_recarga (usuario_id);
CREATE INDEX idx_pedidos_status ON pedidos_recarga (status);
CREATE INDEX idx_pedidos_criado ON pedidos_recarga (criado_em DESC);
CREATE INDEX idx_pedidos_recarga_txid ON pedidos_recarga (pix_txid) WHERE pix_txid IS NOT NULL;
CREATE INDEX idx_pedidos_recarga_external ON pedidos_recarga (external_id) WHERE external_id IS NOT NULL;

CREATE TABLE pedidos_publicos (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    dono_id       uuid REFERENCES usuarios(id) ON DELETE RESTRICT,
    contato_email varchar(255) NOT NULL,
    pacote_id     uuid NOT NULL REFERENCES pacotes_credito(id) ON DELETE RESTRICT,
    valor_brl     numeric NOT NULL,
    status        status_pedido NOT NULL DEFAULT 'pendente',
    pix_payload   text,
    qrcode_base64 text,
    pix_txid      varchar(100),
    pix_expira_em timestamp,
    external_id   varchar(100),
    criado_em     timestamp NOT NULL DEFAULT now(),
    atualizado_em timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_pedidos_pub_status ON pedidos_publicos (status);
CREATE INDEX idx_pedidos_pub_email ON pedidos_publicos (contato_email);
CREATE INDEX idx_pedidos_pub_dono ON pedidos_publicos (dono_id, criado_em DESC);
CREATE INDEX idx_pedidos_pub_dono_status ON pedidos_publicos (dono_id, status);
CREATE INDEX idx_pedidos_pub_txid ON pedidos_publicos (pix_txid) WHERE pix_txid IS NOT NULL;

CREATE TABLE pedidos_planos_publicos (
    id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    dono_id           uuid REFERENCES usuarios(id) ON DELETE RESTRICT,
    contato_email     varchar(255) NOT NULL,
    plano_id          uuid NOT NULL REFERENCES planos(id) ON DELETE RESTRICT,
    valor_brl         numeric NOT NULL,
    status            status_pedido NOT NULL DEFAULT 'pendente',
    pix_payload       text,
    qrcode_base64     text,
    pix_txid          varchar(100),
    pix_expira_em     timestamp,
    external_id       varchar(100),
    usuario_criado_id uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    nome              varchar(100),
    usuario           varchar(50),
    senha_hash        varchar(255),
    criado_em         timestamp NOT NULL DEFAULT now(),
    atualizado_em     timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_pedidos_planos_pub_status ON pedidos_planos_publicos (status);
CREATE INDEX idx_pedidos_planos_pub_email ON pedidos_planos_publicos (contato_email);
CREATE INDEX idx_pedidos_planos_pub_txid ON pedidos_planos_publicos (pix_txid) WHERE pix_txid IS NOT NULL;
CREATE INDEX idx_pedidos_planos_pub_criado ON pedidos_planos_publicos (usuario_criado_id) WHERE usuario_criado_id IS NOT NULL;

CREATE TABLE pagamentos_recebidos (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    dono_id       uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    cliente_id    uuid NOT NULL REFERENCES clientes(id) ON DELETE CASCADE,
    pedido_id     uuid REFERENCES pedidos_recarga(id) ON DELETE SET NULL,
    valor_brl     numeric NOT NULL CHECK (valor_brl > 0),
    metodo        metodo_pagamento NOT NULL DEFAULT 'pix_proprio',
    gateway_ref   varchar(150),
    assinatura_id uuid REFERENCES assinaturas_clientes(id) ON DELETE SET NULL,
    observacao    text,
    pago_em       timestamp NOT NULL DEFAULT now(),
    criado_em     timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_pgto_dono ON pagamentos_recebidos (dono_id, pago_em DESC);
CREATE INDEX idx_pgto_cliente ON pagamentos_recebidos (cliente_id);
CREATE INDEX idx_pgto_pago_em ON pagamentos_recebidos (pago_em DESC);
CREATE INDEX idx_pgto_gateway ON pagamentos_recebidos (gateway_ref) WHERE gateway_ref IS NOT NULL;

CREATE TABLE clientes_inadimplentes_hist (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    dono_id         uuid REFERENCES usuarios(id) ON DELETE SET NULL,
    cliente_id      uuid NOT NULL REFERENCES clientes(id) ON DELETE CASCADE,
    valor_em_aberto numeric NOT NULL DEFAULT 0,
    dias_atraso     integer NOT NULL DEFAULT 0,
    status          status_inadimplencia NOT NULL DEFAULT 'aberto',
    referencia_em   timestamp NOT NULL DEFAULT now(),
    resolvido_em    timestamp,
    criado_em       timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_inadimp_dono ON clientes_inadimplentes_hist (dono_id, status);
CREATE INDEX idx_inadimp_cliente ON clientes_inadimplentes_hist (cliente_id, status);
CREATE INDEX idx_inadimp_status ON clientes_inadimplentes_hist (status, criado_em DESC);

CREATE TABLE gateway_configs (
    id                  uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    dono_id             uuid REFERENCES usuarios(id) ON DELETE CASCADE,
    gateway             varchar(20) NOT NULL DEFAULT 'proprio',
    chave_pix           varchar(140),
    nome_recebedor      varchar(25),
    cidade              varchar(15),
    taxa_sistema        numeric NOT NULL DEFAULT 0,
    webhook_secret      varchar(100),
    mp_access_token     varchar(255),
    mp_notification_url varchar(500),
    efi_client_id       varchar(100),
    efi_client_secret   varchar(200),
    efi_pix_chave       varchar(140),
    efi_cert_path       varchar(500),
    efi_key_path        varchar(500),
    efi_sandbox         boolean NOT NULL DEFAULT false,
    ativo               boolean NOT NULL DEFAULT true,
    criado_em           timestamp NOT NULL DEFAULT now(),
    atualizado_em       timestamp NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX idx_gateway_configs_admin ON gateway_configs ((dono_id IS NULL)) WHERE dono_id IS NULL;
CREATE UNIQUE INDEX idx_gateway_configs_dono ON gateway_configs (dono_id) WHERE dono_id IS NOT NULL;
CREATE INDEX idx_gateway_configs_dono_ativo ON gateway_configs (dono_id, ativo);

CREATE TABLE webhook_logs (
    id        uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    origem    varchar(30) NOT NULL,
    evento    varchar(50) NOT NULL,
    payload   text,
    ip        varchar(45),
    sucesso   boolean NOT NULL DEFAULT false,
    erro      text,
    criado_em timestamp NOT NULL DEFAULT now()
);
CREATE INDEX idx_webhook_logs_origem ON webhook_logs (origem, criado_em DESC);

CREATE TABLE transferencias_dias (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    de_cliente_id   uuid NOT NULL REFERENCES clientes(id) ON DELETE RESTRICT,
    para_cliente_id uuid NOT NULL REFERENCES clientes(id) ON DELETE RESTRICT,
    quantidade_dias integer NOT NULL CHECK (quantidade_dias > 0),
    status          status_transferencia NOT NULL DEFAULT 'concluido',
    transferido_em  timestamp NOT NULL DEFAULT now(),
    CONSTRAINT ck_transferencias_clientes_distintos CHECK (de_cliente_id <> para_cliente_id)
);
CREATE INDEX idx_transferencias_de ON transferencias_dias (de_cliente_id);
CREATE INDEX idx_transferencias_para ON transferencias_dias (para_cliente_id);

CREATE TABLE indicacoes (
    id               uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    indicador_id     uuid NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
    indicado_id      uuid NOT NULL REFERENCES usuarios(id) ON DELETE RESTRICT,
    tipo_recompensa  tipo_recompensa,
    valor_recompensa numeric CHECK (valor_recompensa >= 0),
    status           status_indicacao NOT NULL DEFAULT 'pendente',
    criado_em        timestamp NOT NULL DEFAULT now(),
    UNIQUE (indicador_id, indicado_id),
    CONSTRAINT ck_indicacoes_distintos CHECK (indicador_id <> indicado_id)
);
CREATE INDEX idx_indicacoes_indicador ON indicacoes (indicador_id);
CREATE INDEX idx_indicacoes_status ON indicacoes (status);

CREATE TABLE eventos_inadimplencia (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    usuario_id    uuid NOT NULL REFERENCES usuarios(id) ON DELETE CASCADE,
    status        status_inadimplencia NOT NULL DEFAULT 'aberto',
    acionado_em   timestamp NOT NULL DEFAULT now(),
    notificado_em timestamp,
    bloqueado_em  timestamp,
    resolvido_em  timestamp,
    observacao    text
);
CREATE INDEX idx_inadimplencia_usuario ON eventos_inadimplencia (usuario_id);
CREATE INDEX idx_inadimplencia_abertos ON eventos_inadimplencia (status, usuario_id);
)sql";

}  // namespace migrations::sql
