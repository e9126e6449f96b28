-- The post-quantum signature and public key are base64 of random bytes: compression never pays,
-- so every new row goes out of line without the attempt. Rows already stored keep their form.
ALTER TABLE morvalens.trace_events
    ALTER COLUMN signature_ml_dsa_65 SET STORAGE EXTERNAL,
    ALTER COLUMN pubkey_ml_dsa_65 SET STORAGE EXTERNAL;
