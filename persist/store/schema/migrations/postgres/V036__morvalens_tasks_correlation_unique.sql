-- One task per upstream correlation id within an occurrence: duplicate event-driven tasks fail
-- at insert. Tasks without the member are not constrained.
CREATE UNIQUE INDEX tasks_correlation_id_unique
    ON morvalens.tasks (agent_occurrence_id, (context_json->>'correlation_id'))
    WHERE context_json IS NOT NULL AND (context_json->>'correlation_id') IS NOT NULL;
