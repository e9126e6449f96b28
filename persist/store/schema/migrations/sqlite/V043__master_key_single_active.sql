-- At most one active master key: of two concurrent first activations the second fails.
CREATE UNIQUE INDEX master_key_one_active ON morvalens_secrets_master_key_meta ((1))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;
