-- Forensic fields of incidents and the widened severity and state sets.
ALTER TABLE morvalens.incident_records
    ADD COLUMN incident_type TEXT,
    ADD COLUMN source_component TEXT,
    ADD COLUMN handler_name TEXT,
    ADD COLUMN exception_type TEXT,
    ADD COLUMN stack_trace TEXT,
    ADD COLUMN filename TEXT,
    ADD COLUMN line_number INTEGER,
    ADD COLUMN function_name TEXT,
    ADD COLUMN impact TEXT,
    ADD COLUMN urgency TEXT,
    ADD COLUMN detection_method TEXT;

CREATE INDEX incident_records_filename_line ON morvalens.incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX incident_records_source_component ON morvalens.incident_records (source_component)
    WHERE source_component IS NOT NULL;

ALTER TABLE morvalens.incident_records DROP CONSTRAINT incident_records_severity_check;
ALTER TABLE morvalens.incident_records ADD CONSTRAINT incident_records_severity_check
    CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high'));
ALTER TABLE morvalens.incident_records DROP CONSTRAINT incident_records_state_check;
ALTER TABLE morvalens.incident_records ADD CONSTRAINT incident_records_state_check
    CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring'));

DROP INDEX morvalens.incident_open_recent;
CREATE INDEX incident_open_recent ON morvalens.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');

COMMENT ON COLUMN morvalens.incident_records.incident_type IS 'Free-form incident type (ERROR, WARNING, EXCEPTION).';
COMMENT ON COLUMN morvalens.incident_records.source_component IS 'Component that raised the incident.';
COMMENT ON COLUMN morvalens.incident_records.handler_name IS 'Handler that processed it.';
COMMENT ON COLUMN morvalens.incident_records.exception_type IS 'Exception class name, for exception incidents.';
COMMENT ON COLUMN morvalens.incident_records.stack_trace IS 'Captured stack trace.';
COMMENT ON COLUMN morvalens.incident_records.filename IS 'Source file the incident was raised from.';
COMMENT ON COLUMN morvalens.incident_records.line_number IS 'Source line.';
COMMENT ON COLUMN morvalens.incident_records.function_name IS 'Source function.';
COMMENT ON COLUMN morvalens.incident_records.impact IS 'Impact dimension, free-form.';
COMMENT ON COLUMN morvalens.incident_records.urgency IS 'Urgency dimension, free-form.';
COMMENT ON COLUMN morvalens.incident_records.detection_method IS 'How the incident was detected.';
