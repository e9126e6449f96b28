"""No refusal of an opening shows the DSN's password: every DSN the engine does not take, and every
one whose open fails, is told with its password masked, in either form and however it is spelled,
in the exception's text, detail, token and notes and in every log record the engine writes."""

import logging
import os
import urllib.parse

import pytest

from conftest import SIGNING_KEY_ID
from support import dsn_pairs

SECRET = "Zq7secretPw"
# The secret as each DSN below spells it: percent-encoded, or in parts a parser may quote.
SPELLINGS = (SECRET, urllib.parse.quote(SECRET, safe=""), "Zq7", "secretPw", "%5A%71%37")
NOWHERE = "/nonexistent-morva-socket-dir"

# (name, DSN, token the refusal carries)
OPENINGS = [
    ("mistyped scheme", f"postgresq://user:{SECRET}@localhost/db", "dsn_scheme_unrecognized"),
    ("other scheme", f"mysql://root:{SECRET}@db:3306/x", "dsn_scheme_unrecognized"),
    ("no scheme", f"user:{SECRET}@host/db", "dsn_scheme_unrecognized"),
    ("one slash", f"postgresql:/user:{SECRET}@host/db", "dsn_scheme_unrecognized"),
    ("password with / and ?", f"postgresq://u:a/{SECRET}?b@h/db", "dsn_scheme_unrecognized"),
    ("password with a blank", f"mysql://u:a {SECRET}@h/db", "dsn_scheme_unrecognized"),
    ("percent-encoded", f"postgresq://u:%5A%71%37secretPw@h/db", "dsn_scheme_unrecognized"),
    ("query password", f"postgres-x://h/db?password={SECRET}", "dsn_scheme_unrecognized"),
    ("url, no server", f"postgresql://u:{SECRET}@/db?host={NOWHERE}", "engine_open_backend"),
    ("url, query password", f"postgresql://u@/db?host={NOWHERE}&password={SECRET}", "engine_open_backend"),
    ("url, key percent-encoded", f"postgresql://u@/db?host={NOWHERE}&pass%77ord={SECRET}", "engine_open_backend"),
    ("url, bad parameter", f"postgresql://u:{SECRET}@/db?bogus=1", "engine_setup"),
    ("url, bad escape", f"postgresql://u:{SECRET}@/db?host=%zz", "engine_setup"),
    ("url, space in password", f"postgresql://u:a {SECRET}@/db?host={NOWHERE}", "engine_open_backend"),
    ("key=value, no server", f"host={NOWHERE} dbname=x user=u password={SECRET}", "engine_open_backend"),
    ("key=value, quoted", f"host={NOWHERE} password='{SECRET} x' user=u", "engine_open_backend"),
    ("key=value, unterminated", f"host={NOWHERE} password='{SECRET}", "engine_setup"),
    ("key=value, bad option", f"host={NOWHERE} password={SECRET} bogus=1", "engine_setup"),
    ("key=value, second word", f"host={NOWHERE} password=Zq7 secretPw", "engine_setup"),
    ("key=value, passphrase", f"host={NOWHERE} dbname=x sslpassword={SECRET}", "engine_open_backend"),
    # A blank before an "=" of the password: libpq reads its tail as a setting of its own.
    ("key=value, blank before ==", f"host={NOWHERE} password=Zq7 secretPw== user=u", "engine_setup"),
    ("key=value, blank before =", f"host={NOWHERE} password=Zq7 secretPw=x", "engine_setup"),
    ("key=value, tail after a passphrase", f"host={NOWHERE} sslpassword=Zq7 secretPw==", "engine_setup"),
    ("key=value, blanks around the =", f"host={NOWHERE} password = Zq7 secretPw== user=u", "engine_setup"),
    # A password's own "@" or "/" unencoded would leave its end read as a host, a port or a path.
    ("url, @ in password", "postgresql://u:Zq7@secretPw@127.0.0.1:5432/db", "engine_setup"),
    ("url, @ in password, hosts", "postgresql://u:Zq7@secretPw@h1:5432,h2:5433/db", "engine_setup"),
    ("url, two @ in password", "postgresql://u:Zq7@@secretPw@127.0.0.1/db", "engine_setup"),
    ("url, / in password", "postgresql://u:Zq7/secretPw@127.0.0.1/db", "engine_setup"),
    ("url, / and @ in password", "postgresql://u:Zq7/x@secretPw@127.0.0.1/db", "engine_setup"),
    ("url, ? and @ in password", "postgresql://u:Zq7?x@secretPw@127.0.0.1:1/db", "engine_setup"),
    ("url, ? and @ in password, no port", "postgresql://u:a?Zq7@secretPw@127.0.0.1/db", "engine_setup"),
    ("url, number mistyped", f"postgresql://u:{SECRET}@/db?host={NOWHERE}&connect_timeout=abc", "engine_setup"),
    ("key=value, number mistyped", f"host={NOWHERE} password={SECRET} keepalives_idle=1x", "engine_setup"),
    ("sqlite, query password", f"sqlite:///{NOWHERE}/node.db?password={SECRET}", "engine_open_invalid_argument"),
    ("sqlite, query key", f"sqlite:///{NOWHERE}/node.db?mode=rw&key={SECRET}", "engine_open_invalid_argument"),
    ("sqlite, userinfo", f"sqlite://user:{SECRET}@localhost/node.db", "engine_open_invalid_argument"),
    ("sqlite, userinfo no password", f"sqlite://{SECRET}@{NOWHERE}/node.db", "engine_open_invalid_argument"),
    ("sqlite, no slashes, query key", f"sqlite:dd/x.db?key={SECRET}", "dsn_scheme_unrecognized"),
    # A setting written into the path itself, which the open's refusal names.
    ("sqlite, # password in the path", f"sqlite:///{NOWHERE}/node.db#password={SECRET}", "engine_setup"),
    ("sqlite, %3F password in the path", f"sqlite:///{NOWHERE}/node.db%3Fpassword={SECRET}", "engine_setup"),
    ("sqlite, %3f key in the path", f"sqlite:///{NOWHERE}/node.db%3fmode=rw&key={SECRET}", "engine_setup"),
    ("sqlite, secret in a directory", f"sqlite:///{NOWHERE}/client_secret={SECRET}/node.db", "engine_setup"),
    ("no scheme, query token", f"node.db?mode=ro&token={SECRET}", "dsn_scheme_unrecognized"),
]


