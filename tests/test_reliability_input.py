"""Malformed requests to every route, through the real web framework.

Every request of the table is rejected with a 4xx, none reaches a 500, and
none changes anything the host keeps: the mix table, the user table and
every homepage store entry are the same before and after, and every answer
is JSON: what the request models or the views reject, and what the host
application's URL map rejects before any of the blueprint's code runs (an
unknown path below the prefix, a method the route does not take).

A second table holds requests that are odd but valid: the models ignore
fields they do not define and accept any string, so these are answered as
their plain counterparts are, and change nothing either.
"""

from __future__ import annotations

import json

import pytest

import reliability_support as rs
from conftest import BECAUSE_PATH
from velmora.db import database
from velmora.sample import SOURCEHASHES
from velmora.store.homepage import HomepageStore

pytest.importorskip("flask_openapi3")

ALICE_A1 = SOURCEHASHES[(1, "a1")]
ALICE_A2 = SOURCEHASHES[(1, "a2")]
BIG = 5_000_000
LIST, FETCH, SAVE = "/plugins/mixes/artists", "/plugins/mixes/", "/plugins/mixes/save"


def save_body(**fields):
    body = {"mixid": "a1", "type": "artist", "sourcehash": ALICE_A1}
    body.update(fields)
    return {key: value for key, value in body.items() if value is not ...}


def raw(data, content_type="application/json"):
    return {"data": data, "content_type": content_type}


MODEL = "model"  # rejected by a request model: 422 with the validation errors
INVALID_ID = ({"msg": "Invalid mix ID"}, 400)
INVALID_TYPE = ({"msg": "Invalid mix type"}, 400)
NOT_FOUND = ({"msg": "Mix not found"}, 404)
ROUTING_404, ROUTING_405 = "routing 404", "routing 405"


