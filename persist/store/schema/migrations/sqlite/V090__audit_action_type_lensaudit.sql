-- The action-type index of the audit log (present since the table was created; kept idempotent).
CREATE INDEX IF NOT EXISTS audit_log_action_type ON morvalens_audit_log (action_type);
