"""The key-grant methods of Engine: present with the documented signatures, and bound to Engine
objects only (the method bodies themselves are covered by persist/ffi/crypto/key_grant_test.cpp, since an
Engine cannot be constructed yet)."""

import inspect

import pytest

SIGNATURES = {
    "wrap_dek_for_recipient_b64": "($self, recipient_x25519_pub_b64, dek_b64)",
    "unwrap_dek_b64": "($self, recipient_x25519_priv_b64, wrap_json)",
    "wrap_dek_for_recipient_v2_b64": "($self, recipient_x25519_pub_b64, recipient_ml_kem_pub_b64, dek_b64)",
    "unwrap_dek_v2_b64": "($self, recipient_x25519_priv_b64, recipient_ml_kem_priv_b64, recipient_ml_kem_pub_b64, "
    "wrap_json)",
}


@pytest.mark.parametrize("name,signature", SIGNATURES.items())
def test_key_grant_methods_are_registered(mp, name, signature):
    method = getattr(mp.Engine, name)
    assert method.__text_signature__ == signature
    assert list(inspect.signature(method).parameters)[1:] == signature[1:-1].split(", ")[1:]
    with pytest.raises(TypeError):
        method(object(), *["x"] * (signature.count(",")))