# (id, method, path, client arguments, expected answer)
REJECTED = [
    # the listing route
    ("list-unknown-kind", "GET", "/plugins/mixes/albums", {}, MODEL),
    ("list-capitalised-kind", "GET", "/plugins/mixes/Artists", {}, MODEL),
    ("list-singular-kind", "GET", "/plugins/mixes/artist", {}, MODEL),
    ("list-non-ascii-kind", "GET", "/plugins/mixes/%C3%A4rtists", {}, MODEL),
    ("list-long-kind", "GET", "/plugins/mixes/" + "tracks" * 3000, {}, MODEL),
    ("list-save-as-kind", "GET", "/plugins/mixes/save", {}, MODEL),
    ("list-extra-segment", "GET", "/plugins/mixes/artists/extra", {}, ROUTING_404),
    ("list-post", "POST", LIST, {"json": {}}, ROUTING_405),
    ("list-delete", "DELETE", "/plugins/mixes/tracks", {}, ROUTING_405),
    # the fetch route
    ("fetch-no-query", "GET", FETCH, {}, MODEL),
    ("fetch-no-sourcehash", "GET", FETCH, {"query_string": {"mixid": "a1"}}, MODEL),
    ("fetch-no-mixid", "GET", FETCH, {"query_string": {"sourcehash": ALICE_A1}}, MODEL),
    ("fetch-empty-mixid", "GET", FETCH, {"query_string": {"mixid": "", "sourcehash": ALICE_A1}}, INVALID_ID),
    ("fetch-unknown-kind", "GET", FETCH, {"query_string": {"mixid": "x1", "sourcehash": ALICE_A1}}, INVALID_ID),
    ("fetch-capital-kind", "GET", FETCH, {"query_string": {"mixid": "A1", "sourcehash": ALICE_A1}}, INVALID_ID),
    ("fetch-digit-kind", "GET", FETCH, {"query_string": {"mixid": "1a", "sourcehash": ALICE_A1}}, INVALID_ID),
    ("fetch-non-ascii-kind", "GET", FETCH, {"query_string": {"mixid": "ä1", "sourcehash": ALICE_A1}}, INVALID_ID),
    ("fetch-space-first", "GET", FETCH, {"query_string": {"mixid": " a1", "sourcehash": ALICE_A1}}, INVALID_ID),
    ("fetch-invalid-utf8", "GET", FETCH, {"query_string": "mixid=%ff%fe&sourcehash=x"}, INVALID_ID),
    ("fetch-long-id", "GET", FETCH, {"query_string": {"mixid": "a" + "é" * 20000, "sourcehash": "none"}}, NOT_FOUND),
    ("fetch-long-hash", "GET", FETCH, {"query_string": {"mixid": "t1", "sourcehash": "f" * 200000}}, NOT_FOUND),
    ("fetch-nul-chars", "GET", FETCH, {"query_string": "mixid=a%00&sourcehash=x%00"}, NOT_FOUND),
    ("fetch-empty-hash", "GET", FETCH, {"query_string": {"mixid": "t1", "sourcehash": ""}}, NOT_FOUND),
    ("fetch-post", "POST", FETCH, {"query_string": {"mixid": "a1", "sourcehash": ALICE_A1}}, ROUTING_405),
    ("fetch-put", "PUT", FETCH, {"json": save_body()}, ROUTING_405),
    # the save route
    ("save-no-body", "POST", SAVE, {}, MODEL),
    ("save-empty-body", "POST", SAVE, raw(""), MODEL),
    ("save-not-json", "POST", SAVE, raw("mixid=a1"), MODEL),
    ("save-truncated-json", "POST", SAVE, raw(json.dumps(save_body())[:-1]), MODEL),
    ("save-json-as-text", "POST", SAVE, raw(json.dumps(save_body()), "text/plain"), MODEL),
    ("save-form", "POST", SAVE, {"data": save_body()}, MODEL),
    ("save-invalid-utf8", "POST", SAVE, raw(b"\xff\xfe{}"), MODEL),
    ("save-array", "POST", SAVE, {"json": [save_body()]}, MODEL),
    ("save-null", "POST", SAVE, {"json": None}, MODEL),
    ("save-number", "POST", SAVE, raw("7"), MODEL),
    ("save-bare-string", "POST", SAVE, {"json": "artist"}, MODEL),
    ("save-no-mixid", "POST", SAVE, {"json": save_body(mixid=...)}, MODEL),
    ("save-no-type", "POST", SAVE, {"json": save_body(type=...)}, MODEL),
    ("save-no-sourcehash", "POST", SAVE, {"json": save_body(sourcehash=...)}, MODEL),
    ("save-number-mixid", "POST", SAVE, {"json": save_body(mixid=1)}, MODEL),
    ("save-list-type", "POST", SAVE, {"json": save_body(type=["artist"])}, MODEL),
    ("save-null-sourcehash", "POST", SAVE, {"json": save_body(sourcehash=None)}, MODEL),
    ("save-object-sourcehash", "POST", SAVE, {"json": save_body(sourcehash={"h": ALICE_A1})}, MODEL),
    ("save-bool-type", "POST", SAVE, {"json": save_body(type=True)}, MODEL),
    ("save-unknown-type", "POST", SAVE, {"json": save_body(type="album")}, INVALID_TYPE),
    ("save-empty-type", "POST", SAVE, {"json": save_body(type="")}, INVALID_TYPE),
    ("save-capital-type", "POST", SAVE, {"json": save_body(type="Artist")}, INVALID_TYPE),
    ("save-plural-type", "POST", SAVE, {"json": save_body(type="tracks")}, INVALID_TYPE),
    ("save-padded-type", "POST", SAVE, {"json": save_body(type="artist ")}, INVALID_TYPE),
    ("save-non-ascii-type", "POST", SAVE, {"json": save_body(type="ärtist")}, INVALID_TYPE),
    ("save-oversized-unknown-type", "POST", SAVE, {"json": save_body(type="x", sourcehash="q" * BIG)}, INVALID_TYPE),
    ("save-oversized-not-json", "POST", SAVE, raw("{" + "x" * BIG), MODEL),
    ("save-nested-json", "POST", SAVE, raw("[" * 5000 + "]" * 5000), MODEL),
    ("save-get", "GET", SAVE, {}, MODEL),
    ("save-patch", "PATCH", SAVE, {"json": save_body()}, ROUTING_405),
    ("save-very-deep-json", "POST", SAVE, raw("[" * 100000 + "]" * 100000), MODEL),
]

