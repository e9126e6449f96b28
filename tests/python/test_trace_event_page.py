"""Rows of the trace-event page as Python sees them: 27 keys in a fixed order, absent optionals
as None, the timestamp and payload as text, the unexported columns never present."""

KEYS = [
    "event_id", "trace_id", "thought_id", "task_id", "step_point", "event_type", "attempt_index",
    "ts", "agent_name", "agent_id_hash", "cognitive_state", "trace_level", "payload",
    "cost_llm_calls", "cost_tokens", "cost_usd", "signature", "signing_key_id",
    "signature_verified", "schema_version", "pii_scrubbed", "agent_role", "agent_template",
    "deployment_domain", "deployment_type", "deployment_region", "deployment_trust_mode",
]


def test_rows_become_ordered_dictionaries(testing):
    full, bare = testing.sample_trace_event_page()
    assert list(full) == KEYS and list(bare) == KEYS
    assert full["event_id"] == 41
    assert full["event_type"] == "DMA_RESULTS"
    assert full["attempt_index"] == 4294967295
    assert full["ts"] == "2026-01-02T03:04:05.120+00:00"
    assert full["trace_level"] == "full_traces"
    assert full["payload"] == '{"a":"\u00e9\\n","z":1}'
    assert full["cost_tokens"] == -1 and full["cost_usd"] == 0.25
    assert full["signature_verified"] is True and full["pii_scrubbed"] is True
    assert full["deployment_trust_mode"] == "strict"


def test_absent_values_are_none(testing):
    _, bare = testing.sample_trace_event_page()
    for key in ("task_id", "step_point", "agent_name", "cognitive_state", "cost_llm_calls",
                "cost_tokens", "cost_usd", "agent_role", "deployment_region"):
        assert bare[key] is None, key
    assert bare["ts"] == "1970-01-01T00:00:00.000000001+00:00"
    assert bare["payload"] == "{}"
    assert bare["signature_verified"] is False
