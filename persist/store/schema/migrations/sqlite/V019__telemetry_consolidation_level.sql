-- The roll-up tier of summary nodes; every existing node reads 'basic'.
ALTER TABLE morvagraph_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic';

CREATE INDEX tsdb_summary_level_metric_period ON morvagraph_nodes (
    node_type, consolidation_level,
    json_extract(attributes, '$.metric_name'), json_extract(attributes, '$.period_start')
) WHERE node_type = 'tsdb_summary';
