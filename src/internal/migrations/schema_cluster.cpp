// The cluster's tables. Both scripts succeed on databases that already hold
// an older form of these tables.
#include "internal/migrations/schema_sql.hpp"

namespace migrations::sql {


// IF NOT EXISTS leaves an existing table exactly as it is: a column or constraint added to this
// text reaches new databases only, and older ones need an ALTER in a later script. The unique rule
// on cluster_metrics shows this. A new table gets it here, an older one may lack it until
// kClusterMetricsUpsert adds it. That script looks the constraint up by name, so
// cluster_metrics_node_id_key must stay the same in both, or a new database would get a second
// unique constraint. The indexes need their columns to be present in older tables too. Before
// PostgreSQL 13, gen_random_uuid comes from pgcrypto, which Prepare installs first.
const std::string_view kCluster = R"sql(
CREATE TABLE IF NOT EXISTS cluster_nodes (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    node_id         varchar(64) NOT NULL UNIQUE,
    ip              varchar(45) NOT NULL,
    port            integer NOT NULL DEFAULT 9443,
    role            varchar(10) NOT NULL DEFAULT 'node',
    status          varchar(20) NOT NULL DEFAULT 'online',
    carga_limite    integer NOT NULL DEFAULT 100,
    usuarios_online integer NOT NULL DEFAULT 0,
    cpu_pct         numeric(5,2) DEFAULT 0,
    ram_pct         numeric(5,2) DEFAULT 0,
    term            bigint DEFAULT 0,
    version         varchar(20),
    last_seen       timestamptz DEFAULT now(),
    joined_at       timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS cluster_certs (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    node_id     varchar(64) NOT NULL UNIQUE,
    ca_cert_pem text NOT NULL,
    cert_pem    text NOT NULL,
    key_pem     text NOT NULL,
    issued_at   timestamptz NOT NULL DEFAULT now(),
    expires_at  timestamptz NOT NULL
);

CREATE TABLE IF NOT EXISTS cluster_events (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    event_type    varchar(20) NOT NULL,
    entity_type   varchar(30) NOT NULL,
    entity_id     uuid NOT NULL,
    payload       jsonb NOT NULL DEFAULT '{}'::jsonb,
    origin_node   varchar(64) NOT NULL,
    applied_nodes text[] NOT NULL DEFAULT '{}',
    retry_count   integer NOT NULL DEFAULT 0,
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS cluster_metrics (
    id              uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    node_id         varchar(64) NOT NULL CONSTRAINT cluster_metrics_node_id_key UNIQUE,
    cpu_pct         numeric(5,2) DEFAULT 0,
    ram_pct         numeric(5,2) DEFAULT 0,
    usuarios_online integer NOT NULL DEFAULT 0,
    carga_limite    integer NOT NULL DEFAULT 100,
    conexoes_hoje   integer NOT NULL DEFAULT 0,
    quedas_hoje     integer NOT NULL DEFAULT 0,
    criados_hoje    integer NOT NULL DEFAULT 0,
    editados_hoje   integer NOT NULL DEFAULT 0,
    deletados_hoje  integer NOT NULL DEFAULT 0,
    criados_total   integer NOT NULL DEFAULT 0,
    editados_total  integer NOT NULL DEFAULT 0,
    deletados_total integer NOT NULL DEFAULT 0,
    recorded_at     timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS cluster_election_log (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    term        bigint NOT NULL,
    winner_id   varchar(64),
    votes       jsonb NOT NULL DEFAULT '{}'::jsonb,
    nodes_seen  integer NOT NULL DEFAULT 0,
    duration_ms integer,
    reason      text,
    started_at  timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz
);

CREATE INDEX IF NOT EXISTS idx_cluster_nodes_status ON cluster_nodes (status);
CREATE INDEX IF NOT EXISTS idx_cluster_nodes_role ON cluster_nodes (role, status);
CREATE INDEX IF NOT EXISTS idx_cluster_events_entity ON cluster_events (entity_type, entity_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_cluster_events_pending ON cluster_events (origin_node, created_at DESC);
DROP FUNCTION IF EXISTS fn_cluster_cleanup();
)sql";

// Keeps the newest metrics row of each node (ties on recorded_at broken by
// id, so equal timestamps cannot leave two rows) before adding the unique rule.
const std::string_view kClusterMetricsUpsert = R"sql(
DO $do$
BEGIN
    DELETE FROM cluster_metrics m
     USING cluster_metrics n
     WHERE m.node_id = n.node_id
       AND (m.recorded_at < n.recorded_at OR (m.recorded_at = n.recorded_at AND m.id < n.id));
    IF NOT EXISTS (SELECT 1 FROM pg_constraint
                    WHERE conname = 'cluster_metrics_node_id_key'
                      AND conrelid = 'cluster_metrics'::regclass) THEN
        ALTER TABLE cluster_metrics ADD CONSTRAINT cluster_metrics_node_id_key UNIQUE (node_id);
    END IF;
END
$do$;
DROP INDEX IF EXISTS idx_cluster_metrics_node;
DROP INDEX IF EXISTS idx_cluster_metrics_recent;
DROP FUNCTION IF EXISTS fn_cluster_cleanup();
)sql";

// A function's result type cannot change in place: both cluster scripts drop
// the function first and then create it with this text.
const std::string_view kFnClusterCleanup = R"sql(
CREATE FUNCTION fn_cluster_cleanup() RETURNS TABLE (events_deleted bigint)
LANGUAGE plpgsql AS $fn$
DECLARE
    n bigint;
BEGIN
    DELETE FROM cluster_events WHERE created_at < now() - interval '48 hours';
    GET DIAGNOSTICS n = ROW_COUNT;
    RETURN QUERY SELECT n;
END
$fn$;
)sql";

}  // namespace migrations::sql