def texts_of(error):
    yield str(error)
    yield repr(error.args)
    yield from getattr(error, "__notes__", [])
    for name in ("detail", "token"):
        yield str(getattr(error, name, ""))


def assert_no_secret(texts, where):
    for text in texts:
        for spelling in SPELLINGS:
            assert spelling not in text, f"{where} shows the password ({spelling!r}): {text!r}"


def refusal_of(mp, dsn, caplog):
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as raised:
        mp.Engine(dsn, SIGNING_KEY_ID)
    logged = [record.getMessage() for record in caplog.records]
    logged += [repr(vars(record)) for record in caplog.records]
    return raised.value, logged


@pytest.mark.parametrize("name, dsn, token", OPENINGS, ids=[row[0] for row in OPENINGS])
def test_no_refusal_of_an_opening_shows_the_password(mp, data_dir, caplog, name, dsn, token):
    error, logged = refusal_of(mp, dsn, caplog)
    assert getattr(error, "token", str(error)) == token, (error, getattr(error, "__notes__", None))
    assert_no_secret(texts_of(error), "the refusal")
    assert_no_secret(logged, "the log")


def test_a_mistyped_scheme_is_shown_but_its_password_and_query_values(mp, data_dir, caplog):
    error, _ = refusal_of(mp, f"postgresq://user:{SECRET}@db.example:5432/node?sslmode=require", caplog)
    assert isinstance(error, mp.Refused) and isinstance(error, ValueError)
    assert error.detail.startswith(
        "unrecognized dsn scheme: postgresq://user:***@db.example:5432/node?sslmode=*** (expected ")
    assert error.__notes__[0].startswith(error.detail + "; pass a DSN")


