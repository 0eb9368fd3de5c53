"""`brevin` through the web stack: an OpenAPI app over the host's working default.

The module's blueprint is registered on a real flask-openapi3 app whose
host is the stand-in with its sample data; requests go through the test
client, and once through a real gunicorn server.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from openapi_spec_validator import validate

from brevin_support import HOST_DIR, TESTS_DIR, create_app
from conftest import MODULES_DIR, compiled_file
from velmora.db import database
from velmora.db.userdata import MixTable
from velmora.quillet.mixes import MixesPlugin
from velmora.sample import SOURCEHASHES
from velmora.store.homepage import HomepageStore

PREFIX = "/plugins/mixes"
ALICE_A1 = SOURCEHASHES[(1, "a1")]
ALICE_A2 = SOURCEHASHES[(1, "a2")]
BOB_A1 = SOURCEHASHES[(2, "a1")]
BOB_A4 = SOURCEHASHES[(2, "a4")]


@pytest.fixture
def app(impl):
    made = create_app(impl.load("brevin"))
    made.config["TESTING"] = True  # a failing view raises here instead of turning into a 500
    yield made
    database.close()
    HomepageStore.reset()


@pytest.fixture
def client(app):
    return app.test_client()


def table_mix(sourcehash):
    return MixTable.get_by_sourcehash(sourcehash)


# ---------------------------------------------------------------------------
# GET /<mixtype>


def test_artists_lists_the_whole_table_with_repeated_ids(client):
    response = client.get(f"{PREFIX}/artists")
    assert response.status_code == 200
    expected = [mix.to_dict(convert_timestamp=True) for mix in MixTable.get_all(with_userid=True)]
    assert response.get_json() == expected
    assert [(m["userid"], m["id"]) for m in response.get_json()] == [(1, "a1"), (1, "a2"), (2, "a1"), (2, "a4")]


def test_tracks_lists_each_track_mix_id_once(client):
    response = client.get(f"{PREFIX}/tracks")
    assert response.status_code == 200
    body = response.get_json()
    # bob's a1 gives a second "t1", dropped; his a4 has no track mix
    assert [(m["userid"], m["id"]) for m in body] == [(1, "t1"), (1, "t2")]
    expected = [
        MixesPlugin.get_track_mix(table_mix(h)).to_dict(convert_timestamp=True) for h in (ALICE_A1, ALICE_A2)
    ]
    assert body == expected


@pytest.mark.parametrize("mixtype", ["albums", "Artists", "track", "artists ", "save"])
def test_other_mixtype_is_rejected_before_the_view(client, mixtype):
    response = client.get(f"{PREFIX}/{mixtype}")
    assert response.status_code == 422
    assert isinstance(response.get_json(), list)


# ---------------------------------------------------------------------------
# GET /


def _store(key, mixid):
    return lambda: dict(HomepageStore.get_mix(key, mixid))


def _full(sourcehash, track=False):
    def make():
        mix = table_mix(sourcehash)
        return (MixesPlugin.get_track_mix(mix) if track else mix).to_full_dict()

    return make


FETCHES = [
    # (case, mixid, sourcehash, status, body)
    ("artist-store-copy", "a1", ALICE_A1, 200, _store("artist_mixes", "a1")),
    ("artist-from-table", "a1", BOB_A1, 200, _full(BOB_A1)),
    ("artist-other-user", "a4", BOB_A4, 200, _store("artist_mixes", "a4")),
    ("track-store-copy", "t1", ALICE_A1, 200, _store("custom_mixes", "t1")),
    ("track-from-table", "t1", BOB_A1, 200, _full(BOB_A1, track=True)),
    ("track-not-in-store", "t2", ALICE_A2, 200, _store("custom_mixes", "t2")),
    ("id-of-other-kind", "t9", ALICE_A2, 200, _full(ALICE_A2, track=True)),
    ("no-track-mix", "t4", BOB_A4, 404, lambda: {"msg": "Mix not found"}),
    ("unknown-hash", "a7", "0000000000000000", 404, lambda: {"msg": "Mix not found"}),
    ("unknown-track-hash", "t1", "0000000000000000", 404, lambda: {"msg": "Mix not found"}),
    ("upper-case-kind", "A1", ALICE_A1, 400, lambda: {"msg": "Invalid mix ID"}),
    ("unknown-kind", "x1", ALICE_A1, 400, lambda: {"msg": "Invalid mix ID"}),
    ("empty-id", "", ALICE_A1, 400, lambda: {"msg": "Invalid mix ID"}),
]


@pytest.mark.parametrize("mixid,sourcehash,status,body", [f[1:] for f in FETCHES], ids=[f[0] for f in FETCHES])
def test_fetch(client, mixid, sourcehash, status, body):
    response = client.get(f"{PREFIX}/", query_string={"mixid": mixid, "sourcehash": sourcehash})
    assert response.status_code == status
    assert response.get_json() == body()


def test_fetch_from_the_table_is_the_full_form(client):
    response = client.get(f"{PREFIX}/", query_string={"mixid": "a1", "sourcehash": BOB_A1})
    body = response.get_json()
    assert body["userid"] == 2 and body["sourcehash"] == BOB_A1
    assert [t["title"] for t in body["tracks"]] == [t["title"] for t in table_mix(BOB_A1).tracks]


@pytest.mark.parametrize(
    "query",
    [{"mixid": "a1"}, {"sourcehash": ALICE_A1}, {}, {"mixid": ["a1", "a2"]}],
    ids=["no-sourcehash", "no-mixid", "nothing", "two-mixids-no-sourcehash"],
)
def test_fetch_needs_both_parameters(client, query):
    response = client.get(f"{PREFIX}/", query_string=query)
    assert response.status_code == 422
    assert isinstance(response.get_json(), list)


# ---------------------------------------------------------------------------
# POST /save


def save(client, **body):
    return client.post(f"{PREFIX}/save", json=body)


def test_save_artist_mix_marks_table_and_store(client):
    response = save(client, mixid="a1", type="artist", sourcehash=ALICE_A1)
    assert response.status_code == 200
    assert response.get_json() == {"msg": "Mixes saved"}
    assert table_mix(ALICE_A1).saved is True
    assert HomepageStore.find_mix("a1").saved is True
    fetched = client.get(f"{PREFIX}/", query_string={"mixid": "a1", "sourcehash": ALICE_A1}).get_json()
    assert fetched["saved"] is True


def test_save_track_mix_marks_the_stored_track_mix(client):
    response = save(client, mixid="t1", type="track", sourcehash=ALICE_A1)
    assert (response.status_code, response.get_json()) == (200, {"msg": "Mixes saved"})
    assert table_mix(ALICE_A1).track_saved is True
    assert table_mix(ALICE_A1).saved is False
    assert HomepageStore.get_mix("custom_mixes", "t1").saved is True
    assert HomepageStore.get_mix("artist_mixes", "a1").saved is False


def test_save_of_an_unknown_hash_stores_the_failed_result(client):
    # the save finds nothing, and the stored a2 takes that result as it is
    response = save(client, mixid="a2", type="artist", sourcehash="0000000000000000")
    assert (response.status_code, response.get_json()) == (200, {"msg": "Mixes saved"})
    assert HomepageStore.find_mix("a2").saved is False


def test_save_of_a_mix_the_store_lacks(client):
    response = save(client, mixid="a9", type="artist", sourcehash=BOB_A4)
    assert (response.status_code, response.get_json()) == (200, {"msg": "Mixes saved"})
    assert table_mix(BOB_A4).saved is True
    assert HomepageStore.find_mix("a4").saved is False


@pytest.mark.parametrize("type_", ["album", "Artist", "tracks", ""])
def test_save_of_an_unknown_type_saves_nothing(client, type_):
    response = save(client, mixid="a1", type=type_, sourcehash=ALICE_A1)
    assert (response.status_code, response.get_json()) == (400, {"msg": "Invalid mix type"})
    mix = table_mix(ALICE_A1)
    assert (mix.saved, mix.track_saved) == (False, False)
    assert HomepageStore.find_mix("a1").saved is False


BAD_BODIES = [
    ("no-sourcehash", {"json": {"mixid": "a1", "type": "artist"}}),
    ("no-type", {"json": {"mixid": "a1", "sourcehash": ALICE_A1}}),
    ("number-id", {"json": {"mixid": 1, "type": "artist", "sourcehash": ALICE_A1}}),
    ("array", {"json": ["a1", "artist", ALICE_A1]}),
    ("not-json", {"data": "mixid=a1", "content_type": "application/json"}),
    ("form", {"data": {"mixid": "a1", "type": "artist", "sourcehash": ALICE_A1}}),
    ("empty", {}),
]


@pytest.mark.parametrize("kwargs", [b[1] for b in BAD_BODIES], ids=[b[0] for b in BAD_BODIES])
def test_save_rejects_a_bad_body_before_the_view(client, kwargs):
    response = client.post(f"{PREFIX}/save", **kwargs)
    assert response.status_code == 422
    assert isinstance(response.get_json(), list)
    assert table_mix(ALICE_A1).saved is False


# ---------------------------------------------------------------------------
# The registration and the OpenAPI document


def test_endpoints_are_named_after_the_views(app):
    rules = {rule.endpoint: (rule.rule, sorted(rule.methods - {"HEAD", "OPTIONS"})) for rule in app.url_map.iter_rules()}
    assert rules["mixesplugin.get_artist_mixes"] == (f"{PREFIX}/<mixtype>", ["GET"])
    assert rules["mixesplugin.get_mix"] == (f"{PREFIX}/", ["GET"])
    assert rules["mixesplugin.save_mix"] == (f"{PREFIX}/save", ["POST"])


def test_openapi_document(client):
    response = client.get("/openapi/openapi.json")
    assert response.status_code == 200
    doc = response.get_json()
    validate(doc)

    assert {"name": "Mixes Plugin", "description": "Mixes plugin hehe"} in doc["tags"]
    paths = doc["paths"]
    assert {path: sorted(ops) for path, ops in paths.items() if path.startswith(PREFIX)} == {
        f"{PREFIX}/{{mixtype}}": ["get"],
        f"{PREFIX}/": ["get"],
        f"{PREFIX}/save": ["post"],
    }
    for path, method in [(f"{PREFIX}/{{mixtype}}", "get"), (f"{PREFIX}/", "get"), (f"{PREFIX}/save", "post")]:
        assert paths[path][method]["tags"] == ["Mixes Plugin"]

    (mixtype,) = paths[f"{PREFIX}/{{mixtype}}"]["get"]["parameters"]
    assert (mixtype["name"], mixtype["in"], mixtype["required"]) == ("mixtype", "path", True)
    assert mixtype["description"] == "The type of mix"
    assert mixtype["schema"]["enum"] == ["artists", "tracks"]

    query = {p["name"]: p for p in paths[f"{PREFIX}/"]["get"]["parameters"]}
    assert list(query) == ["mixid", "sourcehash"]
    assert all(p["in"] == "query" and p["required"] is True for p in query.values())
    assert query["mixid"]["description"] == "The mix id"
    assert query["sourcehash"]["description"] == "The sourcehash of the mix"
    assert all(p["schema"]["type"] == "string" for p in query.values())

    body = paths[f"{PREFIX}/save"]["post"]["requestBody"]
    ref = body["content"]["application/json"]["schema"]["$ref"]
    assert ref == "#/components/schemas/SaveMixRequest"
    schema = doc["components"]["schemas"]["SaveMixRequest"]
    assert schema["required"] == ["mixid", "type", "sourcehash"]
    assert {name: (p["type"], p["description"]) for name, p in schema["properties"].items()} == {
        "mixid": ("string", "The id of the mix"),
        "type": ("string", "The type of mix"),
        "sourcehash": ("string", "The sourcehash of the mix"),
    }


# ---------------------------------------------------------------------------
# A real server


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# No proxy from the environment may come between the test and its server.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http(base, path, data=None, headers=None, method=None):
    request = urllib.request.Request(base + path, data=data, headers=headers or {}, method=method)
    try:
        with _OPENER.open(request, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


@pytest.fixture
def server(tmp_path):
    if compiled_file("brevin") is None:
        pytest.skip(f"no built brevin module in {MODULES_DIR} (run ./dev build)")
    port = free_port()
    base = f"http://127.0.0.1:{port}"
    log_path = tmp_path / "gunicorn.log"
    env = dict(os.environ, MIXES_MODULES_DIR=str(MODULES_DIR))
    command = [
        sys.executable, "-m", "gunicorn",
        "--chdir", str(TESTS_DIR),
        "--pythonpath", f"{HOST_DIR},{TESTS_DIR}",
        "--bind", f"127.0.0.1:{port}",
        "--workers", "1",
        "--timeout", "30",
        "--graceful-timeout", "5",
        "brevin_support:create_app()",
    ]
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while True:
                if process.poll() is not None:
                    pytest.fail(f"gunicorn exited with {process.returncode}:\n{log_path.read_text()}")
                try:
                    status, _ = http(base, f"{PREFIX}/artists")
                    if status == 200:
                        break
                except OSError:
                    pass
                if time.monotonic() > deadline:
                    pytest.fail(f"gunicorn did not answer within 30 s:\n{log_path.read_text()}")
                time.sleep(0.2)
            yield base, log_path
        finally:
            process.terminate()
            try:
                process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=15)


def test_through_a_real_server(server):
    base, log_path = server

    def get_json(path):
        status, raw = http(base, path)
        return status, json.loads(raw)

    def post_save(payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        status, raw = http(base, f"{PREFIX}/save", data=data, headers={"Content-Type": content_type}, method="POST")
        return status, raw

    status, artists = get_json(f"{PREFIX}/artists")
    assert status == 200 and [m["id"] for m in artists] == ["a1", "a2", "a1", "a4"]
    status, tracks = get_json(f"{PREFIX}/tracks")
    assert status == 200 and [m["id"] for m in tracks] == ["t1", "t2"]

    query = f"{PREFIX}/?mixid=a1&sourcehash={ALICE_A1}"
    status, mix = get_json(query)
    assert status == 200 and (mix["id"], mix["sourcehash"], mix["saved"]) == ("a1", ALICE_A1, False)

    status, raw = post_save({"mixid": "a1", "type": "artist", "sourcehash": ALICE_A1})
    assert (status, json.loads(raw)) == (200, {"msg": "Mixes saved"})
    assert get_json(query)[1]["saved"] is True

    bad = [
        ("GET", f"{PREFIX}/albums", None, 422),
        ("GET", f"{PREFIX}/?mixid=a1", None, 422),
        ("GET", f"{PREFIX}/?mixid=x1&sourcehash=h", None, 400),
        ("GET", f"{PREFIX}/?mixid=&sourcehash=h", None, 400),
        ("GET", f"{PREFIX}/?mixid=t4&sourcehash={BOB_A4}", None, 404),
        ("POST", f"{PREFIX}/save", b"{not json", 422),
        ("POST", f"{PREFIX}/save", b"[]", 422),
        ("POST", f"{PREFIX}/save", json.dumps({"mixid": "a1", "type": "album", "sourcehash": "h"}).encode(), 400),
        ("POST", f"{PREFIX}/save", json.dumps({"mixid": 1, "type": "artist", "sourcehash": "h"}).encode(), 422),
        ("POST", f"{PREFIX}/artists", b"{}", 405),
    ]
    seen = []
    for method, path, data, expected in bad:
        headers = {"Content-Type": "application/json"} if data is not None else {}
        status, _ = http(base, path, data=data, headers=headers, method=method)
        seen.append((method, path, status))
        assert status == expected, seen
    assert all(status < 500 for _, _, status in seen)
    assert "Traceback" not in log_path.read_text()
