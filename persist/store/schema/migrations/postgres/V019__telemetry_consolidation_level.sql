-- The roll-up tier of summary nodes; every existing node reads 'basic'.
ALTER TABLE morvagraph.nodes ADD COLUMN IF NOT EXISTS consolidation_level TEXT NOT NULL DEFAULT 'basic'
    CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

-- period_start stays text: a cast to a time type is not allowed in an index expression.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period ON morvagraph.nodes (
    node_type, consolidation_level, (attributes->>'metric_name'), (attributes->>'period_start') DESC
) WHERE node_type = 'tsdb_summary';

COMMENT ON COLUMN morvagraph.nodes.consolidation_level IS
    'Roll-up tier of a tsdb_summary node: basic, daily, weekly or monthly.';
