"""The host's web application: a flask-openapi3 app that plugins' blueprints
are registered on (`create_app(...).register_api(blueprint)`).

Every error answer is JSON, as the API's own answers are: the URL map's 404
and 405 as much as a body the request models reject, and a JSON body nested
deeper than the decoder can follow is malformed JSON like any other.
"""

from __future__ import annotations

import flask
from flask_openapi3 import OpenAPI
from werkzeug.exceptions import HTTPException


class Request(flask.Request):
    def get_json(self, force=False, silent=False, cache=True):
        try:
            return super().get_json(force=force, silent=silent, cache=cache)
        except RecursionError:
            # json.loads gives up on very deep nesting with RecursionError,
            # which Flask does not count as a decoding failure
            if silent:
                return None
            return self.on_json_loading_failed(None)


def _json_error(error: HTTPException):
    response = error.get_response()
    response.data = flask.json.dumps({"msg": error.description or error.name})
    response.content_type = "application/json"
    return response


def create_app(import_name: str = "velmora", **options) -> OpenAPI:
    # An app that declares no security scheme says so with an empty mapping:
    # left out, flask-openapi3 writes null into the document.
    options.setdefault("security_schemes", {})
    app = OpenAPI(import_name, **options)
    app.request_class = Request
    app.register_error_handler(HTTPException, _json_error)
    return app