# (id, method, path, client arguments, the plain request it must be answered like)
ACCEPTED = [
    ("list-extra-query", "GET", LIST, {"query_string": {"mixtype": "tracks", "x": "1"}}, ("GET", LIST, {})),
    ("fetch-extra-query", "GET", FETCH, {"query_string": {"mixid": "a1", "sourcehash": ALICE_A1, "type": "t"}},
     ("GET", FETCH, {"query_string": {"mixid": "a1", "sourcehash": ALICE_A1}})),
    ("fetch-repeated-mixid", "GET", FETCH, {"query_string": f"mixid=t2&mixid=a1&sourcehash={ALICE_A2}"},
     ("GET", FETCH, {"query_string": {"mixid": "t2", "sourcehash": ALICE_A2}})),
    ("fetch-long-id-known-hash", "GET", FETCH, {"query_string": {"mixid": "a" + "é" * 20000, "sourcehash": ALICE_A1}},
     ("GET", FETCH, {"query_string": {"mixid": "a9", "sourcehash": ALICE_A1}})),
    ("save-extra-field", "POST", SAVE, {"json": save_body(mixid="z9", sourcehash="none", user=1)},
     ("POST", SAVE, {"json": save_body(mixid="z9", sourcehash="none")})),
    ("save-empty-strings", "POST", SAVE, {"json": save_body(mixid="", sourcehash="")},
     ("POST", SAVE, {"json": save_body(mixid="z9", sourcehash="none")})),
    ("save-oversized-unknown-mix", "POST", SAVE, {"json": save_body(mixid="z" * BIG, sourcehash="q" * BIG)},
     ("POST", SAVE, {"json": save_body(mixid="z9", sourcehash="none")})),
    ("save-lone-surrogate-hash", "POST", SAVE, raw('{"mixid": "z9", "type": "artist", "sourcehash": "\\ud800"}'),
     ("POST", SAVE, {"json": save_body(mixid="z9", sourcehash="none")})),
]


@pytest.fixture
def client(impl):
    because = impl.load("because", BECAUSE_PATH)
    brevin = impl.load("brevin")
    tolland = impl.load("tolland")
    app = rs.create_app((because, brevin, tolland), churn=False)
    # One refresh filled every entry: all four must stay as they are.
    assert all(entry.items for entry in HomepageStore.entries.values())
    yield app.test_client()
    database.close()
    HomepageStore.reset()


def _send(client, method, path, kwargs):
    return client.open(path, method=method, **kwargs)


@pytest.mark.parametrize("case,method,path,kwargs,expected", REJECTED)
def test_malformed_request_is_rejected_and_changes_nothing(client, case, method, path, kwargs, expected):
    before = rs.host_snapshot()
    answer = _send(client, method, path, kwargs)
    assert 400 <= answer.status_code < 500, (answer.status_code, answer.get_data(as_text=True)[:300])
    assert answer.is_json, answer.content_type
    body = answer.get_json()
    if expected in (ROUTING_404, ROUTING_405):
        assert answer.status_code == int(expected.split()[1])
        assert set(body) == {"msg"}
    else:
        if expected == MODEL:
            assert answer.status_code == 422
            assert isinstance(body, list) and body and all("loc" in error and "msg" in error for error in body)
        else:
            assert (body, answer.status_code) == expected
    assert rs.host_snapshot() == before


@pytest.mark.parametrize("case,method,path,kwargs,like", ACCEPTED)
def test_odd_but_valid_request_is_answered_like_its_plain_form(client, case, method, path, kwargs, like):
    before = rs.host_snapshot()
    answer = _send(client, method, path, kwargs)
    assert rs.host_snapshot() == before
    plain = _send(client, *like)
    assert rs.host_snapshot() == before
    assert (answer.status_code, answer.get_json()) == (plain.status_code, plain.get_json())
    assert answer.status_code < 500
