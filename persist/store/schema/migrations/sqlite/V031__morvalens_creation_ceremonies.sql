-- The history of agent creations and their sign-off.
CREATE TABLE morvalens_creation_ceremonies (
    ceremony_id            TEXT PRIMARY KEY,
    timestamp              TEXT NOT NULL,
    creator_agent_id       TEXT NOT NULL,
    creator_human_id       TEXT NOT NULL,
    wise_authority_id      TEXT NOT NULL,
    new_agent_id           TEXT NOT NULL,
    new_agent_name         TEXT NOT NULL,
    new_agent_purpose      TEXT NOT NULL,
    new_agent_description  TEXT,
    creation_justification TEXT NOT NULL,
    expected_capabilities  TEXT,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash  TEXT,
    ceremony_status        TEXT NOT NULL CHECK (ceremony_status IN ('pending', 'in_progress', 'completed',
                                                                    'failed', 'revoked'))
);

CREATE INDEX creation_ceremonies_new_agent ON morvalens_creation_ceremonies (new_agent_id);
CREATE INDEX creation_ceremonies_creator ON morvalens_creation_ceremonies (creator_agent_id, timestamp DESC);
CREATE INDEX creation_ceremonies_wa ON morvalens_creation_ceremonies (wise_authority_id, timestamp DESC);
CREATE INDEX creation_ceremonies_timeline ON morvalens_creation_ceremonies (timestamp DESC);
