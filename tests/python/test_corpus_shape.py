"""Engine.corpus_shape through the Python method on both backends: the shape of an empty window,
the caller argument required, and the refusals of a bad filter or an unknown caller."""

import json

import pytest

from support import refused

WINDOW = {"since": "2031-01-01T00:00:00Z", "until": "2031-01-02T00:00:00Z"}


def test_empty_window_gives_zero_counts(any_engine):
    shape = json.loads(any_engine.corpus_shape(json.dumps({"time_window": WINDOW}), None))
    assert shape == {
        "window": WINDOW, "total_traces": 0, "by_task_class": {}, "by_qa_language": {},
        "by_qa_question_num": {}, "by_agent_name": {}, "by_agent_version": {}, "by_primary_model": {},
        "by_deployment_region": {}, "stationarity_z_score": None,
    }
    assert list(shape) == ["window", "total_traces", "by_task_class", "by_qa_language", "by_qa_question_num",
                           "by_agent_name", "by_agent_version", "by_primary_model", "by_deployment_region",
                           "stationarity_z_score"]


@pytest.mark.parametrize("filter_json, caller, exception, message", [
    ("{}", None, ValueError, "CorpusShapeFilter JSON decode: "),
    ("[", None, ValueError, "CorpusShapeFilter JSON decode: "),
    (json.dumps({"time_window": WINDOW, "agent_name": 5}), None, ValueError, "CorpusShapeFilter JSON decode: "),
    (json.dumps({"time_window": WINDOW}), "someone-else", ValueError, "read_scope_refused"),
])
def test_refusals(any_engine, filter_json, caller, exception, message):
    refused(lambda: any_engine.corpus_shape(filter_json, caller), exception, message)


def test_caller_argument_is_required(any_engine):
    with pytest.raises(TypeError):
        any_engine.corpus_shape(json.dumps({"time_window": WINDOW}))
