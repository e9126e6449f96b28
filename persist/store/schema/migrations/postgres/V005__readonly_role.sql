-- A role without login that may read the trace and directory schema; operators grant it to an
-- analytics login of their own. Tables that hold key material or credentials are revoked from it
-- by the migrations that create them.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'morvalens_reader') THEN
        CREATE ROLE morvalens_reader NOLOGIN;
    END IF;
-- Roles are cluster-wide: another database of the cluster may be creating it at this moment.
EXCEPTION WHEN duplicate_object OR unique_violation THEN
    NULL;
END
$$;

GRANT USAGE ON SCHEMA morvalens TO morvalens_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA morvalens TO morvalens_reader;
ALTER DEFAULT PRIVILEGES IN SCHEMA morvalens GRANT SELECT ON TABLES TO morvalens_reader;
