-- At most one active master key: of two concurrent first activations the second fails at commit.
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active ON morvalens_secrets.master_key_meta ((TRUE))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;
COMMENT ON INDEX morvalens_secrets.master_key_one_active IS 'At most one active master key.';
