-- Goals declared by federation keys, with their scope and claimed meta-goal alignment.
CREATE TABLE IF NOT EXISTS morvalens.goals (
    goal_id             UUID PRIMARY KEY,
    declared_by_key_id  TEXT NOT NULL REFERENCES morvalens.federation_keys (key_id) ON DELETE RESTRICT,
    declared_at         TIMESTAMPTZ NOT NULL,
    goal_text           TEXT NOT NULL,
    goal_text_canonical TEXT NOT NULL,
    scope_kind          TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id     TEXT,
    meta_dimension      TEXT NOT NULL CHECK (meta_dimension IN ('adaptivity', 'coherence', 'flourishing', 'justice',
                                                                'plurality', 'sustainability', 'wonder')),
    meta_rationale      TEXT NOT NULL,
    meta_deliberation   JSONB,
    retired_at          TIMESTAMPTZ,
    inserted_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    persist_row_hash    TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant
        CHECK ((scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL)
            OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL))
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id ON morvalens.goals (declared_by_key_id);
CREATE INDEX IF NOT EXISTS goals_meta_dimension ON morvalens.goals (meta_dimension);
CREATE INDEX IF NOT EXISTS goals_retired_at_live ON morvalens.goals (retired_at) WHERE retired_at IS NULL;
CREATE INDEX IF NOT EXISTS goals_scope_cohort ON morvalens.goals (scope_kind, scope_cohort_id) WHERE scope_kind = 'cohort';
COMMENT ON TABLE morvalens.goals IS 'Goals declared by federation keys.';