def test_a_mistyped_setting_is_named_while_a_password_word_is_not(mp, data_dir, caplog):
    error, _ = refusal_of(mp, f"host={NOWHERE} password={SECRET} sslmod=require", caplog)
    assert 'invalid connection option "sslmod"' in str(error), error
    error, _ = refusal_of(mp, f"host={NOWHERE} password=Zq7 secretPw", caplog)
    assert 'missing "=" after "***"' in str(error), error


def test_a_setting_that_does_not_read_is_the_callers_to_mend(mp, data_dir, caplog):
    # Refused at the open as a setup failure, never a server gone that a host would retry.
    for setting in ("connect_timeout=abc", "keepalives=yes", "tcp_user_timeout=5s", "keepalives_count=1.5"):
        for dsn in (f"postgresql://u@/db?host={NOWHERE}&{setting}", f"host={NOWHERE} user=u {setting}"):
            error, _ = refusal_of(mp, dsn, caplog)
            name = setting.split("=")[0]
            assert isinstance(error, mp.EngineSetupError) and not isinstance(error, mp.Transient), (dsn, error)
            assert error.token == "engine_setup", (dsn, error)
            assert f"the setting {name} does not read as a whole number; mend the DSN" in str(error), error
    # Blanks around a number and a sign read as libpq reads them: the open goes on to the server.
    error, _ = refusal_of(mp, f"host={NOWHERE} user=u connect_timeout=' 3 '", caplog)
    assert error.token == "engine_open_backend", error
    error, _ = refusal_of(mp, "postgresql://u:Zq7@secretPw@127.0.0.1/db", caplog)
    assert isinstance(error, mp.EngineSetupError), error
    assert 'a password\'s "@" must be written %40' in str(error), error


def test_a_refused_login_shows_no_password(mp, data_dir, caplog):
    dsn = os.environ.get("MORVA_TEST_PG_DSN")
    if not dsn:
        pytest.skip("MORVA_TEST_PG_DSN is not set")
    pairs = dict(dsn_pairs(dsn), password=SECRET)
    for wrong in (" ".join(f"{k}={v}" for k, v in pairs.items()),
                  " ".join(f"{k}={v}" for k, v in dict(pairs, user="no_such_role").items())):
        error, logged = refusal_of(mp, wrong, caplog)
        assert any(reason in str(error) for reason in ("authentication failed", "does not exist")), error
        assert_no_secret(texts_of(error), "the refusal")
        assert_no_secret(logged, "the log")


@pytest.mark.parametrize("query", ["mode=ro", "mode=ro&cache=shared", "password=x", ""])
def test_a_sqlite_dsn_query_is_refused_and_never_made_part_of_the_file_name(mp, data_dir, caplog, query):
    """"?mode=ro" does not open read-only and is not a new file "node7.db?mode=ro": it is refused,
    its parameters named, and nothing is made; the path alone then opens."""
    path = data_dir / "node7.db"
    error, _ = refusal_of(mp, f"sqlite:///{path}?{query}", caplog)
    assert isinstance(error, mp.Refused) and error.token == "engine_open_invalid_argument", error
    assert "takes no query" in error.detail
    for name in (part.split("=")[0] for part in query.split("&") if part):
        assert f'"{name}"' in error.detail
    assert sorted(p.name for p in data_dir.iterdir() if p.name.startswith("node7")) == []
    engine = mp.Engine(f"sqlite:///{path}", SIGNING_KEY_ID)
    engine.close(force=True)
    assert path.exists()


def test_a_sqlite_path_writes_its_own_question_mark_as_percent_3f(mp, data_dir):
    engine = mp.Engine(f"sqlite:///{data_dir}/who%3Fwhat%3f.db", SIGNING_KEY_ID)
    engine.close(force=True)
    assert (data_dir / "who?what?.db").exists()
    assert not any("%" in p.name for p in data_dir.iterdir())
